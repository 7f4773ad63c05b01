// The standalone diagnostics start (diagnostics=diags, or D in the rescue
// menu): refused on a switch that runs production images outside low
// security mode, started in low security mode or on a switch that runs
// developer images, with or without the erase of /user, whose commands the
// board's command log shows in their order.
#include <string>
#include <unistd.h>
#include <vector>

#include "image/image_format.h"
#include "tests/scenario/rescue_fixture.h"
#include "tools/image_build.h"

namespace {

const std::string kRefused =
    "Standalone diags cannot be run on a secured switch\n"
    "Please establish physical presence first\n";
const std::string kEraseQuestion =
    "Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: ";
const std::string kEraseLines =
    "unmount filesystem\n"
    "\nErasing filesystem for clean install\n"
    "Mounting...\n"
    "creating default filesystem\n";
const std::string kStartUpCommands = "mount -o sync -t jffs2 /dev/mtd-user /user\n";
const std::string kEraseCommands =
    "umount /user\n"
    "flash_eraseall /dev/mtd-user-char\n"
    "mount -o sync -t jffs2 /dev/mtd-user /user\n"
    "mkdir /user/images\n";

class DiagsScenario : public RescueScenario {
protected:
    // The board: the root file system given, a diagnostics image in the
    // rescue partition, an Application OS in slot 1. The erase of the
    // board's flash_eraseall empties /user, and mkdir is logged like the
    // stand-ins, so that the log shows all four commands.
    void make_diags_board(const std::vector<std::string>& env, const std::vector<uint8_t>& rfs) {
        make_board(env, rfs);
        SampleOsOptions diags;
        diags.banner = "diagnostics running";
        diags.diags = true;
        ASSERT_TRUE(board_write_file(root, "/dev/mtd-rescue", image_sample_os_component(diags, IMAGE_TYPE_DIAGS)));
        SampleOsOptions app;
        app.banner = "Application OS from slot 1";
        ASSERT_TRUE(board_set_slot(root, 1, image_sample_os_component(app)));
        const std::string log = "printf '%s\\n' \"$line\" >> " + root + "/sim/commands.log\n";
        ASSERT_TRUE(board_set_program(root, "/bin/flash_eraseall",
                                      "line=\"flash_eraseall ${*#" + root + "}\"\n" + log + "rm -rf " + root +
                                          "/user/*\n"));
        ASSERT_TRUE(board_set_program(root, "/bin/mkdir",
                                      "line=\"mkdir ${*#" + root + "}\"\n" + log + "exec " + root +
                                          "/bin/busybox mkdir \"$@\"\n"));
    }

