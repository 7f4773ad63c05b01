// Low security mode: the boot environment's override and the /tmp/lowsec
// marker.
#include <gtest/gtest.h>

#include <string>

#include "process/boot_env.h"
#include "security/lowsec.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"

namespace {

// The exact line low_security_mode prints each time it answers while the boot override is set; the
// tests compare captured stdout against it.
constexpr const char* kOverrideNote = "NOTE: Uboot low security mode override enabled\n";

class LowSecurityTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(board.ok()) << board.error(); }
    // boot_flags is shared by every test, so an override set in one test is cleared here before it
    // can leak into the next.
    void TearDown() override { boot_flags = BootFlags{}; }
    // Runs low_security_mode with stdout captured; *out receives only what that call printed,
    // which is why a repeated query expects the note once, not twice.
    int query(std::string* out) { return unit_capture_stdout(out, [] { return low_security_mode(); }); }
    TempBoard board;
};

TEST_F(LowSecurityTest, WithoutTheOverrideTheModeFollowsTheMarkerAlone) {
    std::string out;
    EXPECT_EQ(query(&out), 0);
    EXPECT_EQ(set_low_security_mode(1), 0);
    EXPECT_EQ(board.read_text(LOW_SECURITY_MARKER_PATH), "bazingha\n");
    EXPECT_EQ(query(&out), 1);
    // With the marker alone, the mode is reported silently.
    EXPECT_EQ(out, "");
    EXPECT_EQ(set_low_security_mode(0), 0);
    EXPECT_FALSE(board.exists(LOW_SECURITY_MARKER_PATH));
    EXPECT_EQ(query(&out), 0);
    // Only existence counts: an empty marker will do.
    ASSERT_TRUE(board_write_file(board.root(), LOW_SECURITY_MARKER_PATH, {}));
    EXPECT_EQ(query(&out), 1);
    // Switching off twice is harmless.
    EXPECT_EQ(set_low_security_mode(0), 0);
    EXPECT_EQ(set_low_security_mode(0), 0);
    EXPECT_EQ(query(&out), 0);
}

TEST_F(LowSecurityTest, TheOverrideKeepsTheModeOnAndSaysSoOnEveryQuery) {
    boot_flags.lowsec = 1;
    std::string out;
    EXPECT_EQ(query(&out), 1);
    EXPECT_EQ(out, kOverrideNote);
    EXPECT_EQ(query(&out), 1);
    EXPECT_EQ(out, kOverrideNote);
    // The marker is switched on and then off here, yet the override still holds the mode on.
    set_low_security_mode(1);
    set_low_security_mode(0);
    EXPECT_EQ(query(&out), 1);
    EXPECT_EQ(out, kOverrideNote);
}

}  // namespace
