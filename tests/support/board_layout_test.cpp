// The simulated board as laid out by board_create and the simboard tool.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "board/platform.h"
#include "image/image_format.h"
#include "tests/support/temp_board.h"
#include "tools/image_build.h"

namespace {

// Copies the string's characters byte for byte, so text can be compared with file contents read
// back as bytes.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Checks the half-open range [from, to) of v. An empty range (from == to) gives true, and no
// bounds check is made, so callers must keep to <= v.size().
bool all_equal(const std::vector<uint8_t>& v, size_t from, size_t to, uint8_t value) {
    for (size_t i = from; i < to; i++) {
        if (v[i] != value) {
            return false;
        }
    }
    return true;
}

// The erase size, serial, boot image, USB marker and environment set here are each read back below
// from the file that should hold them.
TEST(BoardLayout, LaysOutFlashEepromRtcAndEnvironment) {
    BoardOptions options;
    options.erase_size = 0x20000;
    options.serial = {'S', 'N', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
    options.boot_image = 2;
    options.usb_marker = 0xD5;
    options.env = {"gdb=on", "diagnostics=rescue"};
    TempBoard board(options);
    ASSERT_TRUE(board.ok()) << board.error();

    // Each flash partition is a file of fixed size. 0xAC0000 is 11,272,192 bytes, which is 10.75
    // MiB for the root file system.
    const std::pair<const char*, size_t> partitions[] = {
        {"/dev/mtd-uboot", 512 * 1024},     {"/dev/mtd-devicetree", 256 * 1024}, {"/dev/mtd-kernel", 5 * 1024 * 1024},
        {"/dev/mtd-rfs", 0xAC0000},        {"/dev/mtd-rescue", 15 * 1024 * 1024},
    };
    for (const auto& [path, size] : partitions) {
        std::vector<uint8_t> part = board.read(path);
        EXPECT_EQ(part.size(), size) << path;
        // A freshly laid-out partition must read as erased flash, meaning every byte is 0xFF.
        EXPECT_TRUE(all_equal(part, 0, part.size(), 0xFF)) << path << " is not erased";
    }
    // The configured erase size is stored as a key=value line in board.conf, where the board's
    // tools can read it.
    EXPECT_NE(board.read_text("/sim/board.conf").find("erasesize=0x20000\n"), std::string::npos);
    // /dev/mem is a 256-byte file of zeros.
    std::vector<uint8_t> mem = board.read("/dev/mem");
    EXPECT_EQ(mem.size(), 256u);
    EXPECT_TRUE(all_equal(mem, 0, mem.size(), 0));
    EXPECT_TRUE(board.exists("/dev/i2c-0"));

    std::vector<uint8_t> eeprom = board.read("/sim/eeprom.bin");
    ASSERT_EQ(eeprom.size(), 8192u);
    // The 12 serial characters occupy EEPROM offsets 0x9C up to 0xA8.
    EXPECT_EQ(std::string(eeprom.begin() + 0x9C, eeprom.begin() + 0xA8), "SN1234567890");
    EXPECT_EQ(eeprom[0x100], 2);
    EXPECT_EQ(eeprom[0x13B], 0xD5);
    // The byte just before the marker is never written by board_create, so it stays erased at
    // 0xFF.
    EXPECT_EQ(eeprom[0x13A], 0xFF);
    EXPECT_EQ(board.read("/sim/rtc.bin"), std::vector<uint8_t>(options.rtc.begin(), options.rtc.end()));

    // U-Boot layout: big-endian CRC-32 (zlib's) over the 0x2000-byte area
    // after it; 0x90a0ce73 is zlib's crc32 of these entries and the zeros.
    std::vector<uint8_t> env = board.read("/dev/mtd-ubootenv");
    // Only the first 0x2000 bytes of the 128 KiB partition form the environment: the CRC, then the
    // NUL-terminated entries, then zero padding.
    ASSERT_EQ(env.size(), 128u * 1024);
    EXPECT_EQ(be32_get(env.data()), 0x90a0ce73u);
    // Each entry ends in NUL, and one more NUL ends the list. 6+1 plus 18+1 plus 1 gives 27 bytes.
    const std::string entries("gdb=on\0diagnostics=rescue\0\0", 27);
    EXPECT_EQ(std::string(env.begin() + 4, env.begin() + 4 + 27), entries);
    EXPECT_TRUE(all_equal(env, 4 + 27, 0x2000, 0x00));
    EXPECT_TRUE(all_equal(env, 0x2000, env.size(), 0xFF));
    // Reading the environment back returns the entries in the order they were written.
    EXPECT_EQ(board_get_env(board.root()), options.env);

    BoardOptions host_clock;
    host_clock.rtc_from_host = true;
    // Creating again over an existing board is allowed. With the host clock chosen, no rtc.bin is
    // left behind.
    ASSERT_TRUE(board_create(board.root(), host_clock, nullptr));
    EXPECT_FALSE(board.exists("/sim/rtc.bin"));
}

TEST(BoardLayout, CommandsReachTheBoardsStandInsAndBusybox) {
    TempBoard board;
    ASSERT_TRUE(board.ok()) << board.error();
    // A program name that busybox also knows must still resolve through
    // the board's PATH; otherwise "reboot" below would reach the host.
    ASSERT_TRUE(board_set_program(board.root(), "/bin/uname", "echo board-uname"));
    // The replaced uname prints "board-uname" and not the host's answer, which shows the board's
    // bin comes first on the PATH.
    ASSERT_EQ(platform_system("uname > /tmp/canary"), 0);
    ASSERT_EQ(board.read_text("/tmp/canary"), "board-uname\n");

    EXPECT_EQ(platform_system("reboot"), 0);
    EXPECT_EQ(platform_system("date 122417302026.45\n"), 0);
    EXPECT_EQ(platform_system("/bin/mount -o sync -t jffs2 /dev/mtd-user /user"), 0);
    EXPECT_EQ(platform_system("ifconfig eth0 10.1.2.3 netmask 255.255.255.0 up"), 0);
    // Each command is logged once per line, under its bare program name ("/bin/mount" becomes
    // "mount"). The trailing newline of the date command is not doubled.
    EXPECT_EQ(board_command_log(board.root()),
              "reboot\n"
              "date 122417302026.45\n"
              "mount -o sync -t jffs2 /dev/mtd-user /user\n"
              "ifconfig eth0 10.1.2.3 netmask 255.255.255.0 up\n");

    ASSERT_EQ(platform_system("busybox md5sum /dev/mem > /tmp/md5"), 0);
    EXPECT_EQ(board.read_text("/tmp/md5").substr(0, 32), "348a9791dc41b89796ec3808b5b5262f");  // 256 zero bytes

    // Running /bin/backtrace runs this file as a shell script with no arguments, so $# prints 0,
    // and the command is logged as "backtrace".
    ASSERT_TRUE(board_write_file(board.root(), "/tmp/home/bin/mp.elf.strip", bytes_of("echo \"AppOS $#\"\n")));
    ASSERT_EQ(platform_system("/bin/backtrace > /tmp/app.out"), 0);
    EXPECT_EQ(board.read_text("/tmp/app.out"), "AppOS 0\n");
    EXPECT_NE(board_command_log(board.root()).find("\nbacktrace\n"), std::string::npos);

    ASSERT_TRUE(board_set_program(board.root(), "/bin/reboot", "echo replaced >> /tmp/x; exit 3"));
    // platform_system returns a wait status, not a plain exit code, so the script's exit 3 must be
    // taken out with WEXITSTATUS.
    EXPECT_EQ(WEXITSTATUS(platform_system("reboot")), 3);
}

TEST(BoardLayout, RefusesRootsThatAreUnsafeOrNotBoards) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file_bytes(dir.file("keep"), bytes_of("host file")));
    // The roots refused are the host root, names with a space, '$' or a quote, an existing
    // directory that already holds a file, and a 100-character name.
    const std::string roots[] = {"/", dir.file("a b"), dir.file("x$y"), dir.file("q'uote"), dir.path(),
                                 dir.file(std::string(100, 'n'))};
    for (const std::string& root : roots) {
        std::string error;
        EXPECT_FALSE(board_create(root, BoardOptions{}, &error)) << root;
        EXPECT_FALSE(error.empty());
    }
    // No refused create may touch the files already in the directory.
    EXPECT_EQ(read_file_bytes(dir.file("keep")), bytes_of("host file"));
    // Writers refuse a directory that holds no board.
    EXPECT_FALSE(board_set_program(dir.path(), "/bin/sh", "exit 0"));
    EXPECT_FALSE(board_write_file(dir.path(), "/keep", bytes_of("x")));
    EXPECT_FALSE(board_set_env(dir.path(), {"a=b"}));
    EXPECT_FALSE(board_set_config(dir.path(), "erasesize", "1"));
    struct stat st {};
    // The writers below fail without creating any board directories, such as bin, in the plain
    // directory.
    EXPECT_NE(stat(dir.file("bin").c_str(), &st), 0);
    EXPECT_EQ(read_file_bytes(dir.file("keep")), bytes_of("host file"));
}

