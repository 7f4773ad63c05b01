// The simulated board keeps the boot manager inside its root: a board path
// that leads out of it (a symlink an image archive unpacked, a link left in
// /tmp, a hard link to a host file) is refused, never followed, by the
// platform layer, by the shell commands it runs and by the launcher. Each
// case here would write, read or run a host file if it were not refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board/platform.h"
#include "board/cpld.h"
#include "board/handles.h"
#include "board/i2c.h"
#include "sim/board_layout.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

bool host_exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A board, and a host directory outside it that the board's links point
// into: outside/victim (a host file) and outside/dir/keep.
class SimContainment : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.ok()) << board.error();
        ASSERT_TRUE(outside.ok());
        ASSERT_TRUE(write_file_bytes(victim(), bytes_of("host file")));
        ASSERT_EQ(mkdir(outside.file("dir").c_str(), 0755), 0);
        ASSERT_TRUE(write_file_bytes(outside.file("dir/keep"), bytes_of("host keep")));
    }

    std::string victim() const { return outside.file("victim"); }
    // Makes the switch path a symlink to the host path.
    void link_out(const std::string& switch_path, const std::string& host_target) {
        std::string link = board.host_path(switch_path);
        unlink(link.c_str());
        ASSERT_EQ(symlink(host_target.c_str(), link.c_str()), 0) << switch_path;
    }
    void expect_host_untouched() {
        EXPECT_EQ(read_file_bytes(victim()), bytes_of("host file"));
        EXPECT_EQ(read_file_bytes(outside.file("dir/keep")), bytes_of("host keep"));
        EXPECT_FALSE(host_exists(outside.file("new")));
        EXPECT_FALSE(host_exists(outside.file("dir/new")));
    }

    TempBoard board;
    TempDir outside;
};

struct RefusedCase {
    const char* name;
    std::function<bool()> call;  // true when the call failed
};

