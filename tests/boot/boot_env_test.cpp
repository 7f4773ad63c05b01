// Boot environment flags: one table of environments, each checked on the
// working text directly and through the environment partition of a board.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/i2c.h"
#include "boot/startup.h"
#include "process/boot_env.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"

namespace {

// Renders all eight fields into one string, so a failed comparison prints every field by name.
std::string flags_text(const BootFlags& f) {
    return "gdb=" + std::to_string(f.gdb) + " gdbserver=" + std::to_string(f.gdbserver) +
           " gdbport=" + std::to_string(f.gdbport) + " shell=" + std::to_string(f.shell) +
           " memchk=" + std::to_string(f.memchk) + " rescue=" + std::to_string(f.rescue) +
           " lowsec=" + std::to_string(f.lowsec) + " diags=" + std::to_string(f.diags);
}

// The defaults with some fields changed.
BootFlags flags(void (*change)(BootFlags&) = nullptr) {
    // A default BootFlags, changed by an optional captureless lambda; the table's lambdas convert
    // to this function pointer.
    BootFlags f;
    if (change != nullptr) {
        change(f);
    }
    return f;
}

struct EnvCase {
    const char* name;
    std::vector<std::string> vars;
    BootFlags expected;
};

// Keys are found anywhere in the text, even inside another key or value, and a value only needs to
// start with "on". Values are case-sensitive. The first "gdb=" decides, and "gdbserver=on" sets
// gdb too. gdbport takes an optional sign and leading digits. An empty number, a non-number, or
// one beyond the int range keeps the default.
const EnvCase kEnvCases[] = {
    {"ordinary environment", {"bootdelay=3", "baudrate=115200"}, flags()},
    {"gdb=on", {"gdb=on"}, flags([](BootFlags& f) { f.gdb = 1; })},
    {"gdb=off with gdbserver=on", {"gdb=off", "gdbserver=on"}, flags([](BootFlags& f) { f.gdb = f.gdbserver = 1; })},
    {"gdbserver=off", {"gdbserver=off", "gdb=on"}, flags([](BootFlags& f) { f.gdb = 1; })},
    {"gdb=off earlier, gdb=on later", {"gdb=off", "gdb=on"}, flags()},
    {"gdb=only is a prefix match", {"gdb=only"}, flags([](BootFlags& f) { f.gdb = 1; })},
    {"mygdb=on matches as a substring", {"mygdb=on"}, flags([](BootFlags& f) { f.gdb = 1; })},
    {"gdbport=abc", {"gdbport=abc"}, flags()},
    {"gdbport=-5", {"gdbport=-5"}, flags([](BootFlags& f) { f.gdbport = -5; })},
    {"gdbport=2345xyz", {"gdbport=2345xyz"}, flags([](BootFlags& f) { f.gdbport = 2345; })},
    {"gdbport=+77", {"gdbport=+77"}, flags([](BootFlags& f) { f.gdbport = 77; })},
    {"gdbport= last, only blanks follow", {"bootdelay=3", "gdbport="}, flags()},
    {"gdbport beyond the int range", {"gdbport=99999999999"}, flags()},
    {"shell=on", {"shell=on"}, flags([](BootFlags& f) { f.shell = 1; })},
    {"shell=ON", {"shell=ON"}, flags()},
    {"memchk=on", {"memchk=on"}, flags([](BootFlags& f) { f.memchk = 1; })},
    {"diagnostics=rescue", {"diagnostics=rescue"}, flags([](BootFlags& f) { f.rescue = 1; })},
    {"diagnostics=diags", {"diagnostics=diags"}, flags([](BootFlags& f) { f.diags = 1; })},
    {"diagnostics=Rescue", {"diagnostics=Rescue"}, flags()},
    {"lowsec=authorised", {"lowsec=authorised"}, flags([](BootFlags& f) { f.lowsec = 1; })},
    {"lowsec=authorized", {"lowsec=authorized"}, flags()},
    {"key inside another variable's value", {"bootargs=console=ttyS0 shell=on"}, flags([](BootFlags& f) { f.shell = 1; })},
    {"everything",
     {"gdbserver=on", "gdbport=4000", "shell=on", "memchk=on", "diagnostics=rescue", "lowsec=authorised"},
     flags([](BootFlags& f) {
         // diagnostics=rescue sets only rescue; diags stays at its default.
         f.gdb = f.gdbserver = 1;
         f.gdbport = 4000;
         f.shell = f.memchk = 1;
         f.rescue = f.lowsec = 1;
     })},
};

class BootEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.ok()) << board.error();
        unit_open_devices();
    }
    // The global boot_flags is reset so the next test starts from the defaults.
    void TearDown() override {
        unit_close_devices();
        boot_flags = BootFlags{};
    }
    // Reads the partition as the start-up does, after the board changed.
    BootFlags read_from_board() {
        unit_reinit_devices(board);
        boot_flags = flags([](BootFlags& f) { f.shell = 1; f.gdbport = 1; });  // stale values must not survive
        // read_boot_environment fills the global boot_flags, which is returned as it stands.
        read_boot_environment();
        return boot_flags;
    }

    TempBoard board;
};

