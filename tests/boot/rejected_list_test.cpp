// The rejected list's digests through the board's busybox md5sum, and the
// debugger copied out of the other slot, in-process on temporary boards.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "boot/rejected_list.h"
#include "image/image_format.h"
#include "launch/debug_launch.h"
#include "tests/support/temp_board.h"
#include "tools/image_build.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// What md5sum printed, and whether it is taken as a digest.
struct DigestCase {
    const char* name;
    const char* output;
    int expected;
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

const DigestCase kDigestCases[] = {
    {"Digest", "900150983cd24fb0d6963f7d28e17f72  /mnt/usb/x.img\n", 1},
    {"Empty", "", 0},
    {"ShortDigest", "900150983cd24fb0d6963f7d28e17f7  /mnt/usb/x.img\n", 0},
    {"LongerDigest", "900150983cd24fb0d6963f7d28e17f7211  /mnt/usb/x.img\n", 0},
    {"Uppercase", "900150983CD24FB0D6963F7D28E17F72  /mnt/usb/x.img\n", 0},
    {"ErrorText", "md5sum: can't open '/mnt/usb/x.img': No such file or directory\n", 0},
};

class ImageMd5Output : public ::testing::TestWithParam<DigestCase> {};

TEST_P(ImageMd5Output, OnlyThirtyTwoLowercaseHexDigitsAreADigest) {
    const DigestCase& c = GetParam();
    TempBoard board;
    ASSERT_TRUE(board.ok()) << board.error();
    std::string quoted;
    for (const char* p = c.output; *p != '\0'; p++) {
        quoted += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
    }
    ASSERT_TRUE(board_set_program(board.root(), "/bin/busybox", "printf '%s' '" + quoted + "'\n"));
    ASSERT_TRUE(board_usb_put(board.root(), "x.img", bytes_of("abc")));
    char digest[33] = "unchanged";
    EXPECT_EQ(image_md5("/mnt/usb/x.img", digest, sizeof digest), c.expected);
    if (c.expected) {
        EXPECT_STREQ(digest, "900150983cd24fb0d6963f7d28e17f72");
    }
    EXPECT_EQ(board.read_text("/tmp/img_md5string"), c.output);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageMd5Output, ::testing::ValuesIn(kDigestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RejectedList, ListsByContentWhateverTheFileIsCalled) {
    TempBoard board;
    ASSERT_TRUE(board.ok()) << board.error();
    // A name the shell would split or end at its quote reaches md5sum whole.
    const std::string odd = "/mnt/usb/it's my image;.img";
    ASSERT_TRUE(board_usb_put(board.root(), "it's my image;.img", bytes_of("abc")));
    ASSERT_TRUE(board_usb_put(board.root(), "KTB5830_OS.img", bytes_of("abc")));
    ASSERT_TRUE(board_usb_put(board.root(), "other.img", bytes_of("abd")));

    char digest[33] = {0};
    ASSERT_EQ(image_md5(odd.c_str(), digest, sizeof digest), 1);
    EXPECT_STREQ(digest, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(image_md5("/mnt/usb/KTB5830_OS.img", digest, 32), 0) << "a buffer without room for the NUL";

    EXPECT_EQ(rejected_list_contains("/mnt/usb/KTB5830_OS.img"), 0);  // no list directory yet
    rejected_list_add("/mnt/usb/KTB5830_OS.img");
    EXPECT_TRUE(board.exists("/user/images/rejected/900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(rejected_list_contains(odd.c_str()), 1);
    EXPECT_EQ(rejected_list_contains("/mnt/usb/other.img"), 0);

    // A digest left from an earlier file never stands in for a missing one.
    EXPECT_EQ(image_md5("/mnt/usb/missing.img", digest, sizeof digest), 0);
    EXPECT_EQ(rejected_list_contains("/mnt/usb/missing.img"), 0);
}

// A FIFO or a directory under an image's name has no digest, and md5sum
// is not even started on it (on a FIFO it would wait for a writer for
// good). The lookup runs in a child given 10 s, so that a hang fails.
TEST(RejectedList, FileThatIsNoRegularFileHasNoDigest) {
    TempBoard board;
    ASSERT_TRUE(board.ok()) << board.error();
    ASSERT_EQ(mkfifo(board.host_path("/mnt/usb/pipe.img").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(board.host_path("/mnt/usb/dir.img").c_str(), 0755), 0);
    for (const char* path : {"/mnt/usb/pipe.img", "/mnt/usb/dir.img"}) {
        SCOPED_TRACE(path);
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);  // a hang ends the child by SIGALRM
            char digest[33] = {0};
            _exit(image_md5(path, digest, sizeof digest) == 0 && rejected_list_contains(path) == 0 ? 7 : 8);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 7);
        EXPECT_FALSE(board.exists("/tmp/img_md5string")) << "md5sum was run";
    }
}

std::vector<uint8_t> gdb_component(const std::vector<uint8_t>& payload, int header_version = 1) {
    ComponentRecipe recipe;
    recipe.type = IMAGE_TYPE_DIAGS;
    recipe.header_version = header_version;
    recipe.payload = payload;
    return image_component(recipe);
}

TEST(ExtractGdb, CopiesALargeDebuggerFromTheOtherSlotInChunks) {
    TempBoard board;
    ASSERT_TRUE(board.ok()) << board.error();
    std::vector<uint8_t> program(150 * 1024 + 7);
    for (size_t i = 0; i < program.size(); i++) {
        program[i] = static_cast<uint8_t>(i * 31 + (i >> 16));
    }
    ASSERT_TRUE(board_set_slot(board.root(), 1, gdb_component(image_gzip(program))));
    EXPECT_EQ(extract_gdb(2), 1);
    EXPECT_EQ(board.read("/tmp/gdb"), program);
    EXPECT_EQ(extract_gdb(3), 0);  // the USB image has no other slot
}

TEST(ExtractGdb, ImageShorterThanItsHeaderSaysIsRefused) {
    TempBoard board;
    ASSERT_TRUE(board.ok()) << board.error();
    std::vector<uint8_t> image = gdb_component(image_gzip(bytes_of("echo gdb\n")));
    for (size_t keep : {image.size() - 1, size_t{15}, size_t{0}}) {
        SCOPED_TRACE(keep);
        std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<long>(keep));
        if (cut.empty()) {
            ASSERT_TRUE(board_write_file(board.root(), "/user/images/image2", cut));
        } else {
            ASSERT_TRUE(board_set_slot(board.root(), 2, cut));
        }
        EXPECT_EQ(extract_gdb(1), 0);
        EXPECT_FALSE(board.exists("/tmp/gdb.gz"));
        EXPECT_FALSE(board.exists("/tmp/gdb"));
    }
}

}  // namespace
