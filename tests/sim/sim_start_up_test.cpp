// The simulated boot manager as its own process, as the switch starts it:
// every start-up is a power-on (an empty /tmp), a restart shows on the
// console, and nothing an image archive or an earlier start-up left on the
// board, nor the name the board root is given by, makes the boot manager
// write or run anything outside the board.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sim/board_layout.h"
#include "tests/support/pty_session.h"
#include "tests/support/temp_board.h"
#include "tools/image_build.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

bool host_exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> app_image(const std::string& banner) {
    SampleOsOptions os;
    os.banner = banner;
    return image_sample_os_component(os);
}

class SimStartUp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(outside.ok());
        root = dir.file("board");
        std::string error;
        ASSERT_TRUE(board_create(root, BoardOptions{}, &error)) << error;
    }
    void TearDown() override { pty_close(pty); }

    // Runs the boot manager on the board, by the root name given, to its
    // end; returns the console text.
    std::string run_to_end(const std::string& root_name = "", int expected_status = 0) {
        const char* binary = getenv("BOOTMGR_BINARY");
        EXPECT_NE(binary, nullptr);
        if (binary == nullptr) {
            return "";
        }
        std::string name = root_name.empty() ? root : root_name;
        EXPECT_TRUE(pty_spawn(pty, {binary}, {"BOOTMGR_SIM_ROOT=" + name, "BOOTMGR_SIM_TIME_SCALE=0.001"}));
        EXPECT_EQ(pty_wait(pty, 30000), expected_status) << pty.output;
        return pty.output;
    }

    // A host directory for the board's links to point into, holding a
    // launcher program and an install hook that would leave a canary.
    std::string host_home() {
        std::string home = outside.file("home");
        EXPECT_EQ(mkdir(home.c_str(), 0755), 0);
        EXPECT_EQ(mkdir((home + "/bin").c_str(), 0755), 0);
        EXPECT_TRUE(write_file_bytes(home + "/bin/mp.elf.strip", bytes_of("echo host program > " + canary() + "\n")));
        EXPECT_TRUE(
            write_file_bytes(home + "/bin/install.sh", bytes_of("#!/bin/sh\necho host hook > " + canary() + "\n")));
        EXPECT_EQ(chmod((home + "/bin/install.sh").c_str(), 0755), 0);
        return home;
    }
    std::string canary() const { return outside.file("canary"); }

    TempDir dir;
    TempDir outside;
    std::string root;
    PtySession pty;
};

TEST_F(SimStartUp, RestartShowsOnTheConsole) {
    // Nothing to boot: the rescue menu, whose Exit ends in the restart.
    const char* binary = getenv("BOOTMGR_BINARY");
    ASSERT_NE(binary, nullptr);
    ASSERT_TRUE(pty_spawn(pty, {binary}, {"BOOTMGR_SIM_ROOT=" + root, "BOOTMGR_SIM_TIME_SCALE=0.001"}));
    ASSERT_TRUE(pty_expect(pty, "Failed to open Application image 2.\r\nEntering Rescue Mode.\r\n")) << pty.output;
    ASSERT_TRUE(pty_type_keys(pty, "e"));
    EXPECT_EQ(pty_wait(pty, 30000), 0) << pty.output;
    const std::string& out = pty.output;
    EXPECT_NE(out.find("Option? : e\r\nreboot: Restarting system\r\n"), std::string::npos) << out;
    EXPECT_NE(board_command_log(root).find("reboot\n"), std::string::npos);
}

// One start-up's files in /tmp are gone at the next, as on the switch, where
// /tmp is RAM: the low security marker, an install hook, and links out of
// the board (removed, never followed).
TEST_F(SimStartUp, EveryStartUpBeginsWithAnEmptyTmp) {
    ASSERT_TRUE(board_set_slot(root, 1, app_image("fresh start")));
    ASSERT_TRUE(board_write_file(root, "/tmp/lowsec", bytes_of("bazingha\n")));
    ASSERT_TRUE(board_set_program(root, "/tmp/home/bin/install.sh", "echo stale hook ran"));
    std::string home = host_home();
    ASSERT_EQ(symlink(home.c_str(), (root + "/tmp/away").c_str()), 0);

    std::string out = run_to_end();
    EXPECT_NE(out.find("fresh start"), std::string::npos) << out;
    EXPECT_EQ(out.find("stale hook ran"), std::string::npos) << out;
    EXPECT_EQ(out.find("Running install script"), std::string::npos) << out;
    EXPECT_FALSE(host_exists(root + "/tmp/lowsec"));
    EXPECT_FALSE(host_exists(root + "/tmp/away"));
    EXPECT_TRUE(host_exists(home + "/bin/mp.elf.strip"));
    EXPECT_TRUE(host_exists(home + "/bin/install.sh"));
}

