// The key store at start-up, with the simulated boot manager as its own
// process: key files created on /user under a set serial number, the
// built-in keys and their warnings under a blank one, a key file the store
// refuses, and a power cut while a key file is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "security/keystore.h"
#include "sim/board_layout.h"
#include "sim/sim_powercut.h"
#include "tests/install/install_test_util.h"
#include "tests/scenario/rescue_fixture.h"
#include "tests/support/pty_session.h"
#include "tests/support/temp_board.h"
#include "tools/image_build.h"

namespace {

using Bytes = std::vector<uint8_t>;

class KeysScenario : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    void TearDown() override { pty_close(pty); }

    void make_board(const BoardOptions& options = BoardOptions{}) {
        root = dir.file("board");
        std::string error;
        ASSERT_TRUE(board_create(root, options, &error)) << error;
    }
    // Runs the boot manager to its end (nothing to boot: the rescue menu,
    // whose Exit ends in a reboot) and returns its exit status; the console
    // text is in pty.output.
    int run() {
        pty_close(pty);
        pty = PtySession{};
        const char* binary = getenv("BOOTMGR_BINARY");
        EXPECT_NE(binary, nullptr);
        if (binary == nullptr ||
            !pty_spawn(pty, {binary}, {"BOOTMGR_SIM_ROOT=" + root, "BOOTMGR_SIM_TIME_SCALE=0.001"})) {
            return -1;
        }
        if (pty_expect(pty, "\nOption? : ", 30000)) {
            pty_type_keys(pty, "e");
        }
        return pty_wait(pty, 30000);
    }
    std::string key_text(const std::string& path, const char* serial) {
        Bytes file = board_read_file(root, path);
        size_t length = 0;
        ByteBuffer plain =
            imgsign_decrypt(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(serial), KEY_SERIAL_SIZE),
                            file, &length);
        return plain ? std::string(reinterpret_cast<const char*>(plain.get()), length) : std::string();
    }

    TempDir dir;
    std::string root;
    PtySession pty;
};

const std::string kBlank = "WARNING: Serial # not set on this unit. Built in keys must be used\r\n";
const std::string kNoKeys = "WARNING - problem with security keys. No keys found";

TEST_F(KeysScenario, SetSerialCreatesBothKeyFilesOnUser) {
    make_board();
    ASSERT_EQ(run(), 0) << pty.output;
    EXPECT_EQ(pty.output.find("WARNING"), std::string::npos) << pty.output;
    EXPECT_EQ(pty.output.find("ERROR"), std::string::npos) << pty.output;
    EXPECT_EQ(board_read_file(root, PRODUCTION_KEY_PATH).size(), 464u);
    EXPECT_EQ(board_read_file(root, DEVELOPMENT_KEY_PATH).size(), 464u);
    EXPECT_EQ(key_text(PRODUCTION_KEY_PATH, "Q9D000000123"), std::string(BUILTIN_PRODUCTION_KEY));
    EXPECT_EQ(key_text(DEVELOPMENT_KEY_PATH, "Q9D000000123"), std::string(BUILTIN_DEVELOPMENT_KEY));
    // The next start uses the files as they are.
    Bytes before = board_read_file(root, PRODUCTION_KEY_PATH);
    ASSERT_EQ(run(), 0) << pty.output;
    EXPECT_EQ(board_read_file(root, PRODUCTION_KEY_PATH), before);
}

TEST_F(KeysScenario, BlankSerialWarnsTwiceAndCreatesNothing) {
    BoardOptions options;
    options.serial.fill(0);
    make_board(options);
    ASSERT_EQ(run(), 0) << pty.output;
    size_t first = pty.output.find(kBlank);
    ASSERT_NE(first, std::string::npos) << pty.output;
    size_t second = pty.output.find(kBlank, first + kBlank.size());
    EXPECT_EQ(second, first + kBlank.size()) << pty.output;
    EXPECT_EQ(pty.output.find(kBlank, second + kBlank.size()), std::string::npos) << pty.output;
    EXPECT_EQ(pty.output.find(kNoKeys), std::string::npos) << pty.output;
    EXPECT_TRUE(board_read_file(root, PRODUCTION_KEY_PATH).empty());
    EXPECT_TRUE(board_read_file(root, DEVELOPMENT_KEY_PATH).empty());
}

