// Files the installation writes: buffers with a live percentage, the
// install log, and files replaced whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "install/install_files.h"
#include "tests/install/install_test_util.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"

namespace {

class InstallFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.ok()) << board.error();
        unit_open_devices();
    }
    void TearDown() override { unit_close_devices(); }

    TempBoard board;
};

struct ProgressCase {
    size_t length;
    const char* console;
};

// The percentage counts in 256-byte units of what is written so far, once
// per 64 KiB chunk and only when it changes; 100 closes the line.
const ProgressCase kProgressCases[] = {
    {204800, "    \b\b\b\b032%\b\b\b\b064%\b\b\b\b096%\b\b\b\b100%\b\b\b\b100%\n"},
    {10000, "    \b\b\b\b100%\b\b\b\b100%\n"},
    // Below one 256-byte unit: written in one chunk, all of it.
    {255, "    \b\b\b\b100%\b\b\b\b100%\n"},
    {1, "    \b\b\b\b100%\b\b\b\b100%\n"},
    {256, "    \b\b\b\b100%\b\b\b\b100%\n"},
    {0, "    \b\b\b\b100%\n"},
    // 65536 of 65792 bytes: 256 of 257 units, 99%.
    {65792, "    \b\b\b\b099%\b\b\b\b100%\b\b\b\b100%\n"},
};

TEST_F(InstallFilesTest, WritesWholeFilesWithThePercentageOfEachChunk) {
    for (const ProgressCase& c : kProgressCases) {
        SCOPED_TRACE(c.length);
        const std::vector<uint8_t> data = test_pattern(c.length, 3);
        // An older, longer file is truncated.
        ASSERT_TRUE(board_write_file(board.root(), "/tmp/nos-image.gz", test_pattern(300000, 9)));
        std::string out;
        int rc = unit_capture_stdout(&out, [&] { return write_file_with_progress("/tmp/nos-image.gz", data.data(), data.size()); });
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(out, c.console);
        EXPECT_EQ(board.read("/tmp/nos-image.gz"), data);
    }
}

TEST_F(InstallFilesTest, FailuresNameTheFileTheErrorAndHowFarItGot) {
    const std::vector<uint8_t> data = test_pattern(70000, 4);
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [&] { return write_file_with_progress("/nodir/file", data.data(), data.size()); }), 0);
    EXPECT_EQ(out, "File /nodir/file write failed (err 2: bytes_written 0, len 70000, wr_len 65536)\n");
    EXPECT_EQ(errno, ENOENT);

    // A medium that fills up after 100,000 bytes: the second chunk fails
    // part-way, after the first one's percentage.
    const std::vector<uint8_t> big = test_pattern(204800, 5);
    const std::string out_path = board.host_path("/tmp/console.txt");
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        if (freopen(out_path.c_str(), "w", stdout) == nullptr) {
            _exit(3);
        }
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 100000;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(4);
        }
        int rc = write_file_with_progress("/tmp/nos-image.gz", big.data(), big.size());
        int err = errno;
        printf("|rc %d errno %d", rc, err);
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(board.read_text("/tmp/console.txt"),
              "    \b\b\b\b032%File /tmp/nos-image.gz write failed (err 27: bytes_written 65536, len 204800, "
              "wr_len 65536)\n|rc 0 errno 27");
    // The part that was written stays.
    EXPECT_EQ(board.read("/tmp/nos-image.gz"), std::vector<uint8_t>(big.begin(), big.begin() + 100000));
}

TEST_F(InstallFilesTest, InstallLogLineCarriesTheClockTimeAndIsAppended) {
    // 14:45:59 on 3 December 2026, with the bits the masks drop set.
    ASSERT_TRUE(board_set_rtc(board.root(), {0xD9, 0xC5, 0xD4, 0x07, 0xC3, 0xF2, 0x26}));
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [] { return write_install_log("image", "xmodem"); }), 1);
    EXPECT_EQ(out, "Updating install log. File image installed from xmodem at 14:45:59 on 3-12-2026\n");
    ASSERT_TRUE(board_set_rtc(board.root(), {0x05, 0x04, 0x09, 0x01, 0x01, 0x01, 0x30}));
    EXPECT_EQ(unit_capture_stdout(&out, [] { return write_install_log("/mnt/usb/KTB5830_Boot.img", "USB"); }), 1);
    EXPECT_EQ(board.read_text("/user/install.log"),
              "File image installed from xmodem at 14:45:59 on 3-12-2026\n"
              "File /mnt/usb/KTB5830_Boot.img installed from USB at 09:04:05 on 1-1-2030\n");
}