    // The log after the start-up's clock and mount commands.
    std::string commands_after_start_up() {
        std::string log = board_command_log(root);
        size_t at = log.find(kStartUpCommands);
        return at == std::string::npos ? "(no start-up mount) " + log : log.substr(at + kStartUpCommands.size());
    }
};

TEST_F(DiagsScenario, RefusedOnAProductionSwitchOutsideLowSecurityMode) {
    make_diags_board({"diagnostics=diags"}, production_rfs());
    start();
    ASSERT_TRUE(pty_expect(pty, crlf(kRefused + "Booting image '1'\n"))) << pty.output;
    ASSERT_TRUE(pty_expect(pty, "Application OS from slot 1")) << pty.output;
    EXPECT_EQ(pty_wait(pty), 0) << pty.output;
    EXPECT_EQ(pty.output.find("Confirm: Erase"), std::string::npos) << pty.output;
    EXPECT_EQ(pty.output.find("NOTE"), std::string::npos) << pty.output;
    EXPECT_EQ(commands_after_start_up(), "backtrace\n");
    EXPECT_EQ(eeprom(0x13A), 1) << "slot 1 booted, not the diagnostics";
    EXPECT_FALSE(board_read_file(root, "/user/production_key.pub.pem").empty());
}

struct GateCase {
    const char* name;
    std::vector<std::string> env;
    bool developer_rfs;
    std::string note;  // the line that says why the start is allowed
    char key;          // answer to the erase question
};

class DiagsGate : public DiagsScenario, public ::testing::WithParamInterface<GateCase> {};

TEST_P(DiagsGate, StartsAfterTheEraseQuestion) {
    const GateCase& c = GetParam();
    make_diags_board(c.env, c.developer_rfs ? developer_rfs() : production_rfs());
    start();
    ASSERT_TRUE(pty_expect(pty, crlf(c.note))) << pty.output;
    expect_next(kEraseQuestion);
    const bool erase = c.key == 'y' || c.key == 'Y';
    // The key is not echoed: only a line feed follows the question.
    type_then(std::string(1, c.key),
              "\n" + (erase ? kEraseLines : std::string()) + "Booting diags image...\nLaunching diagnostics image\n");
    ASSERT_TRUE(pty_expect(pty, "diagnostics running")) << pty.output;
    EXPECT_EQ(pty_wait(pty), 0) << pty.output;
    EXPECT_EQ(pty.output.find("Application OS from slot 1"), std::string::npos);
    EXPECT_EQ(eeprom(0x13A), 4) << "the rescue partition's image booted";

    // The launch moves the diagnostics program into place with mkdir and mv.
    EXPECT_EQ(commands_after_start_up(),
              (erase ? kEraseCommands : std::string()) + "mkdir -p /tmp/home/bin\nbacktrace\n");
    // The erase left an empty /user with its images directory made again.
    EXPECT_EQ(board_read_file(root, "/user/production_key.pub.pem").empty(), erase);
    EXPECT_EQ(board_read_file(root, "/user/images/image1").empty(), erase);
    if (erase) {
        EXPECT_EQ(access((root + "/user/images").c_str(), F_OK), 0);
    }
}

const std::string kDeveloperNote = "NOTE: switch running developer signed images\n";
const std::string kOverrideNote = "NOTE: Uboot low security mode override enabled\n";

INSTANTIATE_TEST_SUITE_P(
    Switches, DiagsGate,
    ::testing::Values(GateCase{"low_security_mode_no_erase", {"diagnostics=diags", "lowsec=authorised"}, false,
                               kOverrideNote, 'n'},
                      GateCase{"low_security_mode_erase", {"diagnostics=diags", "lowsec=authorised"}, false,
                               kOverrideNote, 'y'},
                      GateCase{"developer_images_no_erase", {"diagnostics=diags"}, true, kDeveloperNote, '\r'},
                      GateCase{"developer_images_erase", {"diagnostics=diags"}, true, kDeveloperNote, 'Y'}),
    [](const auto& info) { return std::string(info.param.name); });

// On a switch that runs developer images low security mode is not asked:
// no override note even with the override on.
TEST_F(DiagsScenario, DeveloperImagesDoNotAskLowSecurityMode) {
    make_diags_board({"diagnostics=diags", "lowsec=authorised"}, developer_rfs());
    start();
    ASSERT_TRUE(pty_expect(pty, crlf(kDeveloperNote + kEraseQuestion))) << pty.output;
    type_then("n", "\nBooting diags image...\nLaunching diagnostics image\n");
    EXPECT_EQ(pty_wait(pty), 0) << pty.output;
    EXPECT_EQ(pty.output.find(crlf(kOverrideNote)), std::string::npos) << pty.output;
}

// D in the rescue menu after the physical presence test: the mode the
// test switched on lets the diagnostics start.
TEST_F(DiagsScenario, PhysicalPresenceThenDFromTheMenu) {
    make_diags_board({"diagnostics=rescue"}, production_rfs());
    ASSERT_TRUE(board_set_rtc(root, {0x00, 0x30, 0x17, 0x04, 0x24, 0x12, 0x26}));
    start_at_menu();
    type_then("d", "d\n" + kRefused + kMenu + kPrompt);
    type_then("p", "p\n");
    ASSERT_TRUE(pty_type_keys(pty, "y"));
    ASSERT_TRUE(pty_type_keys(pty, "\r"));
    ASSERT_TRUE(pty_expect(pty, "How many times did the LED blink? ")) << pty.output;
    type_then("1\r", "1\nCorrect. Physical presence established and low security mode enabled\n" + kMenu + kPrompt);
    type_then("D", "D\n" + kEraseQuestion);
    type_then("n", "\nBooting diags image...\nLaunching diagnostics image\n");
    ASSERT_TRUE(pty_expect(pty, "diagnostics running")) << pty.output;
    EXPECT_EQ(pty_wait(pty), 0) << pty.output;
}

// Answers typed ahead on a console that is no terminal (a file): the erase
// question's key, the recovery image's slot answer, and a line for the
// program that runs next. The slot answer takes only its own line, so the
// Application OS started from the rescue partition still reads the rest.
TEST_F(DiagsScenario, RecoveryAnswerLeavesTheRestForTheApplicationOs) {
    make_board({"diagnostics=diags"}, developer_rfs());
    SampleOsOptions recovery;
    recovery.banner = "recovery image running";
    recovery.extra_script = "read -r line; echo \"recovery image read [$line]\"\n";
    const std::vector<uint8_t> component = image_sample_os_component(recovery);
    ASSERT_TRUE(board_write_file(root, "/dev/mtd-rescue", component));
    std::string out;
    ASSERT_EQ(run_with_input("n1\rhello\n", &out), 0) << out;
    EXPECT_NE(out.find("(hit return to just boot image): \nInstalling recovery image as image1...\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("recovery image read [hello]"), std::string::npos) << out;
    EXPECT_EQ(board_read_file(root, "/user/images/image1"), component);
}

}  // namespace
