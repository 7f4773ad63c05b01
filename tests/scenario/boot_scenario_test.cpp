// The simulated boot manager as its own process, on a pseudo-terminal as
// the serial console, booting boards laid out by the test. Checks what the
// operator sees and what the board holds afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "sim/board_facts.h"
#include "sim/board_layout.h"
#include "tests/support/pty_session.h"
#include "tests/support/temp_board.h"
#include "tools/image_build.h"

namespace {

// Forwards to image_sample_os_component; by default it builds an application-type component with
// header version 3, and callers override both to build other kinds, such as the diagnostics image
// built with version 1.
std::vector<uint8_t> os_image(const SampleOsOptions& os, uint32_t type = IMAGE_TYPE_APPLICATION, int hdr = 3) {
    return image_sample_os_component(os, type, hdr);
}

// A sample OS that differs only by its banner, so the console text shows which slot's image
// actually ran.
std::vector<uint8_t> app_image(const std::string& banner) {
    SampleOsOptions os;
    os.banner = banner;
    return os_image(os);
}

// The same image with one payload byte flipped: its CRC no longer matches.
std::vector<uint8_t> corrupted(std::vector<uint8_t> image) {
    // Counts from the end, so the image must be at least 10 bytes; XOR with a nonzero mask always
    // changes the byte, whatever it held.
    image[image.size() - 10] ^= 0x5A;
    return image;
}

// Each test gets its own temporary directory, one board root inside it and one pseudo-terminal
// session; TearDown closes whatever session is left open.
class BootScenario : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp stops the test before its body runs, so no test touches a board
    // without a working directory.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    void TearDown() override { pty_close(pty); }

    // Lays out the board; call before start().
    void make_board(const BoardOptions& options = BoardOptions{}) {
        // The board always lives at "board" inside the fixture's directory; tests that need a
        // fresh board per case reassign root themselves.
        root = dir.file("board");
        std::string error;
        ASSERT_TRUE(board_create(root, options, &error)) << error;
    }

    void start() {
        // The binary under test comes only from BOOTMGR_BINARY; without it the test fails rather
        // than guessing a path.
        const char* binary = getenv("BOOTMGR_BINARY");
        ASSERT_NE(binary, nullptr);
        // Every spawn gets the board root and a 0.001 time scale, which shortens the boot
        // manager's simulated delays so a run ends within the wait limit.
        ASSERT_TRUE(pty_spawn(pty, {binary}, {"BOOTMGR_SIM_ROOT=" + root, "BOOTMGR_SIM_TIME_SCALE=0.001"}));
    }

    // Runs the boot manager to its end and returns the console text.
    std::string run_to_end() {
        start();
        // Waits with a 30000 limit; a nonzero status is reported with the console text, but the
        // text is still returned so the caller's checks run too.
        int status = pty_wait(pty, 30000);
        EXPECT_EQ(status, 0) << pty.output;
        return pty.output;
    }

    // Reads one byte from the simulated EEPROM; at(0) throws if the read came back empty instead
    // of returning a stray value.
    uint8_t eeprom(uint16_t offset) { return board_eeprom_read(root, offset, 1).at(0); }

    TempDir dir;
    std::string root;
    PtySession pty;
};

TEST_F(BootScenario, GoodSlotBootsAndTheApplicationOsRunsWithItsEnvironment) {
    BoardOptions options;
    // boot_image 2 makes slot 2 the first choice, and slot 1 holds a "wrong slot" image so booting
    // the wrong slot shows up on the console.
    options.boot_image = 2;
    make_board(options);
    SampleOsOptions os;
    os.banner = "Application OS running from slot 2";
    os.install_script = "echo install hook ran\n";
    os.env_setup = {{"SWITCH_ROLE", "core"}, {"FAN_PROFILE", "quiet"}};
    os.print_variables = {"SWITCH_ROLE", "FAN_PROFILE"};
    ASSERT_TRUE(board_set_slot(root, 2, os_image(os)));
    ASSERT_TRUE(board_set_slot(root, 1, app_image("wrong slot")));

    std::string out = run_to_end();
    EXPECT_NE(out.find("Booting image '2'\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Running install script\r\ninstall hook ran"), std::string::npos) << out;
    EXPECT_NE(out.find("Application OS running from slot 2"), std::string::npos) << out;
    EXPECT_NE(out.find("SWITCH_ROLE=core"), std::string::npos) << out;
    EXPECT_NE(out.find("FAN_PROFILE=quiet"), std::string::npos) << out;
    EXPECT_EQ(out.find("wrong slot"), std::string::npos) << out;
    // 0x13A holds the slot that was booted; the I2C log below shows it written as address bytes
    // 0x01 0x3a (0x013A) followed by the value 0x02.
    EXPECT_EQ(eeprom(0x13A), 2);
    // The archive was unpacked and removed; the I2C log shows the booted
    // source written as 0x01 0x3a 0x02 on channel 0.
    EXPECT_FALSE(std::ifstream(root + "/tmp/vexosimage.tar.gz").good());
    EXPECT_NE(board_i2c_log(root).find("ch=0 addr=0x50 write 01 3a 02"), std::string::npos);
    // A successful boot mounts the user partition and runs backtrace, and must not end in a
    // reboot.
    std::string log = board_command_log(root);
    EXPECT_NE(log.find("mount -o sync -t jffs2 /dev/mtd-user /user"), std::string::npos) << log;
    EXPECT_NE(log.find("backtrace"), std::string::npos) << log;
    EXPECT_EQ(log.find("reboot"), std::string::npos) << log;
}