// Names from a stick or a TFTP server as the console and the log show
// them: one entry is one line whatever the name holds, and nothing in it
// reaches the terminal as a control character.
struct ShownNameCase {
    const char* name;
    const char* shown;
};

const ShownNameCase kShownNameCases[] = {
    {"/mnt/usb/KTB5830_Boot.img", "/mnt/usb/KTB5830_Boot.img"},
    {"/mnt/usb/x\nFile forged installed from USB at 00:00:00 on 1-1-2030",
     "/mnt/usb/x\\nFile forged installed from USB at 00:00:00 on 1-1-2030"},
    {"\x1b[2J\x1b]0;owned\x07name\r\t.img", "\\x1b[2J\\x1b]0;owned\\x07name\\r\\t.img"},
    // The backslash doubled, so that the text reads back to one name.
    {"a\\nb", "a\\\\nb"},
    {"\x7f\x80\x9b" "31m\xc3\xa9\xff", "\\x7f\\x80\\x9b31m\\xc3\\xa9\\xff"},
    {"~ !\"#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}", "~ !\"#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}"},
};

TEST_F(InstallFilesTest, InstallLogShowsNamesFromOutsideEscapedOnOneLine) {
    for (const ShownNameCase& c : kShownNameCases) {
        SCOPED_TRACE(c.shown);
        ASSERT_EQ(unlink(board.host_path("/user/install.log").c_str()) == 0 || errno == ENOENT, true);
        std::string out;
        EXPECT_EQ(unit_capture_stdout(&out, [&] { return write_install_log(c.name, "USB"); }), 1);
        const std::string line = std::string("File ") + c.shown + " installed from USB at 17:30:45 on 24-12-2026\n";
        EXPECT_EQ(out, "Updating install log. " + line);
        EXPECT_EQ(board.read_text("/user/install.log"), line);
    }
}

// A name longer than any the switch has (400 bytes that each show as four
// characters) is cut after a whole escape; the entry keeps its line end.
TEST_F(InstallFilesTest, InstallLogEntryOfAnOverlongNameIsStillOneLine) {
    const std::string name(400, '\x1b');
    std::string shown;
    for (size_t i = 0; i < INSTALL_NAME_MAX; i++) {
        shown += "\\x1b";
    }
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [&] { return write_install_log(name.c_str(), "USB"); }), 1);
    EXPECT_EQ(board.read_text("/user/install.log"),
              "File " + shown + " installed from USB at 17:30:45 on 24-12-2026\n");
}

TEST_F(InstallFilesTest, InstallLogThatCannotBeOpenedIsNotAFailure) {
    ASSERT_EQ(mkdir(board.host_path("/user/install.log").c_str(), 0755), 0);
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [] { return write_install_log("image", "10.0.0.1"); }), 1);
    EXPECT_EQ(out, "Updating install log. File image installed from 10.0.0.1 at 17:30:45 on 24-12-2026\n");
}

TEST_F(InstallFilesTest, ReplacementLeavesTheOldFileUntilItIsCommitted) {
    const std::vector<uint8_t> old_bytes = test_pattern(1000, 1);
    const std::vector<uint8_t> new_bytes = test_pattern(150000, 2);
    ASSERT_TRUE(board_set_slot(board.root(), 1, old_bytes));
    {
        FileReplacement file;
        ASSERT_EQ(file_replacement_open(&file, "/user/images/image1"), 1);
        ASSERT_EQ(file_replacement_write(&file, new_bytes), 1);
        EXPECT_EQ(board.read("/user/images/image1"), old_bytes);
        // Not committed: the temporary file goes, the old file stays.
    }
    EXPECT_FALSE(board.exists("/user/images/image1.tmp"));
    EXPECT_EQ(board.read("/user/images/image1"), old_bytes);

    FileReplacement file;
    ASSERT_EQ(file_replacement_open(&file, "/user/images/image1"), 1);
    ASSERT_EQ(file_replacement_write(&file, new_bytes), 1);
    ASSERT_EQ(file_replacement_commit(&file), 1);
    EXPECT_EQ(board.read("/user/images/image1"), new_bytes);
    EXPECT_FALSE(board.exists("/user/images/image1.tmp"));

    FileReplacement nowhere;
    EXPECT_EQ(file_replacement_open(&nowhere, "/nodir/image1"), 0);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