TEST(BoardLayout, WritesStayInsideTheBoardAndKeepPartitionSizes) {
    TempBoard board;
    ASSERT_TRUE(board.ok()) << board.error();
    const std::string& root = board.root();

    // A write shorter than the partition fills its start and leaves the rest erased at 0xFF. The
    // file keeps its full 15 MiB size.
    ASSERT_TRUE(board_write_file(root, "/dev/mtd-rescue", bytes_of("component")));
    std::vector<uint8_t> rescue = board.read("/dev/mtd-rescue");
    ASSERT_EQ(rescue.size(), 15u * 1024 * 1024);
    EXPECT_EQ(std::string(rescue.begin(), rescue.begin() + 9), "component");
    EXPECT_TRUE(all_equal(rescue, 9, rescue.size(), 0xFF));
    // One byte past 256 KiB is refused, and the partition keeps its size.
    EXPECT_FALSE(board_write_file(root, "/dev/mtd-devicetree", std::vector<uint8_t>(256 * 1024 + 1, 0)));
    EXPECT_EQ(board.read("/dev/mtd-devicetree").size(), 256u * 1024);

    // Relative paths, paths whose ".." climbs above the board root, and the root itself are all
    // refused.
    for (const char* bad : {"relative", "/../escape", "/tmp/../../escape", "/"}) {
        EXPECT_FALSE(board_write_file(root, bad, bytes_of("x"))) << bad;
    }

    // A symlink in the board is replaced, never written through.
    TempDir outside;
    ASSERT_TRUE(write_file_bytes(outside.file("victim"), bytes_of("host")));
    // The link sits inside the board but points at a host file outside it.
    ASSERT_EQ(symlink(outside.file("victim").c_str(), board.host_path("/tmp/link").c_str()), 0);
    ASSERT_TRUE(board_write_file(root, "/tmp/link", bytes_of("board")));
    EXPECT_EQ(read_file_bytes(outside.file("victim")), bytes_of("host"));
    EXPECT_EQ(board.read("/tmp/link"), bytes_of("board"));

    ASSERT_TRUE(board_set_slot(root, 2, bytes_of("image")));
    EXPECT_EQ(board.read("/user/images/image2"), bytes_of("image"));
    // An empty image removes the slot file. Slot 3 is refused.
    ASSERT_TRUE(board_set_slot(root, 2, {}));
    EXPECT_FALSE(board.exists("/user/images/image2"));
    EXPECT_FALSE(board_set_slot(root, 3, bytes_of("image")));

    // The EEPROM is 8192 bytes. Two bytes at 8190 end exactly at its end, and a third byte would
    // run past it.
    EXPECT_TRUE(board_eeprom_write(root, 8190, {1, 2}));
    EXPECT_FALSE(board_eeprom_write(root, 8190, {1, 2, 3}));
    // Reads are clipped, not refused. Ten bytes asked for at 8189 return only the three left, with
    // the untouched 8189 still 0xFF.
    EXPECT_EQ(board_eeprom_read(root, 8189, 10), (std::vector<uint8_t>{0xFF, 1, 2}));
}

