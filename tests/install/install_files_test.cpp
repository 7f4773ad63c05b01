// Files the installation writes: buffers with a live percentage, the
// install log, and files replaced whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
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

    // A medium that takes no more than 1000 bytes (the file size limit stands
    // in for a full /tmp): the first chunk fails after the frame.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 1000;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = unit_capture_stdout(&out, [&] { return write_file_with_progress("/tmp/full", data.data(), data.size()); });
    int err = errno;
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "    File /tmp/full write failed (err 27: bytes_written 0, len 70000, wr_len 65536)\n");
    EXPECT_EQ(err, EFBIG);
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
