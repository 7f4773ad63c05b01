// imgtool's command line as a user meets it: help and version on standard
// output, usage errors that name the wrong argument, option-like words never
// taken for files, reasons in messages, the computed CRC beside a bad one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_board.h"
#include "tools/image_build.h"

namespace {

// Copies each character of s into one byte, in order and with no terminator, so a 16-character
// string gives a 16-byte payload.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// rfind with start position 0 can only match at index 0, so this is true exactly when text begins
// with prefix; an empty prefix is always true.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The six commands whose help is checked: the top-level help must name each one, and each must
// answer help with a usage line of its own.
const char* const kCommands[] = {"create", "list", "verify", "keyfile", "sample-os", "sample-gdb"};

// Each of the two help spellings runs the whole check: top-level help first, then help for every
// command.
TEST(ImgtoolCli, HelpForEveryCommandOnStandardOutput) {
    for (const char* help : {"--help", "-h"}) {
        RunResult top = run_imgtool({help});
        EXPECT_EQ(top.status, 0) << help;
        // Help is normal output: it goes to standard output and leaves standard error empty.
        EXPECT_TRUE(top.err.empty()) << top.err;
        for (const char* command : kCommands) {
            // The space after the command word keeps a longer word that merely begins with it from
            // counting as a match.
            EXPECT_NE(top.out.find(std::string("imgtool ") + command + " "), std::string::npos) << command;
        }
        for (const char* command : kCommands) {
            // The same assertions run 24 times (6 commands, 2 argument lists, 2 help spellings),
            // so the trace labels each failure with its command and spelling.
            SCOPED_TRACE(std::string(command) + " " + help);
            // Help wins wherever it stands, before or after other arguments.
            for (const std::vector<std::string>& args :
                 {std::vector<std::string>{command, help}, std::vector<std::string>{command, "x.img", help}}) {
                RunResult r = run_imgtool(args);
                EXPECT_EQ(r.status, 0);
                // The usage line must be the very start of standard output, not text found
                // somewhere inside it.
                EXPECT_TRUE(starts_with(r.out, std::string("usage: imgtool ") + command + " ")) << r.out;
                EXPECT_TRUE(r.err.empty()) << r.err;
            }
        }
    }
    // The version line goes to standard output with status 0, like help.
    RunResult version = run_imgtool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(starts_with(version.out, "imgtool (bootmgr) ")) << version.out;
    // Running with no arguments at all is a usage error: status 2, and nothing is written to
    // standard output.
    RunResult none = run_imgtool({});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.out.empty());
}