TEST_F(BootScenario, CrcMismatchInSlotOneFallsBackToSlotTwo) {
    // The default board tries slot 1 first, so slot 1's bad CRC must show before slot 2 boots.
    make_board();
    ASSERT_TRUE(board_set_slot(root, 1, corrupted(app_image("slot one"))));
    ASSERT_TRUE(board_set_slot(root, 2, app_image("slot two")));

    std::string out = run_to_end();
    // The three lines are matched as one string, with the terminal's \r\n, so they must appear
    // contiguous and in this order.
    EXPECT_NE(out.find("Booting image '1'\r\nImage1 CRC failed, trying Image2 now.\r\nBooting image '2'\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("slot two"), std::string::npos) << out;
    EXPECT_EQ(eeprom(0x13A), 2);
}

// A component of several of the pieces the boot path streams through its
// CRC into the archive (a v3 header, so the payload starts inside the first
// piece): the whole archive arrives and unpacks; a flipped byte in its last
// piece still fails the slot.
TEST_F(BootScenario, ComponentLargerThanAPieceBootsWholeAndFailsWhole) {
    make_board();
    SampleOsOptions os;
    os.banner = "large OS";
    std::string hex;
    // A fixed seed and a linear congruential step give the same hex string on every run;
    // random-looking text keeps the compressed archive large.
    unsigned x = 12345;
    for (int i = 0; i < 1400000; i++) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 19 of the state pick one of the 16 hex digits; 1,400,000 of them are added.
        hex += "0123456789abcdef"[(x >> 16) & 15];
    }
    // The line starts with the shell's ":" no-op, so the script passes the huge argument and still
    // reaches the echo that proves the whole archive arrived.
    os.extra_script = ": " + hex + "\necho whole archive unpacked\n";
    const std::vector<uint8_t> large = os_image(os);
    // 2 * 256 * 1024 + 100 = 524,388 bytes, so the image spans more than two 256 KiB stretches.
    ASSERT_GT(large.size(), 2u * 256 * 1024 + 100);
    // corrupted flips a byte ten from the end, inside the last piece, so slot 1 can only fail once
    // its whole CRC has been streamed.
    ASSERT_TRUE(board_set_slot(root, 1, corrupted(large)));
    ASSERT_TRUE(board_set_slot(root, 2, large));
    std::string out = run_to_end();
    EXPECT_NE(out.find("Booting image '1'\r\nImage1 CRC failed, trying Image2 now.\r\nBooting image '2'\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("large OS"), std::string::npos) << out;
    EXPECT_NE(out.find("whole archive unpacked"), std::string::npos) << out;
    EXPECT_EQ(eeprom(0x13A), 2);
}

TEST_F(BootScenario, MissingSlotFileOpensTheOtherSlot) {
    make_board();
    // No slot 1 file at all gives the "Failed to open" message instead of a CRC failure.
    ASSERT_TRUE(board_set_slot(root, 2, app_image("only slot two")));

    std::string out = run_to_end();
    EXPECT_NE(out.find("Booting image '1'\r\nFailed to open Application image 1. Trying image 2.\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("only slot two"), std::string::npos) << out;
    EXPECT_EQ(eeprom(0x13A), 2);
}

TEST_F(BootScenario, MissingSlotOneAndBadSlotTwoEndsInReboot) {
    make_board();
    ASSERT_TRUE(board_set_slot(root, 2, corrupted(app_image("bad"))));

    std::string out = run_to_end();
    EXPECT_NE(out.find("Booting image '1'\r\n"
                       "Failed to open Application image 1. Trying image 2.\r\n"
                       "Image2 CRC failed, trying Image1 now.\r\n"
                       "Booting image '2'\r\n"
                       "Both image1 and image2 failed.\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(board_command_log(root).find("reboot"), std::string::npos);
    // 0xFF in the booted-source byte is the board's untouched value.
    EXPECT_EQ(eeprom(0x13A), 0xFF);  // nothing was booted
}

// Each row: what the two slot files hold, and the line that must show.
struct BadSlots {
    const char* name;
    std::vector<uint8_t> slot1;
    std::vector<uint8_t> slot2;
    const char* expected;
};

// Twenty bytes is under the 24-byte length the first row needs for a full header.
std::vector<uint8_t> truncated_header() {
    std::vector<uint8_t> image = app_image("x");
    image.resize(20);
    return image;
}

// Writes len big-endian into bytes 4 to 7, keeping every other byte; the image must hold at least
// 8 bytes.
std::vector<uint8_t> with_len(std::vector<uint8_t> image, uint32_t len) {
    be32_put(image.data() + 4, len);
    return image;
}

TEST_F(BootScenario, BadSlotFilesEndInRebootWithoutCrashing) {
    std::vector<uint8_t> good = app_image("never");
    // Keeps the first half of a good image, so its header is intact but its data ends early.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    // A well-formed component of kernel type: the image parses, but has no application component
    // to boot.
    ComponentRecipe kernel;
    kernel.type = IMAGE_TYPE_KERNEL;
    kernel.payload = std::vector<uint8_t>(100, 0xAB);
    std::vector<BadSlots> rows = {
        {"shorter than 24 bytes", truncated_header(), {}, "Image has invalid header"},
        {"no application component", image_component(kernel), {}, "Image has invalid header"},
        {"cut short", cut, {}, "Image1 CRC failed, trying Image2 now."},
        {"huge length", with_len(good, 0xFFFFFFF0u), {}, "Image1 CRC failed, trying Image2 now."},
        {"zero length", with_len(good, 0), {}, "Image1 CRC failed, trying Image2 now."},
    };
    for (const BadSlots& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own directory and board, so one row's slot files or logs cannot leak
        // into the next.
        TempDir board_dir;
        root = board_dir.file("board");
        std::string error;
        ASSERT_TRUE(board_create(root, BoardOptions{}, &error)) << error;
        ASSERT_TRUE(board_set_slot(root, 1, row.slot1));
        // Slot 2 always holds a corrupted image, so every row must end with both slots failed and
        // a reboot, whatever slot 1 did.
        ASSERT_TRUE(board_set_slot(root, 2, corrupted(good)));
        // A fresh session per row stops the previous row's console text from satisfying this row's
        // finds.
        pty = PtySession{};
        std::string out = run_to_end();
        EXPECT_NE(out.find(row.expected), std::string::npos) << out;
        EXPECT_NE(out.find("Both image1 and image2 failed."), std::string::npos) << out;
        EXPECT_NE(board_command_log(root).find("reboot"), std::string::npos);
        pty_close(pty);
    }
}

TEST_F(BootScenario, NoImageAnywhereGoesToRescueThenReboot) {
    make_board();
    start();
    // With neither slot file present the boot manager enters rescue mode and waits at its menu for
    // an option.
    ASSERT_TRUE(pty_expect(pty, "Failed to open Application image 1. Trying image 2.\r\nFailed to open Application "
                                "image 2.\r\nEntering Rescue Mode.\r\n"))
        << pty.output;
    ASSERT_TRUE(pty_expect(pty, "\nOption? : ")) << pty.output;
    // "e" picks Exit, after which the process must end cleanly and reboot.
    ASSERT_TRUE(pty_type_keys(pty, "e"));  // Exit
    EXPECT_EQ(pty_wait(pty), 0) << pty.output;
    EXPECT_NE(board_command_log(root).find("reboot"), std::string::npos);
}

TEST_F(BootScenario, ClockIsSetFromTheRealTimeClock) {
    BoardOptions options;
    // Each byte maps onto the date command: 0x12 month, 0x24 day, 0x17 hour, 0x30 minute, 0x26
    // year as 2026, 0x45 seconds, giving 122417302026.45; the fourth byte, 0x02, does not appear.
    options.rtc = {0x45, 0x30, 0x17, 0x02, 0x24, 0x12, 0x26};
    make_board(options);
    ASSERT_TRUE(board_set_slot(root, 1, app_image("up")));
    run_to_end();
    std::string log = board_command_log(root);
    EXPECT_NE(log.find("date 122417302026.45\n"), std::string::npos) << log;
    // The clock is read through channel 2 and the selector is put back to 0.
    std::string i2c = board_i2c_log(root);
    // The 00 write sets the clock's register pointer to 0 before the 7-byte read, matching the
    // seven bytes set in rtc.
    EXPECT_NE(i2c.find("ch=2 addr=0x68 write 00\nch=2 addr=0x68 read 7\n"), std::string::npos) << i2c;
}

TEST_F(BootScenario, UnreadableClockRunsNoDateCommand) {
    make_board();
    // Short reads return 5 bytes where 7 are asked for; the error names device 0xd0, which is 0x68
    // shifted left by one, the 8-bit form.
    ASSERT_TRUE(board_set_config(root, "i2c.short_read", "5"));
    ASSERT_TRUE(board_set_slot(root, 1, app_image("up")));
    std::string out = run_to_end();
    EXPECT_NE(out.find("I2C error - device 0xd0 @ 0, 7 bytes"), std::string::npos) << out;
    // A clock that cannot be read fully must never set the date.
    EXPECT_EQ(board_command_log(root).find("date"), std::string::npos);
}

TEST_F(BootScenario, ShellFlagOpensAShellBeforeTheLaunch) {
    make_board();
    // shell=on in the boot environment stops the boot at a shell before the image is launched.
    ASSERT_TRUE(board_set_env(root, {"shell=on"}));
    ASSERT_TRUE(board_set_slot(root, 1, app_image("after the shell")));
    start();
    ASSERT_TRUE(pty_expect(pty, "Dropping into shell\r\n")) << pty.output;
    // What the operator types is not mapped: name the board's /tmp in full.
    pty_send(pty, "echo operator-was-here > \"$BOOTMGR_SIM_ROOT/tmp/mark\"; exit\n");
    ASSERT_TRUE(pty_expect(pty, "Dropping out of shell\r\n")) << pty.output;
    ASSERT_TRUE(pty_expect(pty, "after the shell")) << pty.output;
    EXPECT_EQ(pty_wait(pty), 0);
    // The operator's shell ran in the boot manager's environment.
    std::vector<uint8_t> mark = board_read_file(root, "/tmp/mark");
    EXPECT_EQ(std::string(mark.begin(), mark.end()), "operator-was-here\n");
}

TEST_F(BootScenario, DiagnosticsComponentIsLaunchedInPlaceOfTheApplication) {
    make_board();
    SampleOsOptions os;
    os.diags = true;
    os.banner = "diagnostics program running";
    // A diagnostics-type component, header version 1, built with the sample's diags switch.
    ASSERT_TRUE(board_set_slot(root, 1, os_image(os, IMAGE_TYPE_DIAGS, 1)));
    std::string out = run_to_end();
    EXPECT_NE(out.find("install diags image\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("diagnostics program running"), std::string::npos) << out;
}

class RescuePartitionScenario : public BootScenario {
protected:
    // Each rescue test starts with diagnostics=diags set, a recovery image on the rescue
    // partition, slot 1 filled and a version-1 root file system.
    void SetUp() override {
        BootScenario::SetUp();
        make_board();
        ASSERT_TRUE(board_set_env(root, {"diagnostics=diags"}));
        ASSERT_TRUE(board_write_file(root, "/dev/mtd-rescue", rescue_image()));
        ASSERT_TRUE(board_set_slot(root, 1, app_image("slot one image")));
        // A version-1 root file system: the switch runs developer images.
        ComponentRecipe rfs;
        rfs.type = IMAGE_TYPE_RFS;
        // 3000 bytes of 0x5A fill the root file system's payload.
        rfs.payload = std::vector<uint8_t>(3000, 0x5A);
        ASSERT_TRUE(board_write_file(root, "/dev/mtd-rfs", image_component(rfs)));
    }

    // On a switch that runs developer images the diagnostics start is
    // allowed; it asks whether to erase /user first.
    void start_past_erase_question() {
        start();
        // Answering "n" keeps /user, which the tests later read for the installed slot files.
        ASSERT_TRUE(pty_expect(pty, "keys will be lost) y/N: ")) << pty.output;
        ASSERT_TRUE(pty_type_keys(pty, "n"));
    }

    std::vector<uint8_t> rescue_image() {
        // 15 * 1024 * 1024 = 15,728,640 bytes; the recovery image sits at the start and every byte
        // after it stays 0xFF.
        std::vector<uint8_t> part(15 * 1024 * 1024, 0xFF);
        std::vector<uint8_t> image = app_image("recovery image running");
        std::copy(image.begin(), image.end(), part.begin());
        return part;
    }
};

TEST_F(RescuePartitionScenario, AnswerTwoCopiesTheImageToSlotTwoAndSelectsIt) {
    start_past_erase_question();
    ASSERT_TRUE(pty_expect(pty, "Install recovery image as image 1 or 2 (hit return to just boot image): "))
        << pty.output;
    // The answer ends in \r, as a terminal's return key sends it.
    pty_send(pty, "2\r");
    ASSERT_TRUE(pty_expect(pty, "\nInstalling recovery image as image2...\r\n")) << pty.output;
    ASSERT_TRUE(pty_expect(pty, "Setting boot image to 2\r\n")) << pty.output;
    ASSERT_TRUE(pty_expect(pty, "recovery image running")) << pty.output;
    EXPECT_EQ(pty_wait(pty), 0);
    // 0x100 holds the slot to boot first and 0x13A the slot that booted; both become 2.
    EXPECT_EQ(eeprom(0x100), 2);
    EXPECT_EQ(eeprom(0x13A), 2);
    std::vector<uint8_t> slot2 = board_read_file(root, "/user/images/image2");
    EXPECT_EQ(slot2, app_image("recovery image running"));
    pty_close(pty);

    // The next start-up boots slot 2 first.
    ASSERT_TRUE(board_set_env(root, {}));
    pty = PtySession{};
    std::string out = run_to_end();
    EXPECT_NE(out.find("Booting image '2'\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("recovery image running"), std::string::npos) << out;
}

TEST_F(RescuePartitionScenario, CtrlCAtTheQuestionKeepsWaitingForTheAnswer) {
    start_past_erase_question();
    ASSERT_TRUE(pty_expect(pty, "(hit return to just boot image): ")) << pty.output;
    // 0x03 is Ctrl-C; the boot manager must keep waiting, and the drain discards output for 200
    // before the real answer is typed.
    pty_send(pty, "\x03");
    pty_drain(pty, 200);
    pty_send(pty, "1\r");
    ASSERT_TRUE(pty_expect(pty, "Setting boot image to 1\r\n")) << pty.output;
    ASSERT_TRUE(pty_expect(pty, "recovery image running")) << pty.output;
    EXPECT_EQ(pty_wait(pty), 0);
    EXPECT_EQ(eeprom(0x13A), 1);
    EXPECT_EQ(board_read_file(root, "/user/images/image1"), app_image("recovery image running"));
}

TEST_F(RescuePartitionScenario, EnterJustBootsTheRecoveryImage) {
    start_past_erase_question();
    ASSERT_TRUE(pty_expect(pty, "(hit return to just boot image): ")) << pty.output;
    pty_send(pty, "\r");
    ASSERT_TRUE(pty_expect(pty, "Booting recovery image. You will need to download and install an image before rebooting"))
        << pty.output;
    ASSERT_TRUE(pty_expect(pty, "recovery image running")) << pty.output;
    EXPECT_EQ(pty_wait(pty), 0);
    // 4 in the booted-source byte marks the recovery image; 0x100 keeps slot 1 because nothing was
    // installed.
    EXPECT_EQ(eeprom(0x13A), 4);
    EXPECT_EQ(eeprom(0x100), 1);
}

// Started with standard input and output closed, the boot manager must not
// open its devices into descriptors 0 and 1 and then print console text
// into them: the flash partitions and the EEPROM stay as they were. An
// unreadable clock adds I2C error lines to the console text.
TEST_F(BootScenario, ClosedStandardDescriptorsReceiveNoDevice) {
    make_board();
    ASSERT_TRUE(board_set_config(root, "i2c.short_read", "5"));
    const char* const files[] = {"/dev/mtd-uboot", "/dev/mtd-ubootenv", "/dev/mtd-devicetree",
                                 "/dev/mtd-kernel", "/dev/mtd-rfs",      "/dev/mtd-rescue"};
    std::vector<std::vector<uint8_t>> before;
    // Snapshots every flash partition and the whole EEPROM so the run can be compared byte for
    // byte afterwards.
    for (const char* f : files) {
        before.push_back(board_read_file(root, f));
    }
    const std::vector<uint8_t> eeprom_before = board_eeprom_read(root, 0, SIM_EEPROM_SIZE);

    const char* binary = getenv("BOOTMGR_BINARY");
    ASSERT_NE(binary, nullptr);
    // The two simulator variables come first, followed by the test's whole inherited environment.
    std::vector<std::string> env_text = {"BOOTMGR_SIM_ROOT=" + root, "BOOTMGR_SIM_TIME_SCALE=0.001"};
    std::vector<char*> envp;
    for (std::string& e : env_text) {
        envp.push_back(e.data());
    }
    for (char** e = environ; *e != nullptr; e++) {
        envp.push_back(*e);
    }
    envp.push_back(nullptr);
    std::string program = binary;
    // posix_spawn takes char* arguments, so argv points into a modifiable copy of the path.
    char* argv[] = {program.data(), nullptr};
    const std::string err = dir.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Closing 0 and 1 in the child leaves them as the lowest free descriptors, which the boot
    // manager's own opens would otherwise receive.
    posix_spawn_file_actions_addclose(&actions, 0);
    posix_spawn_file_actions_addclose(&actions, 1);
    // Descriptor 2 goes to a file, so the console text the boot manager prints there can be
    // checked afterwards.
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawn does no PATH search, so BOOTMGR_BINARY must name the file itself.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::vector<uint8_t> err_bytes = read_file_bytes(err);
    const std::string err_text(err_bytes.begin(), err_bytes.end());
    // WEXITSTATUS only has meaning after WIFEXITED, so this is an ASSERT that stops the test
    // first.
    ASSERT_TRUE(WIFEXITED(status)) << err_text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err_text;
    // It ran to the end: the boot failures went to standard error and the
    // switch was restarted.
    EXPECT_NE(err_text.find("Failed to open Application image 2.\n"), std::string::npos) << err_text;
    EXPECT_NE(board_command_log(root).find("reboot"), std::string::npos);

    for (size_t i = 0; i < before.size(); i++) {
        EXPECT_TRUE(board_read_file(root, files[i]) == before[i]) << files[i] << " changed";
    }
    EXPECT_TRUE(board_eeprom_read(root, 0, SIM_EEPROM_SIZE) == eeprom_before) << "the EEPROM changed";
}

// The simulated boot manager refuses a root that is not a laid-out board,
// before it runs anything. The roots here hold a logging bin/sh, so that a
// regression could only ever run that, never a host program.
TEST(SimulatedBoardRoot, NonBoardRootsAreRefusedBeforeAnyCommand) {
    const char* binary = getenv("BOOTMGR_BINARY");
    ASSERT_NE(binary, nullptr);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The second root's name holds a space, which checks that the root path is quoted wherever it
    // reaches a shell.
    for (const std::string& name : {std::string("not-a-board"), std::string("a board")}) {
        SCOPED_TRACE(name);
        std::string root = dir.file(name);
        // The root is single-quoted; the names used here contain no single quote.
        ASSERT_EQ(system(("mkdir -p '" + root + "/bin'").c_str()), 0);
        std::string sh = root + "/bin/sh";
        // The fake bin/sh appends its arguments to "ran", so any command run through it leaves
        // that file behind.
        std::string script = "#!/bin/sh\necho \"$@\" >> '" + root + "/ran'\n";
        ASSERT_TRUE(write_file_bytes(sh, std::vector<uint8_t>(script.begin(), script.end())));
        ASSERT_EQ(chmod(sh.c_str(), 0755), 0);
        PtySession pty;
        ASSERT_TRUE(pty_spawn(pty, {binary}, {"BOOTMGR_SIM_ROOT=" + root, "BOOTMGR_SIM_TIME_SCALE=0.001"}));
        // Refusal must end with exit status 2 within a 10000 wait limit.
        EXPECT_EQ(pty_wait(pty, 10000), 2) << pty.output;
        EXPECT_NE(pty.output.find("is not a simulated board"), std::string::npos) << pty.output;
        // No "ran" file means not even the fake shell was started.
        EXPECT_FALSE(std::ifstream(root + "/ran").good());
        pty_close(pty);
    }
}

}  // namespace