TEST(BoardLayout, EnvironmentEntriesMustFitAndBeNamed) {
    TempBoard board;
    ASSERT_TRUE(board.ok()) << board.error();
    const std::string& root = board.root();
    // An entry needs '=' and a non-empty name. An empty value ("empty=") is allowed.
    EXPECT_FALSE(board_set_env(root, {"novalue"}));
    EXPECT_FALSE(board_set_env(root, {"=value"}));
    // The entry plus its NUL, the list-end NUL and the 4-byte CRC comes to 8193 bytes, one past
    // 0x2000. One x fewer fills the area exactly, at 8192 bytes.
    EXPECT_FALSE(board_set_env(root, {"big=" + std::string(0x2000 - 4 - 5, 'x')}));
    EXPECT_TRUE(board_set_env(root, {"big=" + std::string(0x2000 - 4 - 6, 'x')}));
    EXPECT_TRUE(board_set_env(root, {"empty="}));
    // board_set_env replaces the whole list, so only the last call's entry remains.
    EXPECT_EQ(board_get_env(root), std::vector<std::string>{"empty="});

    // Raw bytes may run past the environment area (not past the partition).
    std::vector<uint8_t> raw(0x1000, ' ');
    std::string tail = "gdb=on";
    raw.insert(raw.end(), tail.begin(), tail.end());
    ASSERT_TRUE(board_set_env_raw(root, raw));
    std::vector<uint8_t> env = board.read("/dev/mtd-ubootenv");
    // Raw bytes are stored straight after the 4-byte CRC, so "gdb=on" lands at offset 4 + 0x1000.
    EXPECT_EQ(std::string(env.begin() + 4 + 0x1000, env.begin() + 4 + 0x1006), "gdb=on");
    // With the 4-byte CRC in front, 128 KiB − 3 bytes would end one byte past the partition.
    EXPECT_FALSE(board_set_env_raw(root, std::vector<uint8_t>(128 * 1024 - 3, 'x')));
}

