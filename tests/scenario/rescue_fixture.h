// The rescue menu, the physical presence test and the diagnostics start as
// an operator meets them: the simulated boot manager on a pseudo-terminal,
// started with the rescue menu asked for by the boot environment, or with
// its standard input read from a file that ends (a console with no more
// input). Shared by the rescue scenario tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board_layout.h"
#include "tests/support/pty_session.h"
#include "tests/support/temp_board.h"

// Console text as the terminal delivers it: every "\n" becomes "\r\n".
std::string crlf(const std::string& text);

// The menu as printed after "Entering Rescue Mode.", and its prompt.
extern const std::string kMenu;
extern const std::string kPrompt;

// Root file systems for /dev/mtd-rfs: a production-signed one (the switch
// runs production images) and a version-1 one (developer images).
const std::vector<uint8_t>& production_rfs();
const std::vector<uint8_t>& developer_rfs();

// One write of the location LED (CPLD register 7) in sim/cpld.log.
struct LedWrite {
    double t;  // board time, seconds
    int value;
};

class RescueScenario : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    void TearDown() override { pty_close(pty); }

    // Lays out the board with the root file system given and the boot
    // environment entries; the clock's seconds register set to seconds.
    void make_board(const std::vector<std::string>& env, const std::vector<uint8_t>& rfs = production_rfs(),
                    uint8_t seconds = 0x45);
    // Starts the boot manager with its sleeps scaled by time_scale.
    void start(const std::string& time_scale = "0.001");
    // Starts it and reads up to the first prompt of the menu.
    void start_at_menu(const std::string& time_scale = "0.001");

    // Reads until text (crlf applied) has come and checks that nothing else
    // came before it since the last expectation.
    void expect_next(const std::string& text, int timeout_ms = 10000);
    // Types keys once the boot manager waits for a key, then expects the
    // console text that follows them.
    void type_then(const std::string& keys, const std::string& text);
    // R at the menu: the board's reboot ends the run.
    void reboot_from_menu();

    // Runs the boot manager to its end with standard input read from a file
    // holding keys (a console whose input then ends); output and errors in
    // *out. The exit status, or -1 when it did not end within 30 s.
    int run_with_input(const std::string& keys, std::string* out);

    std::vector<LedWrite> led_writes() const;
    uint8_t led_register() const;  // CPLD register 7 as the board holds it now
    bool lowsec_marker() const;    // /tmp/lowsec exists on the board
    uint8_t eeprom(uint16_t offset) const { return board_eeprom_read(root, offset, 1).at(0); }

    TempDir dir;
    std::string root;
    PtySession pty;
};
