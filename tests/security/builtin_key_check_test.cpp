// The configure-time check of the keys built into the boot manager
// (cmake/builtin_keys.cmake): the public PEM files that openssl writes for
// RSA-2048 keys pass; anything else stops the configuration with a message
// saying what is wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_board.h"

namespace {

// Only the first occurrence of from is replaced. If from is absent, the text comes back unchanged,
// so a case built on a wrong pattern would equal the good key.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(BuiltInKeyCheck, TakesRsa2048PublicKeyPemFilesOnly) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::vector<uint8_t> bytes = read_file_bytes(std::string(TEST_KEYS_DIR) + "/production_key.pub.pem");
    const std::string good(bytes.begin(), bytes.end());
    // The script's expected size comes from this key. The messages below follow from it: 450 when
    // one byte is cut, and 460 when each of the nine line ends gains a carriage return.
    ASSERT_EQ(good.size(), 451u);
    std::vector<uint8_t> private_bytes = read_file_bytes(std::string(TEST_KEYS_DIR) + "/production_key.pem");
    std::string crlf;
    for (char c : good) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    // Same length, other faults.
    std::string moved_line_end = good;
    // Index 27 is the first base64 character, after the 26-character BEGIN line and its newline.
    // So 27 + 64 is the newline after the first 64 characters. Swapping it with the character
    // before gives a line of 63 characters while the file stays at 451 bytes.
    std::swap(moved_line_end[27 + 64], moved_line_end[27 + 63]);
    struct {
        const char* what;
        std::string text;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"the test key", good, nullptr},
        {"one character short", good.substr(0, 450), "has 450 bytes, not 451"},
        {"carriage returns", crlf, "has 460 bytes, not 451"},
        {"a private key", std::string(private_bytes.begin(), private_bytes.end()), "is a PRIVATE key"},
        {"another label", replaced(replaced(good, "BEGIN PUBLIC", "BEGIN PUBLIX"), "END PUBLIC", "END PUBLIX"),
         "does not start with the line \"-----BEGIN PUBLIC KEY-----\""},
        {"not rsaEncryption", replaced(good, "MIIBIjANBgkqhkiG9w0BAQEF", "MIIBIjANBgkqhkiG9w0BAQIF"),
         "it is not an RSA-2048 SubjectPublicKeyInfo"},
        {"a line of 63 characters", moved_line_end, "its lines are not as expected"},
        {"a NUL byte", replaced(good, "\n-----END", std::string("\0-----END", 9)), "its lines are not as expected"},
    };
    // Every case overwrites the same key.pem, so no case sees a file left by another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("key.pem");
        ASSERT_TRUE(write_file_bytes(path, std::vector<uint8_t>(c.text.begin(), c.text.end())));
        // Runs the check in CMake script mode on the written file. The exit status, stdout and
        // stderr come back in the RunResult.
        RunResult r = run_program({CMAKE_COMMAND, "-DKEY_FILE=" + path, "-P", BUILTIN_KEYS_SCRIPT});
        if (c.message == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("KEY_FILE: a usable key"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.status, 0);
            // CMake wraps its messages: compare with the line breaks taken out.
            std::string err;
            // Each newline, with the spaces indenting the next line, becomes one space. For
            // example, "is a\n   PRIVATE key" becomes "is a PRIVATE key".
            for (size_t i = 0; i < r.err.size(); i++) {
                if (r.err[i] == '\n') {
                    while (i + 1 < r.err.size() && r.err[i + 1] == ' ') {
                        i++;
                    }
                    err += ' ';
                } else {
                    err += r.err[i];
                }
            }
            EXPECT_NE(err.find(c.message), std::string::npos) << r.err;
        }
    }
    // A path that was never written exercises the message for a missing file.
    RunResult missing = run_program({CMAKE_COMMAND, "-DKEY_FILE=" + dir.file("none.pem"), "-P", BUILTIN_KEYS_SCRIPT});
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.err.find("no key file"), std::string::npos) << missing.err;
}

}  // namespace