TEST_F(BootEnvTest, FlagsFromTheEnvironment) {
    for (const EnvCase& c : kEnvCases) {
        SCOPED_TRACE(c.name);
        std::string text;
        for (const std::string& v : c.vars) {
            // Each variable is followed by a space. This gives the "gdbport=" case its trailing
            // blank.
            text += v + " ";
        }
        EXPECT_EQ(flags_text(boot_flags_from_text(text.c_str())), flags_text(c.expected)) << "working text";
        ASSERT_TRUE(board_set_env(board.root(), c.vars));
        // The same variables are written to the board's environment partition; the start-up path
        // must decode them to the same flags.
        EXPECT_EQ(flags_text(read_from_board()), flags_text(c.expected)) << "environment partition";
    }
}

// Only the 1792 bytes after the checksum are looked at: a variable that ends
// on the last of them is seen, one cut by that boundary is not.
TEST_F(BootEnvTest, OnlyTheFirst1792BytesCount) {
    for (size_t filler : {1784u, 1785u, 3000u}) {
        SCOPED_TRACE(filler);
        // The entry plus its NUL takes filler bytes, so "shell=on" ends at filler + 8. With 1784
        // it ends exactly at byte 1792; with 1785 its last byte falls outside, and with 3000 all
        // of it does.
        std::string entry = "x=" + std::string(filler - 3, 'a');
        std::vector<uint8_t> raw(entry.begin(), entry.end());
        raw.push_back(0);
        for (char ch : std::string("shell=on")) {
            raw.push_back(static_cast<uint8_t>(ch));
        }
        raw.push_back(0);
        // A second NUL after the last variable ends the environment.
        raw.push_back(0);
        ASSERT_TRUE(board_set_env_raw(board.root(), raw));
        EXPECT_EQ(read_from_board().shell, filler == 1784 ? 1 : 0);
    }
}

TEST_F(BootEnvTest, UnreadableEnvironmentGivesTheDefaults) {
    ASSERT_TRUE(board_set_env(board.root(), {"gdbserver=on", "shell=on", "diagnostics=rescue", "gdbport=99"}));
    // A read fault on the environment partition discards everything written above; every flag is
    // left at its default.
    ASSERT_TRUE(board_set_config(board.root(), "fault.mtd-ubootenv.read", "1:fail"));
    EXPECT_EQ(flags_text(read_from_board()), flags_text(flags()));

    // The partition device missing altogether.
    ASSERT_TRUE(board_set_config(board.root(), "fault.mtd-ubootenv.read", "0:none"));
    ASSERT_EQ(unlink(board.host_path("/dev/mtd-ubootenv").c_str()), 0);
    std::string out;
    BootFlags f = unit_capture_stdout(&out, [&] { return read_from_board(); });
    EXPECT_EQ(flags_text(f), flags_text(flags()));
    // A missing partition device prints the MTD message, trailing space included, and still gives
    // the defaults.
    EXPECT_EQ(out, "Could not get MTD device info \n");
}

class BootSlotChoiceTest : public BootEnvTest {};

TEST_F(BootSlotChoiceTest, BootImageByteChoosesTheSlot) {
    // Only a boot image byte of 2 chooses slot 2; 0, 1, 3 and 0xFF all give slot 1.
    const std::pair<uint8_t, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 1}, {0xFF, 1}};
    for (const auto& [byte, slot] : cases) {
        SCOPED_TRACE(int{byte});
        ASSERT_TRUE(board_eeprom_write(board.root(), EEPROM_BOOT_IMAGE, {byte}));
        EXPECT_EQ(get_boot_image_slot(), slot);
    }
    // An unreadable EEPROM reads as 0.
    ASSERT_TRUE(board_eeprom_write(board.root(), EEPROM_BOOT_IMAGE, {2}));
    // With the buses closed, the EEPROM read fails and reads as 0. Slot 1 is chosen although the
    // EEPROM holds 2, and an error is printed.
    i2c_close_buses();
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [] { return get_boot_image_slot(); }), 1);
    EXPECT_NE(out, "");
}

}  // namespace
