// The rescue menu: every key an operator may press at its prompt, as one
// table of keystrokes and the console text that answers them, with the
// menu reached from the start-up sequence (diagnostics=rescue) and, after
// Exit, from the slot boot that finds nothing to boot. And a console whose
// input ends at the prompt.
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/scenario/rescue_fixture.h"
#include "tools/image_build.h"

namespace {

using namespace std::string_literals;

const std::string kRefused =
    "Standalone diags cannot be run on a secured switch\n"
    "Please establish physical presence first\n";
const std::string kNoSlots =
    "Booting image '1'\n"
    "Failed to open Application image 1. Trying image 2.\n"
    "Failed to open Application image 2.\n"
    "Entering Rescue Mode.\n";

// The board's flash is erased but for the root file system; no slot files.
const std::string kVersions =
    "Installed images versions: \n"
    "\tBoot image  : 255.255.255.255\n"
    "\tRFS image   : 2.0.0.1\n"
    "\tKernel image: 255.255.255.255\n"
    "\tDFT image   : 255.255.255.255\n"
    "\tOS image 1  : 0.0.0.0\n"
    "\tOS image 2  : 0.0.0.0\n";

const std::string kTftpStart =
    "Performing TFTP rescue. Please answer the following questions (enter 'q' to quit):\nIP addr    :";
// The board's USB stick is empty.
const std::string kUsbQuestion = "Choose file number to install (q to quit): ";
const std::string kMacPrompt = "MAC address (format nn:nn:nn:nn:nn:nn): ";

struct Step {
    std::string keys;
    std::string text;  // the console's answer, up to the next wait for a key
};

struct MenuCase {
    const char* name;
    std::vector<Step> steps;
    bool ends_run;  // the steps end the boot manager; else R ends it
};

const MenuCase kMenuCases[] = {
    // Each action's dialogue, left with q: the menu is shown again, without
    // "Entering Rescue Mode.".
    {"t", {{"t", "t\n" + kTftpStart}, {"q\r", "q\n" + kMenu + kPrompt}}, false},
    {"T", {{"T", "T\n" + kTftpStart}, {"q\r", "q\n" + kMenu + kPrompt}}, false},
    // Unlisted letters are accepted like the listed ones.
    {"u", {{"u", "u\n" + kUsbQuestion}, {"q\r", "q\n" + kMenu + kPrompt}}, false},
    {"v", {{"v", "v\n" + kVersions + kMenu + kPrompt}}, false},
    {"m", {{"m", "m\n" + kMacPrompt}, {"q\r", "q\n" + kMenu + kPrompt}}, false},
    {"d on a production switch", {{"d", "d\n" + kRefused + kMenu + kPrompt}}, false},
    // No option: reported upper-cased, the prompt again without the menu.
    {"z", {{"z", "z\nunknown option \"Z\". Please try again\n" + kPrompt}}, false},
    {"Enter", {{"\r", "\n\nunknown option \"\n\". Please try again\n" + kPrompt}}, false},
    {"byte 0xE9", {{"\xE9", "\xE9\nunknown option \"\xE9\". Please try again\n" + kPrompt}}, false},
    // Ctrl-C: the key read returns nothing (echoed as byte 0); the prompt
    // only is repeated, and the next key counts.
    {"Ctrl-C", {{"\x03", "\0\n"s + kPrompt}, {"v", "v\n" + kVersions + kMenu + kPrompt}}, false},
    {"z, then v", {{"z", "z\nunknown option \"Z\". Please try again\n" + kPrompt}, {"v", "v\n" + kVersions + kMenu + kPrompt}},
     false},
    // Exit at start-up: the boot goes on, finds no slot and enters the menu
    // again from the slot boot; Exit there ends in the board's reboot.
    {"e, e", {{"e", "e\n" + kNoSlots + kMenu + kPrompt}, {"E", "E\nreboot: Restarting system\n"}}, true},
    {"r", {{"r", "r\nreboot: Restarting system\n"}}, true},
};

class RescueMenuTable : public RescueScenario, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(RescueMenuTable, KeysAtThePrompt) {
    const MenuCase& c = GetParam();
    make_board({"diagnostics=rescue"});
    start_at_menu();
    for (const Step& step : c.steps) {
        type_then(step.keys, step.text);
    }
    if (c.ends_run) {
        EXPECT_EQ(pty_wait(pty), 0) << pty.output;
    } else {
        reboot_from_menu();
    }
    // R waits a second before the reboot; nothing else is started.
    std::string log = board_command_log(root);
    EXPECT_EQ(log.substr(log.find("mount")), "mount -o sync -t jffs2 /dev/mtd-user /user\nreboot\n") << log;
    EXPECT_EQ(eeprom(0x13A), 0xFF) << "nothing was booted";
}

std::string case_name(const ::testing::TestParamInfo<MenuCase>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        bool alnum = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
        name += alnum ? *p : '_';
    }
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Menu, RescueMenuTable, ::testing::ValuesIn(kMenuCases), case_name);

// A console whose input ends (the line hung up) cannot choose: the menu
// acts as Exit instead of asking forever. At start-up the boot goes on;
// entered from the slot boot, the switch restarts.
TEST_F(RescueScenario, ConsoleWithoutInputLeavesTheMenuAsExit) {
    make_board({"diagnostics=rescue"});
    std::string out;
    ASSERT_EQ(run_with_input("z", &out), 0) << out;
    const std::string expected = "Entering Rescue Mode.\n" + kMenu + kPrompt +
                                 "z\nunknown option \"Z\". Please try again\n" + kPrompt + "\0\n"s + kNoSlots +
                                 kMenu + kPrompt + "\0\n"s;
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    EXPECT_NE(board_command_log(root).find("reboot"), std::string::npos);
}

// The line drops while the menu waits (the terminal's other side closes, as
// a serial line that goes away): that is the end of input, not the end of
// the boot manager. The menu leaves as Exit, the boot goes on, finds no
// slot, enters the menu again, leaves it again and restarts the switch.
TEST_F(RescueScenario, HungUpLineAtTheMenuLeavesItAsExit) {
    make_board({"diagnostics=rescue"});
    start_at_menu();
    ASSERT_TRUE(pty_type_keys(pty, ""));  // waiting for the option
    pty_hangup(pty);
    EXPECT_EQ(pty_wait(pty), 0) << (WIFSIGNALED(pty.status) ? "ended by signal " + std::to_string(WTERMSIG(pty.status))
                                                             : std::string("exit status"));
    EXPECT_NE(board_command_log(root).find("reboot"), std::string::npos);
}

TEST_F(RescueScenario, ConsoleWithoutInputAtStartUpBootsTheSlot) {
    make_board({"diagnostics=rescue"});
    SampleOsOptions os;
    os.banner = "Application OS from slot 1";
    ASSERT_TRUE(board_set_slot(root, 1, image_sample_os_component(os)));
    std::string out;
    ASSERT_EQ(run_with_input("", &out), 0) << out;
    EXPECT_NE(out.find(kPrompt + "\0\nBooting image '1'\n"s), std::string::npos) << out;
    EXPECT_NE(out.find("Application OS from slot 1"), std::string::npos) << out;
    EXPECT_EQ(board_command_log(root).find("reboot"), std::string::npos);
}

}  // namespace
