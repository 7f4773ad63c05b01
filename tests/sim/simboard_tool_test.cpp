// simboard as a user meets it: help and version, usage errors naming the
// wrong argument, settings and variables checked before they are stored,
// a board that works after it was copied or moved, the board at a glance
// (status, as text and JSON) and the named EEPROM setters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/support/temp_board.h"
#include "tools/image_build.h"

namespace {

// Empty when SIMBOARD_BINARY is unset, which SetUp rejects before any test runs the tool.
std::string simboard() {
    const char* tool = getenv("SIMBOARD_BINARY");
    return tool != nullptr ? tool : "";
}

// The tool's path becomes the first element of the argument list; args is taken by value, so the
// caller's list is left as it was.
RunResult run_simboard(std::vector<std::string> args) {
    args.insert(args.begin(), simboard());
    return run_program(args);
}

// rfind from position 0 can only match at index 0, so this is a prefix test; an empty prefix is
// always true.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string read_text_file(const std::string& path) {
    std::vector<uint8_t> bytes = read_file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Each command the top-level help must list; the help test runs each one with --help, with -h, and
// with --help after ROOT.
const char* const kCommands[] = {"create", "status", "env",  "boot-image", "usb-marker", "eeprom", "serial", "rtc",
                                 "slot",   "file",   "program", "usb",     "config",     "log",    "run"};

class SimboardTool : public ::testing::Test {
protected:
    // Each test gets a fresh board laid out by the tool itself, so "create" must work before
    // anything else here can.
    void SetUp() override {
        ASSERT_FALSE(simboard().empty());
        ASSERT_TRUE(dir.ok());
        root = dir.file("board");
        RunResult r = run_simboard({"create", root});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    TempDir dir;
    std::string root;
};

// Help of every command on standard output, wherever --help stands; a
// "create --help" lays out nothing.
TEST_F(SimboardTool, HelpForEveryCommandOnStandardOutput) {
    // Top-level help must exit 0, write nothing to stderr, and list every command as "simboard CMD
    // ".
    RunResult top = run_simboard({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_TRUE(top.err.empty()) << top.err;
    for (const char* command : kCommands) {
        EXPECT_NE(top.out.find(std::string("simboard ") + command + " "), std::string::npos) << command;
        // The help flag right after the command, in short form, and after ROOT; each must print
        // usage for that command on stdout and leave stderr empty.
        for (const std::vector<std::string>& args : {std::vector<std::string>{command, "--help"},
                                                     std::vector<std::string>{command, "-h"},
                                                     std::vector<std::string>{command, root, "--help"}}) {
            RunResult r = run_simboard(args);
            EXPECT_EQ(r.status, 0) << command;
            EXPECT_TRUE(starts_with(r.out, std::string("usage: simboard ") + command + " ")) << r.out;
            EXPECT_TRUE(r.err.empty()) << r.err;
        }
    }
    RunResult version = run_simboard({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(starts_with(version.out, "simboard (bootmgr) ")) << version.out;
    // Had "create --help" taken the flag as ROOT, a directory of that name would now exist in the
    // working directory; stat failing shows none was made.
    struct stat st {};
    EXPECT_NE(stat("--help", &st), 0);
    EXPECT_NE(stat("-h", &st), 0);
}

TEST_F(SimboardTool, UsageErrorsNameTheWrongArgument) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Each case is a usage error: exit status 2, stderr beginning with a message that names the
    // offending argument, and the usage text after it.
    const Case cases[] = {
        {{"create", "--erase-size", "0x20000"}, "simboard create: ROOT comes first, not '--erase-size'"},
        {{"status", "-b"}, "simboard status: ROOT comes first, not '-b'"},
        {{"env"}, "simboard env: no ROOT given"},
        {{"env", root, "--frob"}, "simboard env: unknown option '--frob'"},
        {{"log", root, "--leds"}, "simboard log: unknown option '--leds'"},
        {{"slot", root, "3", "x.img"}, "simboard slot: the slot is 1 or 2, not '3'"},
        {{"slot", root, "1"}, "simboard slot: no FILE or --remove given"},
        {{"run", root, "--time-scale"}, "simboard run: --time-scale needs a factor"},
        {{"run", root, "--serial-pty"}, "simboard run: unknown option '--serial-pty'"},
        {{"config", root}, "simboard config: no KEY=VALUE given"},
        {{"boot-image", root, "1", "2"}, "simboard boot-image: unexpected argument '2'"},
        {{"frob", root}, "simboard: unknown command 'frob'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = run_simboard(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(starts_with(r.err, c.says)) << r.err;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
    }
    // An unreadable file is not a usage error: status 1 and the system's error text, with no
    // usage.
    RunResult directory = run_simboard({"slot", root, "1", dir.path()});
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err, "simboard: cannot read " + dir.path() + ": Is a directory\n");
    RunResult missing = run_simboard({"usb", root, dir.file("none.img")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "simboard: cannot read " + dir.file("none.img") + ": No such file or directory\n");
}

// Settings and variables the board would ignore or misread are refused,
// naming the key and what it takes, and nothing is stored.
TEST_F(SimboardTool, ConfigAndEnvRefuseWhatTheBoardCannotUse) {
    // Snapshot of the settings file, to show the refused settings leave it byte-for-byte
    // unchanged.
    const std::string conf_before = read_text_file(root + "/sim/board.conf");
    struct Case {
        std::string setting;
        std::string says;
    };
    const Case refused[] = {
        {"bogus=1", "unknown setting 'bogus'"},
        {"powercut.write=abc", "powercut.write takes N or N:K"},
        {"powercut.write=3:x", "powercut.write takes N or N:K"},
        {"tftp.port=sixty-nine", "tftp.port takes a UDP port from 1 to 65535, not 'sixty-nine'"},
        {"tftp.port=70000", "tftp.port takes a UDP port from 1 to 65535"},
        {"link.eth0=sideways", "link.eth0 takes up, down, no-socket, no-interface, no-flags or no-ethtool"},
        {"erasesize=64k", "erasesize takes an erase size in bytes"},
        {"erasesize.mtd-flash=0x10000", "unknown setting 'erasesize.mtd-flash'"},
        {"fault.mtd-kernel.erase=1:explode", "fault.mtd-kernel.erase takes N:fail, N:short or N:stop"},
        {"fault.mtd-kernel.paint=1:fail", "unknown setting 'fault.mtd-kernel.paint'"},
        {"usb.ready=soon", "usb.ready takes SECONDS"},
        {"i2c.short_read=-1", "i2c.short_read takes a byte count"},
    };
    // Each refusal exits 1 and stderr begins with "simboard: " followed by the message; rfind at
    // position 0 equal to 0 is the prefix test.
    for (const Case& c : refused) {
        RunResult r = run_simboard({"config", root, c.setting});
        EXPECT_EQ(r.status, 1) << c.setting;
        EXPECT_EQ(r.err.rfind("simboard: " + c.says, 0), 0u) << c.setting << ": " << r.err;
    }
    EXPECT_EQ(read_text_file(root + "/sim/board.conf"), conf_before);
    // Accepted values for the same keys, showing the refusals are about values: N:K for powercut,
    // a hex erase size for a named device, and fractional seconds for usb.ready.
    for (const char* ok : {"tftp.port=6969", "powercut.write=3:0", "link.eth0=down", "fault.mtd-kernel.erase=1:fail",
                           "erasesize.mtd-rfs=0x20000", "usb.ready=2.5", "i2c.short_read=5"}) {
        EXPECT_EQ(run_simboard({"config", root, ok}).status, 0) << ok;
    }

    // "env" with only ROOT lists the variables; this listing is compared after the refusals to
    // show nothing was stored.
    const std::string env_before = run_simboard({"env", root}).out;
    const Case env_refused[] = {
        {"bad name=1", "'bad name=1': a variable name holds no blanks or control characters"},
        {"=1", "'=1': a variable needs a name"},
        {"motd=a\nb", "the value of motd holds a control character"},
    };
    for (const Case& c : env_refused) {
        // The valid "shell=on" comes first, so the unchanged listing below proves a bad variable
        // drops the whole command and not just itself.
        RunResult r = run_simboard({"env", root, "shell=on", c.setting});
        EXPECT_EQ(r.status, 1) << c.setting;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(run_simboard({"env", root}).out, env_before);
    // A value may hold blanks and '='; only names are restricted.
    EXPECT_EQ(run_simboard({"env", root, "bootargs=console=ttyS0 quiet"}).status, 0);
}

// A board copied (cp -a) or moved keeps working where it now is: its
// programs log into its own logs, and the copy's original is untouched.
TEST_F(SimboardTool, ACopiedOrMovedBoardWorksWhereItIs) {
    // Slot 1 with a bad CRC, slot 2 missing: the start-up ends in a reboot.
    std::vector<uint8_t> image = image_sample_os_component(SampleOsOptions{});
    ASSERT_FALSE(image.empty());
    image.at(40) ^= 0x01;
    ASSERT_TRUE(board_set_slot(root, 1, image));
    const std::string copy = dir.file("copy");
    const std::string moved = dir.file("moved");
    // The copy runs while the original stays put, so an empty command log at root shows the copy's
    // programs logged only into the copy.
    ASSERT_EQ(system(("cp -a " + root + " " + copy).c_str()), 0);
    RunResult r = run_simboard({"run", copy, "--time-scale", "0.001"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("reboot: Restarting system"), std::string::npos) << r.out << r.err;
    EXPECT_NE(board_command_log(copy).find("reboot\n"), std::string::npos) << board_command_log(copy);
    EXPECT_EQ(board_command_log(root), "");

    // After the rename, root no longer exists, and the later checks use the moved path.
    ASSERT_EQ(rename(root.c_str(), moved.c_str()), 0);
    r = run_simboard({"run", moved, "--time-scale", "0.001"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("reboot: Restarting system"), std::string::npos) << r.out << r.err;
    EXPECT_NE(board_command_log(moved).find("reboot\n"), std::string::npos);

    // A board laid out by an older simboard names its first place in its
    // scripts ("#!ROOT/bin/sh", board=ROOT): run makes them for this one.
    const std::string old_place = dir.file("gone");
    // The old location is written into both the interpreter line and the board variable. Left as
    // it is, the script would need an interpreter that no longer exists and would log into the
    // gone directory.
    const std::string old_reboot = "#!" + old_place + "/bin/sh\nboard=" + old_place +
                                   "\necho reboot >> \"$board/sim/commands.log\"\necho 'reboot: Restarting system'\n";
    ASSERT_TRUE(write_file_bytes(moved + "/bin/reboot", std::vector<uint8_t>(old_reboot.begin(), old_reboot.end())));
    ASSERT_EQ(chmod((moved + "/bin/reboot").c_str(), 0755), 0);
    const std::string own = "#!" + old_place + "/bin/sh\necho own program\n";
    ASSERT_TRUE(write_file_bytes(moved + "/bin/own", std::vector<uint8_t>(own.begin(), own.end())));
    ASSERT_TRUE(board_write_file(moved, "/sim/commands.log", {}));
    r = run_simboard({"run", moved, "--time-scale", "0.001"});
    EXPECT_EQ(r.status, 0) << r.err;
    // run reports on stderr that it rewrote the scripts, naming the place they were laid out at.
    EXPECT_NE(r.err.find("was laid out at " + old_place + "; its programs now work here"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("reboot: Restarting system"), std::string::npos) << r.out << r.err;
    EXPECT_NE(board_command_log(moved).find("reboot\n"), std::string::npos);
    // A program that is not one of the board's own keeps its body; only its interpreter line is
    // replaced with /bin/bash.
    EXPECT_EQ(read_text_file(moved + "/bin/own"), "#!/bin/bash\necho own program\n");
}

// What python3's json module makes of a document: the values the test asks
// for (paths like slots:0:present), one "path=value" line each (Python's
// repr of the value).
std::string json_fields(const TempDir& dir, const std::string& document, const std::string& paths) {
    // The document goes through a file because the script reads it from argv[1].
    const std::string file = dir.file("doc.json");
    if (!write_file_bytes(file, std::vector<uint8_t>(document.begin(), document.end()))) {
        return "cannot write " + file;
    }
    // Each path is split on ':' only. A list step takes an integer index and a dict step takes a
    // key, so "slots:0:present" is doc["slots"][0]["present"], and a key such as
    // "/user/production_key.pub.pem" stays whole. repr prints True/False and quotes strings.
    const std::string script =
        "import json, sys\n"
        "doc = json.load(open(sys.argv[1]))\n"
        "for path in sys.argv[2].split():\n"
        "    v = doc\n"
        "    for part in path.split(':'):\n"
        "        v = v[int(part)] if isinstance(v, list) else v[part]\n"
        "    print(path + '=' + repr(v))\n";
    RunResult r = run_program({"/usr/bin/python3", "-c", script, file, paths});
    // On failure, Python's error text takes the place of the fields, so the comparison shows why.
    return r.status == 0 ? r.out : "python3 failed: " + r.err;
}

// The board at a glance, as text and as JSON read by a JSON parser.
TEST_F(SimboardTool, StatusShowsTheBoardAtAGlance) {
    SampleOsOptions os;
    std::vector<uint8_t> slot1 = image_sample_os_component(os, IMAGE_TYPE_APPLICATION, 3, 0x01000002);
    std::vector<uint8_t> slot2 = image_sample_os_component(os, IMAGE_TYPE_APPLICATION, 3, 0x02000000);
    ASSERT_FALSE(slot1.empty());
    ASSERT_FALSE(slot2.empty());
    // Only slot 2 is spoiled, so the status shows CRC ok for slot 1 and CRC BAD for slot 2.
    slot2.at(40) ^= 0x01;
    ASSERT_TRUE(board_set_slot(root, 1, slot1));
    ASSERT_TRUE(board_set_slot(root, 2, slot2));
    ASSERT_EQ(run_simboard({"boot-image", root, "2"}).status, 0);
    ASSERT_EQ(run_simboard({"usb-marker", root, "on"}).status, 0);
    // diagnostics=rescue shows as rescue True and diags False, lowsec=authorised as lowsec True,
    // and gdbport as the number.
    ASSERT_EQ(run_simboard({"env", root, "diagnostics=rescue", "lowsec=authorised", "gdbport=4321"}).status, 0);
    // Only the production key is written, so the development key is reported as missing.
    ASSERT_TRUE(board_write_file(root, "/user/production_key.pub.pem", std::vector<uint8_t>(464, 'k')));
    // The status shows only the install log's last line.
    const std::string log = "first line\nUpdating install log. File image1 installed\n";
    ASSERT_TRUE(board_write_file(root, "/user/install.log", std::vector<uint8_t>(log.begin(), log.end())));

    EXPECT_EQ(run_simboard({"boot-image", root}).out, "2\n");
    // "usb-marker on" stores 0xD5 at EEPROM offset 0x13B, the offset the status line prints in
    // parentheses.
    EXPECT_EQ(board_eeprom_read(root, 0x13B, 1), std::vector<uint8_t>{0xD5});
    RunResult bad = run_simboard({"usb-marker", root, "maybe"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("the USB boot marker takes on (0xd5), off (0x00) or a byte"), std::string::npos);

    RunResult text = run_simboard({"status", root});
    ASSERT_EQ(text.status, 0) << text.err;
    // Fragments of the text status; the hex in parentheses are EEPROM offsets. The clock is never
    // set here, so it shows the board's value from when it was created.
    for (const char* line : {"slot 1       ", "application 1.0.0.2, CRC ok\n", "application 2.0.0.0, CRC BAD\n",
                             "boot image   2 (0x100): boots slot 2 first\n",
                             "USB marker   0xd5 (on: the start-up looks at the USB stick) (0x13b)\n",
                             "serial       Q9D000000123 (0x09c)\n", "environment  rescue lowsec; gdbport 4321\n",
                             "key file     /user/production_key.pub.pem: 464 bytes\n",
                             "key file     /user/development_key.pub.pem: missing\n",
                             "install log  Updating install log. File image1 installed\n",
                             "clock        2026-12-24 17:30:45\n"}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << line << " in:\n" << text.out;
    }

    RunResult json = run_simboard({"status", root, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // Slot 2 reads 'never' with an install log that names only image1. led is 'no run yet' because
    // no CPLD log exists yet.
    EXPECT_EQ(json_fields(dir, json.out,
                          "board slots:0:present slots:0:version slots:0:crc_ok slots:1:crc_ok slots:1:installed "
                          "eeprom:boot_image eeprom:boots_first eeprom:usb_boot eeprom:serial environment:rescue "
                          "environment:diags environment:lowsec environment:gdbport "
                          "keys:/user/production_key.pub.pem install_log_last led rtc"),
              "board='" + root +
                  "'\nslots:0:present=True\nslots:0:version='1.0.0.2'\nslots:0:crc_ok=True\nslots:1:crc_ok=False\n"
                  "slots:1:installed='never'\neeprom:boot_image=2\neeprom:boots_first=2\neeprom:usb_boot=True\n"
                  "eeprom:serial='Q9D000000123'\nenvironment:rescue=True\nenvironment:diags=False\n"
                  "environment:lowsec=True\nenvironment:gdbport=4321\nkeys:/user/production_key.pub.pem=464\n"
                  "install_log_last='Updating install log. File image1 installed'\nled='no run yet'\n"
                  "rtc='2026-12-24 17:30:45'\n");
}

// The LED per run, from the CPLD write log as the board writes it: a run
// starts where the board's time starts again from 0, an attempt of the
// presence test where the LED is put out while out.
TEST_F(SimboardTool, LogLedCountsTheBlinksOfEachRun) {
    // Runs 1 and 2 each begin at a "power on" line; run 3 begins where time goes back to 0 with no
    // such line. As the expected output shows, 0x38 written to reg 0x07 counts as lit and 0x18 as
    // out.
    std::string log =
        "t=0.000 power on\n"                                            // run 1: no LED
        "t=0.000 reg=0x0a write 0x00\n"
        "t=0.000 power on\n"                                            // run 2
        "t=0.000 reg=0x0a write 0x00\n"
        "t=0.000 reg=0x07 write 0x18\n";
    // Lit at the even seconds 0 to 6 and out at each following odd second: four blinks.
    for (int i = 0; i < 4; i++) {
        log += "t=" + std::to_string(2 * i) + ".000 reg=0x07 write 0x38\n";
        log += "t=" + std::to_string(2 * i + 1) + ".000 reg=0x07 write 0x18\n";
    }
    // Writing "out" while the LED is already out starts a new attempt, so counting restarts,
    // giving "then 1 time".
    log += "t=30.000 reg=0x07 write 0x18\n"                               // second attempt
           "t=30.000 reg=0x07 write 0x38\nt=31.000 reg=0x07 write 0x18\n"
           "t=0.000 reg=0x0a write 0x00\n"                                // run 3, an older log: no mark
           "t=0.000 reg=0x07 write 0x18\nt=0.000 reg=0x07 write 0x38\n";
    ASSERT_TRUE(board_write_file(root, "/sim/cpld.log", std::vector<uint8_t>(log.begin(), log.end())));
    RunResult r = run_simboard({"log", root, "--led"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Run 3 ends on a lit write, hence "left lit".
    EXPECT_EQ(r.out,
              "run 1: LED not written\n"
              "run 2: LED blinked 4 times, then 1 time\n"
              "run 3: LED blinked 1 time; left lit\n");
    // The status shows the LED summary of the last run only.
    RunResult status = run_simboard({"status", root});
    EXPECT_NE(status.out.find("LED          LED blinked 1 time; left lit\n"), std::string::npos) << status.out;
}

}  // namespace