// An option-like word is never a file: nothing is read or written under
// such a name, and the error names the word before the usage.
TEST(ImgtoolCli, UsageErrorsNameTheWrongArgument) {
    // A fresh directory: x.img and k.pem are never created, so their contents can be checked after
    // all the cases have run.
    TempDir dir;
    const std::string img = dir.file("x.img");
    const std::string key = dir.file("k.pem");
    // The arguments of one run and the text standard error must begin with.
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // "-k.pem" given as the value of --key, "-out.img" as the output file and a lone "-" are each
    // refused as unknown options rather than being taken as file names.
    const Case cases[] = {
        {{"list", "--jsn", img}, "imgtool list: unknown option '--jsn'"},
        {{"list", img, "extra"}, "imgtool list: unexpected argument 'extra'"},
        {{"list"}, "imgtool list: no IMAGE given"},
        {{"verify", img}, "imgtool verify: no --key PUBLIC.pem given"},
        {{"verify", img, "--key"}, "imgtool verify: --key needs a PUBLIC.pem file"},
        {{"verify", img, "--key", "-k.pem"}, "imgtool verify: unknown option '-k.pem'"},
        {{"create", "-out.img", "type=kernel"}, "imgtool create: unknown option '-out.img'"},
        {{"create", img}, "imgtool create: no COMPONENT given"},
        {{"create", "--pad"}, "imgtool create: --pad needs a number"},
        {{"keyfile", key}, "imgtool keyfile: no --serial TEXT or --serial-hex HEX given"},
        {{"keyfile", key, "--serial"}, "imgtool keyfile: --serial needs a value"},
        {{"sample-os", "--banner", "hello"}, "imgtool sample-os: no OUT file given"},
        {{"sample-os", dir.file("os.tgz"), "--colour", "red"}, "imgtool sample-os: unknown option '--colour'"},
        {{"sample-gdb", "-"}, "imgtool sample-gdb: unknown option '-'"},
        {{"frobnicate"}, "imgtool: unknown command 'frobnicate'"},
    };
    for (const Case& c : cases) {
        // The trace shows the command and its first argument; a one-argument case ends in a bare
        // space.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        RunResult r = run_imgtool(c.args);
        // Every case is a usage error, status 2, which keeps these apart from failures to read or
        // write, which give status 1.
        EXPECT_EQ(r.status, 2);
        // The message must come first on standard error, with the usage text after it.
        EXPECT_TRUE(starts_with(r.err, c.says)) << r.err;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // Empty contents show that no case wrote x.img or the sample-os output file.
    EXPECT_TRUE(read_file_bytes(img).empty());
    EXPECT_TRUE(read_file_bytes(dir.file("os.tgz")).empty());
}

TEST(ImgtoolCli, CannotReadSaysWhy) {
    TempDir dir;
    // A directory given as the image is a read failure (status 1, not a usage error), and the
    // whole of standard error is one line that ends with the system's reason.
    RunResult directory = run_imgtool({"list", dir.path()});
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err, "imgtool: cannot read " + dir.path() + ": Is a directory\n");
    // A missing file gives the same message shape with the reason for a file that does not exist.
    RunResult missing = run_imgtool({"list", dir.file("none.img")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "imgtool: cannot read " + dir.file("none.img") + ": No such file or directory\n");
    // A payload path that is a directory fails in the same way; only part of the text is matched,
    // because create may put more before it.
    RunResult payload = run_imgtool({"create", dir.file("out.img"), "type=kernel,payload=" + dir.path()});
    EXPECT_EQ(payload.status, 1);
    EXPECT_NE(payload.err.find("cannot read " + dir.path() + ": Is a directory"), std::string::npos) << payload.err;
}

// A bad CRC is listed with the CRC its bytes have, so that a changed byte
// and a header from another image can be told apart.
TEST(ImgtoolCli, ListShowsTheComputedCrcBesideABadOne) {
    TempDir dir;
    // An application component with header version 3 and a 16-byte payload.
    std::vector<uint8_t> good =
        image_component(ComponentRecipe{IMAGE_TYPE_APPLICATION, 3, 1, bytes_of("abcdefghijklmnop"), {}, 0, false});
    // Stops the test before at(30) below, which would throw on a component of 30 bytes or fewer.
    ASSERT_FALSE(good.empty());
    std::vector<uint8_t> bad = good;
    bad.at(30) ^= 1;  // a payload byte
    // fixed holds the bad bytes with their CRC made good again, so its first four bytes are the
    // CRC the bad bytes really have, while bad keeps the stored one.
    std::vector<uint8_t> fixed = bad;
    image_update_crc(fixed);
    // The expected line is 37 characters: "0x" and 8 hex digits, " BAD (computed ", "0x" and 8
    // more digits, then ")\n". With its terminator it fits in 64 bytes.
    char expected[64];
    snprintf(expected, sizeof expected, "0x%02x%02x%02x%02x BAD (computed 0x%02x%02x%02x%02x)\n", bad[0], bad[1],
             bad[2], bad[3], fixed[0], fixed[1], fixed[2], fixed[3]);
    ASSERT_TRUE(write_file_bytes(dir.file("bad.img"), bad));
    RunResult r = run_imgtool({"list", dir.file("bad.img")});
    // A bad CRC gives status 1, but the CRC line itself goes to standard output.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    ASSERT_TRUE(write_file_bytes(dir.file("good.img"), good));
    r = run_imgtool({"list", dir.file("good.img")});
    EXPECT_EQ(r.status, 0);
    // A good component's line carries no "computed" part anywhere in the output.
    EXPECT_EQ(r.out.find("computed"), std::string::npos) << r.out;
}

}  // namespace