TEST_F(KeysScenario, ARefusedKeyFileIsReportedAndTheBootCarriesOn) {
    make_board();
    ASSERT_TRUE(board_write_file(root, PRODUCTION_KEY_PATH, Bytes(501, 0x33)));
    ASSERT_EQ(run(), 0) << pty.output;
    EXPECT_NE(pty.output.find("ERROR loading key as length too long 501 > 500\r\n" + kNoKeys + "\r\n"),
              std::string::npos)
        << pty.output;
    EXPECT_NE(pty.output.find("Booting image '1'"), std::string::npos) << pty.output;
    // The development key is not loaded (nor created) after that.
    EXPECT_TRUE(board_read_file(root, DEVELOPMENT_KEY_PATH).empty());
    EXPECT_EQ(board_read_file(root, PRODUCTION_KEY_PATH), Bytes(501, 0x33));
}

TEST_F(KeysScenario, APowerCutWhileAKeyFileIsWrittenLeavesNoKeyFile) {
    make_board();
    ASSERT_TRUE(board_set_config(root, "powercut.write", "1"));
    EXPECT_EQ(run(), SIM_POWERCUT_EXIT_STATUS) << pty.output;
    EXPECT_NE(pty.output.find("simulated board: power cut at write 1: write of 464 bytes to "
                              "/user/production_key.pub.pem.tmp, 232 landed"),
              std::string::npos)
        << pty.output;
    EXPECT_TRUE(board_read_file(root, PRODUCTION_KEY_PATH).empty());
    // Power back: the next start creates the file whole.
    ASSERT_TRUE(board_set_config(root, "powercut.write", "0"));
    ASSERT_EQ(run(), 0) << pty.output;
    EXPECT_EQ(pty.output.find("WARNING"), std::string::npos) << pty.output;
    EXPECT_EQ(key_text(PRODUCTION_KEY_PATH, "Q9D000000123"), std::string(BUILTIN_PRODUCTION_KEY));
    EXPECT_EQ(board_read_file(root, DEVELOPMENT_KEY_PATH).size(), 464u);
}

}  // namespace