// An unset variable gives an empty path, which the tests then stop on with ASSERT_FALSE.
std::string simboard() {
    const char* tool = getenv("SIMBOARD_BINARY");
    return tool != nullptr ? tool : "";
}

std::string imgtool() {
    const char* tool = getenv("IMGTOOL_BINARY");
    return tool != nullptr ? tool : "";
}

TEST(Simboard, LaysOutChangesAndBootsABoard) {
    ASSERT_FALSE(simboard().empty());
    TempDir dir;
    const std::string root = dir.file("board");
    RunResult r = run_program({simboard(), "create", root, "--serial", "ABC", "--boot-image", "2", "--usb-marker",
                               "0xd5", "--rtc", "240229235958", "--erase-size", "0x20000"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The short serial is padded with zeros to the 12-byte field, and the byte after the field
    // stays 0xFF.
    EXPECT_EQ(board_eeprom_read(root, 0x9C, 13), (std::vector<uint8_t>{'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}));
    EXPECT_EQ(board_eeprom_read(root, 0x100, 1), std::vector<uint8_t>{2});
    EXPECT_EQ(board_eeprom_read(root, 0x13B, 1), std::vector<uint8_t>{0xD5});
    // 29 February 2024 was a Thursday: weekday register 5 (Sunday is 1).
    EXPECT_EQ(board_read_file(root, "/sim/rtc.bin"), (std::vector<uint8_t>{0x58, 0x59, 0x23, 0x05, 0x29, 0x02, 0x24}));

    ASSERT_EQ(run_program({simboard(), "env", root, "shell=on", "bootdelay", "gdbport=4321"}).status, 0);
    r = run_program({simboard(), "env", root});
    // "bootdelay", given without '=', yields no entry. baudrate=115200 appears even though it was
    // not set here.
    EXPECT_EQ(r.out, "baudrate=115200\nshell=on\ngdbport=4321\n");
    ASSERT_EQ(run_program({simboard(), "env", root, "--clear"}).status, 0);
    ASSERT_EQ(run_program({simboard(), "eeprom", root, "0x13a", "7", "8"}).status, 0);
    r = run_program({simboard(), "eeprom", root, "0x139", "--count", "4"});
    // The write at 0x13A stored 07 and 08 in two bytes, so the USB marker at 0x13B is overwritten.
    // The bytes on either side are still ff.
    EXPECT_EQ(r.out, "0x139: ff 07 08 ff\n");

    // A sample Application OS in slot 2 boots and reads env-setup.
    ASSERT_EQ(run_program({imgtool(), "sample-os", dir.file("os.tgz"), "--print", "APP_MODE", "--env",
                           "APP_MODE=demo"}).status, 0);
    ASSERT_EQ(run_program({imgtool(), "create", dir.file("app.img"),
                           "type=application,hdr=3,id=1.0.0.1,payload=" + dir.file("os.tgz")}).status, 0);
    // The image goes into slot 2, which matches the --boot-image 2 given at create.
    ASSERT_EQ(run_program({simboard(), "slot", root, "2", dir.file("app.img")}).status, 0);
    r = run_program({simboard(), "run", root, "--time-scale", "0.001"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Application OS running\nAPP_MODE=demo\n"), std::string::npos) << r.out;
    r = run_program({simboard(), "log", root});
    // The booted system set the date from the RTC, written as MMDDhhmmYYYY.ss, then mounted the
    // user partition and ran backtrace.
    EXPECT_EQ(r.out, "date 022923592024.58\nmount -o sync -t jffs2 /dev/mtd-user /user\nbacktrace\n");
    // After the run, 0x13A holds 2 in place of the 7 written earlier.
    EXPECT_EQ(board_eeprom_read(root, 0x13A, 1), std::vector<uint8_t>{2});
}

// The clock chip counts to 2099; a 32-bit time_t (the switch's PowerPC
// without 64-bit time) would refuse dates from 2038 on.
TEST(Simboard, RtcTakesDatesPastTheYear2038) {
    ASSERT_FALSE(simboard().empty());
    TempDir dir;
    const std::string root = dir.file("board");
    ASSERT_EQ(run_program({simboard(), "create", root}).status, 0);
    struct Row {
        const char* time;
        std::vector<uint8_t> registers;  // seconds .. year, weekday with Sunday 1
    };
    // The rows cover 2038 itself, a leap day in 2040 and the last second of 2099.
    const Row rows[] = {
        {"380119031408", {0x08, 0x14, 0x03, 0x03, 0x19, 0x01, 0x38}},  // a Tuesday
        {"400229120000", {0x00, 0x00, 0x12, 0x04, 0x29, 0x02, 0x40}},  // a Wednesday
        {"991231235959", {0x59, 0x59, 0x23, 0x05, 0x31, 0x12, 0x99}},  // a Thursday
    };
    for (const Row& row : rows) {
        // "rtc" sets the clock of an existing board. Each row overwrites the previous one.
        RunResult r = run_program({simboard(), "rtc", root, row.time});
        ASSERT_EQ(r.status, 0) << row.time << ": " << r.err;
        EXPECT_EQ(board_read_file(root, "/sim/rtc.bin"), row.registers) << row.time;
    }
}

TEST(Simboard, RefusesBadRootsAndArguments) {
    ASSERT_FALSE(simboard().empty());
    TempDir dir;
    ASSERT_TRUE(write_file_bytes(dir.file("keep"), bytes_of("host file")));
    const std::string root = dir.file("board");
    ASSERT_EQ(run_program({simboard(), "create", root}).status, 0);
    // Among the refusals: 2023 has no 29 February, a 13-character serial exceeds the 12-byte
    // field, offset 0x2000 is past the EEPROM, two bytes at 0x1fff run past it, and 256 does not
    // fit in a byte.
    const std::vector<std::vector<std::string>> refused = {
        {"create", "/"},
        {"create", dir.path()},
        {"env", dir.path(), "a=b"},
        {"slot", "/", "1", "--remove"},
        {"create", dir.file("new"), "--rtc", "230229000000"},
        {"create", dir.file("new"), "--serial", "0123456789ABC"},
        {"eeprom", root, "0x2000"},
        {"eeprom", root, "0x1fff", "1", "2"},
        {"eeprom", root, "0x100", "256"},
        {"file", root, "/../escape", dir.file("keep")},
        {"config", root, "novalue"},
    };
    for (std::vector<std::string> args : refused) {
        args.insert(args.begin(), simboard());
        RunResult r = run_program(args);
        EXPECT_EQ(r.status, 1) << args[1] << " " << args[2];
        // rfind(…, 0) == 0 checks that the error message starts with the "simboard: " prefix.
        EXPECT_EQ(r.err.rfind("simboard: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(read_file_bytes(dir.file("keep")), bytes_of("host file"));
    struct stat st {};
    // Creates refused for bad options must not leave a partial board at "new".
    EXPECT_NE(stat(dir.file("new").c_str(), &st), 0);
}

}  // namespace