TEST_F(SimContainment, FileCallsThroughALinkOutOfTheBoardFailWithEacces) {
    link_out("/tmp/out", outside.file("dir"));
    link_out("/tmp/link", victim());
    link_out("/tmp/dangling", outside.file("new"));
    const std::vector<RefusedCase> cases = {
        {"fopen for writing through a file link", [] { return platform_fopen("/tmp/link", "wb") == nullptr; }},
        {"fopen for reading through a file link", [] { return platform_fopen("/tmp/link", "rb") == nullptr; }},
        {"fopen for appending through a directory link",
         [] { return platform_fopen("/tmp/out/keep", "ab") == nullptr; }},
        {"creating a file in a directory link", [] { return platform_fopen("/tmp/out/new", "wb") == nullptr; }},
        {"creating through a link to nothing",
         [] { return platform_open("/tmp/dangling", O_WRONLY | O_CREAT, 0644) < 0; }},
        {"climbing out with ..", [] { return platform_fopen("/tmp/../../new", "wb") == nullptr; }},
        {"stat through a directory link", [] {
             struct stat st {};
             return platform_stat("/tmp/out/keep", &st) != 0;
         }},
        {"listing a directory link", [] { return platform_opendir("/tmp/out") == nullptr; }},
        {"removing through a directory link", [] { return platform_unlink("/tmp/out/keep") != 0; }},
        {"lstat through a directory link", [] {
             struct stat st {};
             return platform_lstat("/tmp/out/keep", &st) != 0;
         }},
        // The board's own links to host programs are read and run, never
        // written.
        {"writing the board's sh", [] { return platform_fopen("/bin/sh", "ab") == nullptr; }},
        {"renaming into a directory link", [] { return platform_rename("/tmp/link", "/tmp/out/new") != 0; }},
        {"renaming out of a directory link", [] { return platform_rename("/tmp/out/keep", "/tmp/kept") != 0; }},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(errno, EACCES);
    }
    expect_host_untouched();

    // Inside the board the same calls work; a link itself is a board name.
    UniqueFile urandom(platform_fopen("/dev/urandom", "rb"));
    EXPECT_TRUE(urandom);
    struct stat st {};
    EXPECT_EQ(platform_stat("/bin/sh", &st), 0);
    ASSERT_EQ(platform_lstat("/tmp/link", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Renaming a link moves the link, never what it names.
    EXPECT_EQ(platform_rename("/tmp/link", "/tmp/moved"), 0);
    EXPECT_EQ(platform_rename("/tmp/moved", "/tmp/link"), 0);
    EXPECT_EQ(platform_unlink("/tmp/link"), 0);
    EXPECT_FALSE(board.exists("/tmp/link"));
    UniqueFile fresh(platform_fopen("/tmp/link", "wb"));
    EXPECT_TRUE(fresh);
    expect_host_untouched();
}

// A hard link cannot be told from the file it shares: writing one is
// refused before anything is truncated. Reading stays possible.
TEST_F(SimContainment, WritingAHardLinkedFileIsRefusedBeforeTruncation) {
    if (link(victim().c_str(), board.host_path("/tmp/hard").c_str()) != 0) {
        GTEST_SKIP() << "no hard link across " << outside.path() << " and the board: " << strerror(errno);
    }
    for (const char* mode : {"wb", "ab", "r+b"}) {
        SCOPED_TRACE(mode);
        errno = 0;
        EXPECT_EQ(platform_fopen("/tmp/hard", mode), nullptr);
        EXPECT_EQ(errno, EACCES);
    }
    expect_host_untouched();
    UniqueFile read(platform_fopen("/tmp/hard", "rb"));
    EXPECT_TRUE(read);
}

// The board's devices and its own files behind a link out of the board:
// nothing reaches the host file.
TEST_F(SimContainment, DevicesAndBoardFilesBehindALinkOutOfTheBoardAreRefused) {
    link_out("/dev/mtd-kernel", victim());
    errno = 0;
    EXPECT_LT(platform_mtd_open("/dev/mtd-kernel", O_RDWR), 0);
    EXPECT_EQ(errno, EACCES);

    link_out("/dev/i2c-0", victim());
    errno = 0;
    EXPECT_LT(platform_i2c_open("/dev/i2c-0"), 0);
    EXPECT_EQ(errno, EACCES);

    link_out("/dev/mem", victim());
    errno = 0;
    EXPECT_LT(platform_mem_open(), 0);
    EXPECT_EQ(errno, EACCES);
    expect_host_untouched();
}

// The host's devices behind a board name: a device node made on the board
// (the stick's files are a host directory) is not opened or read by a
// command, whatever its name; a link to a host device leads out of the
// board. Only the board's own link /dev/urandom reaches one. The name
// itself can still be looked at, as the boot manager does before it opens
// a stick's file.
TEST_F(SimContainment, HostDevicesAreNotReachedThroughABoardPath) {
    if (mknod(board.host_path("/mnt/usb/zero.img").c_str(), S_IFCHR | 0644, makedev(1, 5)) != 0) {
        GTEST_SKIP() << "no device node can be made here: " << strerror(errno);
    }
    link_out("/mnt/usb/link.img", "/dev/zero");
    for (const char* path : {"/mnt/usb/zero.img", "/mnt/usb/link.img"}) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_EQ(platform_fopen(path, "rb"), nullptr);
        EXPECT_EQ(errno, EACCES);
        errno = 0;
        EXPECT_LT(platform_open(path, O_WRONLY), 0);
        EXPECT_EQ(errno, EACCES);
        errno = 0;
        EXPECT_LT(platform_mtd_open(path, O_RDWR), 0);
        EXPECT_EQ(errno, EACCES);
        testing::internal::CaptureStderr();
        errno = 0;
        // (head ends by itself on /dev/zero, where md5sum never would.)
        EXPECT_EQ(platform_system((std::string("/bin/busybox head -c 16 ") + path + " > /tmp/sum").c_str()), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("leads out of the board root; command not run"),
                  std::string::npos);
        EXPECT_FALSE(board.exists("/tmp/sum"));
    }
    struct stat st {};
    ASSERT_EQ(platform_stat("/mnt/usb/zero.img", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(platform_lstat("/mnt/usb/link.img", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    errno = 0;
    EXPECT_NE(platform_stat("/mnt/usb/link.img", &st), 0);
    EXPECT_EQ(errno, EACCES);
    UniqueFile urandom(platform_fopen("/dev/urandom", "rb"));
    EXPECT_TRUE(urandom);
}

TEST_F(SimContainment, EepromAndI2cLogBehindALinkOutOfTheBoardStayUnwritten) {
    unit_open_devices();
    link_out("/sim/eeprom.bin", victim());
    link_out("/sim/i2c.log", outside.file("new"));
    std::string out;
    unit_capture_stdout(&out, [] { return eeprom_set_boot_image(2); });
    unit_close_devices();
    expect_host_untouched();
}

struct CommandCase {
    const char* command;
    bool runs;
};

TEST_F(SimContainment, CommandsWithAPathOutOfTheBoardAreNotRun) {
    link_out("/tmp/out", outside.file("dir"));
    link_out("/tmp/link", victim());
    const CommandCase cases[] = {
        {"mkdir -p /tmp/out/new", false},
        {"mv /dev/mem /tmp/out/new", false},
        {"echo x > /tmp/link", false},
        {"cp /dev/mem /tmp/out", false},
        {"mkdir -p /tmp/a/../../../new", false},
        {"rm -f /tmp/out/keep", false},
        // A command's text does not tell whether it acts on a link or
        // through it: naming the link is enough.
        {"rm -f /tmp/link", false},
        // Paths that resolve inside, existing or still to be made, and the
        // board's own shell by its name.
        {"mkdir -p /tmp/inside/deep && echo ok > /tmp/inside/deep/f", true},
        {"/bin/sh -c true", true},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.command);
        testing::internal::CaptureStderr();
        errno = 0;
        int status = platform_system(c.command);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.runs) {
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_EQ(status, -1);
            EXPECT_EQ(errno, EACCES);
            EXPECT_NE(err.find("leads out of the board root; command not run"), std::string::npos) << err;
        }
    }
    EXPECT_EQ(board.read_text("/tmp/inside/deep/f"), "ok\n");
    expect_host_untouched();
}

// An archive's home -> /host/dir: the launcher runs no host program.
TEST_F(SimContainment, LauncherRunsOnlyAProgramInsideTheBoard) {
    ASSERT_EQ(mkdir(outside.file("dir/bin").c_str(), 0755), 0);
    std::string canary = outside.file("new");
    ASSERT_TRUE(write_file_bytes(outside.file("dir/bin/mp.elf.strip"), bytes_of("echo ran > " + canary + "\n")));
    link_out("/tmp/home", outside.file("dir"));
    testing::internal::CaptureStderr();
    int status = platform_system("/bin/backtrace");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
    EXPECT_NE(err.find("backtrace: no program at /tmp/home/bin/mp.elf.strip inside the board"), std::string::npos)
        << err;
    EXPECT_FALSE(host_exists(canary));
}

// The simboard tool reaches board files as the platform does: nothing it
// writes, creates or removes lands outside the board.
TEST_F(SimContainment, SimboardWritesNothingThroughALinkOutOfTheBoard) {
    const char* simboard = getenv("SIMBOARD_BINARY");
    ASSERT_NE(simboard, nullptr);
    const std::string& root = board.root();
    std::string file = outside.file("input");
    ASSERT_TRUE(write_file_bytes(file, bytes_of("new bytes")));
    link_out("/tmp/out", outside.file("dir"));
    link_out("/sim/eeprom.bin", victim());
    const std::vector<std::vector<std::string>> refused = {
        {"file", root, "/tmp/out/new", file},
        {"file", root, "/tmp/out/sub/new", file},
        {"program", root, "/tmp/out/new", file},
        {"eeprom", root, "0x100", "5"},
    };
    for (std::vector<std::string> args : refused) {
        SCOPED_TRACE(args[0] + " " + args[2]);
        args.insert(args.begin(), simboard);
        RunResult r = run_program(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
    }
    EXPECT_FALSE(host_exists(outside.file("dir/sub")));

    // A link or a hard link at the file itself is replaced, not written
    // through.
    link_out("/sim/rtc.bin", victim());
    EXPECT_EQ(run_program({simboard, "rtc", root, "240229235958"}).status, 0);
    if (link(victim().c_str(), board.host_path("/tmp/hard").c_str()) == 0) {
        EXPECT_EQ(run_program({simboard, "file", root, "/tmp/hard", file}).status, 0);
        EXPECT_EQ(board.read("/tmp/hard"), bytes_of("new bytes"));
    }
    expect_host_untouched();

    // Laying the board out again when its sim/ leads out of it.
    std::string sim_dir = outside.file("sim");
    ASSERT_EQ(mkdir(sim_dir.c_str(), 0755), 0);
    ASSERT_TRUE(write_file_bytes(sim_dir + "/board.conf", bytes_of("erasesize=0x10000\n")));
    ASSERT_EQ(system(("rm -rf '" + root + "/sim'").c_str()), 0);
    ASSERT_EQ(symlink(sim_dir.c_str(), (root + "/sim").c_str()), 0);
    RunResult r = run_program({simboard, "create", root});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("a symlink out of the board is refused"), std::string::npos) << r.err;
    EXPECT_FALSE(host_exists(sim_dir + "/eeprom.bin"));
    EXPECT_EQ(read_file_bytes(sim_dir + "/board.conf"), bytes_of("erasesize=0x10000\n"));
}

}  // namespace