TEST_F(SimStartUp, TmpThatIsALinkOutOfTheBoardIsReplacedNotEmptied) {
    ASSERT_TRUE(board_set_slot(root, 1, app_image("booted")));
    std::string home = host_home();
    ASSERT_EQ(rmdir((root + "/tmp").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (root + "/tmp").c_str()), 0);

    std::string out = run_to_end();
    EXPECT_NE(out.find("booted"), std::string::npos) << out;
    struct stat st {};
    ASSERT_EQ(lstat((root + "/tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(host_exists(home + "/bin/mp.elf.strip"));
    EXPECT_FALSE(host_exists(outside.file("vexosimage.tar.gz")));
    EXPECT_FALSE(host_exists(canary()));
}

// An image whose archive makes /tmp/home a link to a host directory: the
// boot manager's mkdir and mv of the diagnostics program, its install hook
// and the launcher reach nothing there.
struct LinkedHomeCase {
    const char* name;
    uint32_t type;
    const char* program;  // the archive's program, beside the home link
};

TEST_F(SimStartUp, ArchiveLinkingHomeOutOfTheBoardWritesAndRunsNothingThere) {
    const LinkedHomeCase cases[] = {
        {"application", IMAGE_TYPE_APPLICATION, nullptr},
        {"diagnostics", IMAGE_TYPE_DIAGS, "mpdiag.elf.strip"},
    };
    for (const LinkedHomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir host;
        TempDir staging;
        ASSERT_TRUE(host.ok() && staging.ok());
        std::string home = host.file("home");
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_TRUE(write_file_bytes(home + "/keep", bytes_of("host keep")));
        // The archive, as a firmware build would pack it: tar keeps the
        // symlink as it is.
        ASSERT_EQ(symlink(home.c_str(), staging.file("home").c_str()), 0);
        std::string members = "home";
        if (c.program != nullptr) {
            ASSERT_TRUE(write_file_bytes(staging.file(c.program), bytes_of("echo diagnostics from the image\n")));
            members += std::string(" ") + c.program;
        }
        std::string archive = staging.file("os.tar.gz");
        ASSERT_EQ(system(("tar -czf '" + archive + "' -C '" + staging.path() + "' " + members).c_str()), 0);
        ComponentRecipe recipe;
        recipe.type = c.type;
        recipe.payload = read_file_bytes(archive);
        ASSERT_TRUE(board_set_slot(root, 1, image_component(recipe)));
        ASSERT_TRUE(board_write_file(root, "/sim/commands.log", {}));

        // The launcher refuses and ends with 127 in place of the
        // Application OS.
        pty = PtySession{};
        std::string out = run_to_end("", 127);
        EXPECT_NE(out.find("backtrace: no program at /tmp/home/bin/mp.elf.strip inside the board"), std::string::npos)
            << out;
        if (c.program != nullptr) {
            EXPECT_NE(out.find("/tmp/home/bin leads out of the board root; command not run"), std::string::npos)
                << out;
        }
        EXPECT_EQ(out.find("Running install script"), std::string::npos) << out;
        // Only what was there before.
        EXPECT_EQ(read_file_bytes(home + "/keep"), bytes_of("host keep"));
        EXPECT_FALSE(host_exists(home + "/bin"));
        pty_close(pty);
    }
}

// The rescue partition's install writes the image to /tmp/image: a link
// there from an earlier start-up is gone, and the host file it named stays.
TEST_F(SimStartUp, RescueInstallDoesNotWriteThroughALinkLeftAtTmpImage) {
    ASSERT_TRUE(board_set_env(root, {"diagnostics=diags"}));
    std::vector<uint8_t> recovery = app_image("recovery image running");
    ASSERT_TRUE(board_write_file(root, "/dev/mtd-rescue", recovery));
    ASSERT_TRUE(board_set_slot(root, 1, app_image("slot one image")));
    // A version-1 root file system: developer images, so the diagnostics
    // start is allowed.
    ComponentRecipe rfs;
    rfs.type = IMAGE_TYPE_RFS;
    rfs.payload = std::vector<uint8_t>(3000, 0x5A);
    ASSERT_TRUE(board_write_file(root, "/dev/mtd-rfs", image_component(rfs)));
    std::string victim = outside.file("victim");
    ASSERT_TRUE(write_file_bytes(victim, bytes_of("host file")));
    ASSERT_EQ(symlink(victim.c_str(), (root + "/tmp/image").c_str()), 0);

    const char* binary = getenv("BOOTMGR_BINARY");
    ASSERT_NE(binary, nullptr);
    ASSERT_TRUE(pty_spawn(pty, {binary}, {"BOOTMGR_SIM_ROOT=" + root, "BOOTMGR_SIM_TIME_SCALE=0.001"}));
    // No erase of /user before the diagnostics start.
    ASSERT_TRUE(pty_expect(pty, "keys will be lost) y/N: ")) << pty.output;
    ASSERT_TRUE(pty_type_keys(pty, "n"));
    ASSERT_TRUE(pty_expect(pty, "(hit return to just boot image): ")) << pty.output;
    pty_send(pty, "2\r");
    ASSERT_TRUE(pty_expect(pty, "Setting boot image to 2\r\n")) << pty.output;
    ASSERT_TRUE(pty_expect(pty, "recovery image running")) << pty.output;
    EXPECT_EQ(pty_wait(pty), 0);
    EXPECT_EQ(read_file_bytes(victim), bytes_of("host file"));
    EXPECT_EQ(board_read_file(root, "/user/images/image2"), recovery);
}

// The boot manager uses the board root it resolved, never the name it was
// given: a name holding "$(reboot)" runs nothing.
TEST_F(SimStartUp, RootNameIsNeverPastedIntoCommands) {
    ASSERT_TRUE(board_set_slot(root, 1, app_image("booted by its resolved root")));
    std::string name = dir.file("link$(reboot)");
    ASSERT_EQ(symlink(root.c_str(), name.c_str()), 0);
    std::string out = run_to_end(name);
    EXPECT_NE(out.find("booted by its resolved root"), std::string::npos) << out;
    EXPECT_EQ(out.find("Restarting system"), std::string::npos) << out;
    std::string log = board_command_log(root);
    EXPECT_EQ(log.find("reboot"), std::string::npos) << log;
    EXPECT_NE(log.find("mount -o sync -t jffs2 /dev/mtd-user /user\n"), std::string::npos) << log;
}

}  // namespace