namespace {

// The operator's tools: simboard sets or blanks the serial number, imgtool
// shows what a key file decrypts to under a serial number.
TEST_F(KeysScenario, SerialNumberAndKeyFilesThroughTheTools) {
    make_board();
    const char* simboard = getenv("SIMBOARD_BINARY");
    ASSERT_NE(simboard, nullptr);
    RunResult r = run_program({simboard, "serial", root, "--blank"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_program({simboard, "serial", root});
    EXPECT_EQ(r.out, "(blank)\n");
    ASSERT_EQ(run(), 0) << pty.output;
    EXPECT_NE(pty.output.find(kBlank + kBlank), std::string::npos) << pty.output;

    ASSERT_EQ(run_program({simboard, "serial", root, "Q9D000000777"}).status, 0);
    EXPECT_EQ(run_program({simboard, "serial", root}).out, "Q9D000000777\n");
    ASSERT_EQ(run(), 0) << pty.output;
    const std::string file = root + PRODUCTION_KEY_PATH;
    r = run_imgtool({"keyfile", file, "--serial", "Q9D000000777"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("decrypts to 451 bytes of key text:\n" + std::string(BUILTIN_PRODUCTION_KEY) +
                         "an RSA public key with a 2048-bit modulus\n"),
              std::string::npos)
        << r.out;
    // Under another unit's serial number the file is no key.
    r = run_imgtool({"keyfile", file, "--serial", "Q9D000000123"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a public key the boot manager can use"), std::string::npos) << r.err;
    // A key file made for this unit on the host loads as the key.
    const std::string made = dir.file("made.pem"), pem = dir.file("development.pub.pem");
    ASSERT_TRUE(write_file_bytes(pem, Bytes(BUILTIN_DEVELOPMENT_KEY, BUILTIN_DEVELOPMENT_KEY + BUILTIN_KEY_LENGTH)));
    r = run_imgtool({"keyfile", made, "--serial-hex", "513944303030303030373737", "--create", pem});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file_bytes(made), board_read_file(root, DEVELOPMENT_KEY_PATH));
}

}  // namespace

namespace {

// A start-up whose EEPROM answers only 11 of the serial number's 12 bytes,
// with a production-signed replacement for slot 1 on the USB stick: the
// built-in keys check it and no key file is made. The next start-up, with
// the EEPROM whole again, makes the key files under the real serial number
// and still takes production-signed images.
class KeysUsbScenario : public RescueScenario {
protected:
    std::vector<uint8_t> app(const std::string& banner, const std::string& id) {
        SampleOsOptions os;
        os.banner = banner;
        return build_image(dir, {{"application", image_sample_os_payload(os), "hdr=3,id=" + id + ",sign={prod}"}});
    }
    std::string key_text(const std::string& path) {
        Bytes file = board_read_file(root, path);
        size_t length = 0;
        ByteBuffer plain = imgsign_decrypt(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("Q9D000000123"), KEY_SERIAL_SIZE), file,
            &length);
        return plain ? std::string(reinterpret_cast<const char*>(plain.get()), length) : std::string();
    }
};

TEST_F(KeysUsbScenario, FailedSerialReadMakesNoKeyFileAndSignedImagesInstallThenAndAfter) {
    make_board({});
    ASSERT_TRUE(board_eeprom_write(root, 0x13B, {0xD5}));
    ASSERT_TRUE(board_usb_ready(root, "0"));
    ASSERT_TRUE(board_set_slot(root, 1, app("old one", "1.0.0.1")));
    ASSERT_TRUE(board_usb_put(root, "KTB5830_replace1_OS.img", app("new one", "1.0.0.2")));
    ASSERT_TRUE(board_set_config(root, "i2c.short_read", "11"));
    std::string out;
    ASSERT_EQ(run_with_input("", &out), 0) << out;
    EXPECT_NE(out.find("I2C error - device 0xa0 @ 156, 12 bytes : 5\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    EXPECT_NE(out.find(" Image signature verified. "), std::string::npos) << out;
    EXPECT_NE(out.find("Image1 has been successfully replaced\n"), std::string::npos) << out;
    EXPECT_NE(out.find("new one"), std::string::npos) << out;
    struct stat st {};
    EXPECT_NE(lstat((root + PRODUCTION_KEY_PATH).c_str(), &st), 0);
    EXPECT_NE(lstat((root + DEVELOPMENT_KEY_PATH).c_str(), &st), 0);

    ASSERT_TRUE(board_set_config(root, "i2c.short_read", "64"));
    ASSERT_TRUE(board_usb_put(root, "KTB5830_replace1_OS.img", app("newer one", "1.0.0.3")));
    ASSERT_EQ(run_with_input("", &out), 0) << out;
    EXPECT_EQ(out.find("I2C error"), std::string::npos) << out;
    EXPECT_NE(out.find("Image1 has been successfully replaced\n"), std::string::npos) << out;
    EXPECT_NE(out.find("newer one"), std::string::npos) << out;
    EXPECT_EQ(key_text(PRODUCTION_KEY_PATH), std::string(BUILTIN_PRODUCTION_KEY));
    EXPECT_EQ(key_text(DEVELOPMENT_KEY_PATH), std::string(BUILTIN_DEVELOPMENT_KEY));
}

}  // namespace
