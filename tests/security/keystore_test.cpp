// Key store: built-in keys on a unit with a blank serial number, key files
// created under the serial number, files of odd sizes or from another unit,
// and key-file creation that fails or is cut by a power failure.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "crypto/crypto.h"
#include "security/keystore.h"
#include "sim/sim_powercut.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kSerial[] = "Q9D000000123";  // the default board's
const std::span<const uint8_t> kSerialBytes(reinterpret_cast<const uint8_t*>(kSerial), KEY_SERIAL_SIZE);

Bytes hex(const char* text) {
    Bytes b;
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    }
    return b;
}

std::string key_text(const KeyRecord& r) { return std::string(reinterpret_cast<const char*>(r.text), r.length); }
std::string builtin(const char* key) { return std::string(key, BUILTIN_KEY_LENGTH); }

// What a key file decrypts to under the default board's serial number.
std::string decrypted_text(const Bytes& file) {
    size_t length = 0;
    ByteBuffer plain = imgsign_decrypt(kSerialBytes, file, &length);
    return plain ? std::string(reinterpret_cast<const char*>(plain.get()), length) : std::string("(failed)");
}

class KeyStoreTest : public ::testing::Test {
protected:
    explicit KeyStoreTest(const BoardOptions& options = BoardOptions{}) : board(options) {}
    void SetUp() override {
        ASSERT_TRUE(board.ok()) << board.error();
        CRYPTO_init();
        unit_open_devices();
    }
    void TearDown() override { unit_close_devices(); }

    // load_key with its console output.
    int load(KeyRecord* record, const char* path, std::string* out) {
        return unit_capture_stdout(out, [&] { return load_key(record, path); });
    }
    std::vector<std::string> user_files() const {
        std::vector<std::string> names;
        for (const char* name : {"production_key.pub.pem", "development_key.pub.pem", "production_key.pub.pem.tmp",
                                 "development_key.pub.pem.tmp"}) {
            if (board.exists(std::string("/user/") + name)) {
                names.push_back(name);
            }
        }
        return names;
    }

    TempBoard board;
};

BoardOptions blank_serial() {
    BoardOptions options;
    options.serial.fill(0);
    return options;
}

class BlankSerialTest : public KeyStoreTest {
protected:
    BlankSerialTest() : KeyStoreTest(blank_serial()) {}
};

constexpr const char* kBlankWarning = "WARNING: Serial # not set on this unit. Built in keys must be used\n";

TEST_F(BlankSerialTest, BuiltInKeysAreUsedAndNoFileIsReadOrCreated) {
    // A key file left on /user is not even looked at.
    ASSERT_TRUE(board_write_file(board.root(), DEVELOPMENT_KEY_PATH, Bytes(501, 0x55)));
    KeyRecord record{};
    std::string out;
    EXPECT_EQ(load(&record, PRODUCTION_KEY_PATH, &out), 1);
    EXPECT_EQ(out, kBlankWarning);
    EXPECT_EQ(key_text(record), builtin(BUILTIN_PRODUCTION_KEY));
    EXPECT_EQ(load(&record, DEVELOPMENT_KEY_PATH, &out), 1);
    EXPECT_EQ(out, kBlankWarning);
    EXPECT_EQ(key_text(record), builtin(BUILTIN_DEVELOPMENT_KEY));
    EXPECT_EQ(load(&record, "/user/other_key.pub.pem", &out), 0);
    EXPECT_EQ(out, kBlankWarning);

    EXPECT_EQ(unit_capture_stdout(&out, [] { return load_system_keys(); }), 1);
    EXPECT_EQ(out, std::string(kBlankWarning) + kBlankWarning);
    EXPECT_EQ(user_files(), std::vector<std::string>{"development_key.pub.pem"});
    EXPECT_EQ(board.read(DEVELOPMENT_KEY_PATH), Bytes(501, 0x55));
}

TEST_F(KeyStoreTest, FirstLoadCreatesEncryptedFilesOfTheBuiltInKeys) {
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [] { return load_system_keys(); }), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(user_files(), (std::vector<std::string>{"production_key.pub.pem", "development_key.pub.pem"}));
    struct {
        const char* path;
        const char* key;
    } keys[] = {{PRODUCTION_KEY_PATH, BUILTIN_PRODUCTION_KEY}, {DEVELOPMENT_KEY_PATH, BUILTIN_DEVELOPMENT_KEY}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.path);
        Bytes file = board.read(k.path);
        EXPECT_EQ(file.size(), 464u);
        EXPECT_EQ(decrypted_text(file), builtin(k.key));
        KeyRecord record{};
        EXPECT_EQ(load(&record, k.path, &out), 1);
        EXPECT_EQ(out, "");
        EXPECT_EQ(key_text(record), builtin(k.key));
        // Loading again reads the same file again: identical records.
        KeyRecord again{};
        memset(&again, 0xAA, sizeof again);
        EXPECT_EQ(load(&again, k.path, &out), 1);
        EXPECT_EQ(key_text(again), key_text(record));
        EXPECT_EQ(board.read(k.path), file);
    }
}

TEST_F(KeyStoreTest, KeyFilesOfOddSizesAndContents) {
    Bytes not_decryptable(464, 0);
    for (size_t i = 0; i < not_decryptable.size(); i++) {
        not_decryptable[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    struct Case {
        const char* what;
        Bytes file;
        int result;
        const char* output;
        int length;  // -1: not checked here
    } cases[] = {
        {"500 bytes: read, then not a whole number of AES blocks", Bytes(500, 0x11), 1,
         "Input data is not AES size correct", 0},
        {"501 bytes: refused", Bytes(501, 0x11), 0, "ERROR loading key as length too long 501 > 500\n", -1},
        {"0 bytes: an empty key", Bytes(), 1, "", 0},
        {"16 zero bytes under another key: meaningless text", Bytes(16, 0), 1, "", -1},
        {"464 bytes that are no key file", not_decryptable, 1, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(board_write_file(board.root(), PRODUCTION_KEY_PATH, c.file));
        KeyRecord record{};
        record.length = 77;
        std::string out;
        EXPECT_EQ(load(&record, PRODUCTION_KEY_PATH, &out), c.result);
        EXPECT_EQ(out, c.output);
        if (c.length >= 0) {
            EXPECT_EQ(record.length, c.length);
        }
        if (c.result == 1) {
            EXPECT_LE(record.length, c.file.size());
            // Nothing is cached: a second load gives the same record.
            KeyRecord again{};
            EXPECT_EQ(load(&again, PRODUCTION_KEY_PATH, &out), 1);
            EXPECT_EQ(key_text(again), key_text(record));
        }
        // An existing file is used as it is, never replaced.
        EXPECT_EQ(board.read(PRODUCTION_KEY_PATH), c.file);
    }
}

TEST_F(KeyStoreTest, AFileFromAnotherUnitDecryptsToTheTextBeforeItsFirstZeroByte) {
    const char other[] = "Q9D000000999";
    std::span<const uint8_t> other_serial(reinterpret_cast<const uint8_t*>(other), KEY_SERIAL_SIZE);
    std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(BUILTIN_PRODUCTION_KEY), BUILTIN_KEY_SIZE);
    std::string out;
    ASSERT_EQ(unit_capture_stdout(&out, [&] { return write_encrypted_file(key, PRODUCTION_KEY_PATH, other_serial); }),
              1);
    Bytes file = board.read(PRODUCTION_KEY_PATH);
    ASSERT_EQ(file.size(), 464u);
    KeyRecord record{};
    EXPECT_EQ(load(&record, PRODUCTION_KEY_PATH, &out), 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(key_text(record), builtin(BUILTIN_PRODUCTION_KEY));
    EXPECT_EQ(key_text(record), decrypted_text(file));
    EXPECT_EQ(board.read(PRODUCTION_KEY_PATH), file);
}

// The EEPROM answers 11 of the serial number's 12 bytes: its I2C error
// line says why, and the built-in keys stand in for the files. No file is
// made under the preset text (which would decrypt to nothing once the read
// works again), and files made before are not decrypted under it. Once the
// read works, the files are made under the real serial number.
TEST_F(KeyStoreTest, AFailedSerialReadUsesTheBuiltInKeysAndCreatesNoFile) {
    const std::string i2c_error = "I2C error - device 0xa0 @ 156, 12 bytes : 5\n";
    auto serial_read = [&](bool fails) {
        ASSERT_TRUE(board_set_config(board.root(), "i2c.short_read", fails ? "11" : "64"));
        unit_reinit_devices(board);
    };
    serial_read(true);
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [] { return load_system_keys(); }), 1);
    EXPECT_EQ(out, i2c_error + i2c_error);
    EXPECT_TRUE(user_files().empty());
    KeyRecord record{};
    EXPECT_EQ(load(&record, PRODUCTION_KEY_PATH, &out), 1);
    EXPECT_EQ(out, i2c_error);
    EXPECT_EQ(key_text(record), builtin(BUILTIN_PRODUCTION_KEY));
    EXPECT_EQ(load(&record, DEVELOPMENT_KEY_PATH, &out), 1);
    EXPECT_EQ(key_text(record), builtin(BUILTIN_DEVELOPMENT_KEY));
    EXPECT_EQ(load(&record, "/user/other_key.pub.pem", &out), 0);
    EXPECT_EQ(out, i2c_error);
    EXPECT_TRUE(user_files().empty());

    serial_read(false);
    EXPECT_EQ(unit_capture_stdout(&out, [] { return load_system_keys(); }), 1);
    EXPECT_EQ(out, "");
    const Bytes production = board.read(PRODUCTION_KEY_PATH);
    EXPECT_EQ(decrypted_text(production), builtin(BUILTIN_PRODUCTION_KEY));
    EXPECT_EQ(decrypted_text(board.read(DEVELOPMENT_KEY_PATH)), builtin(BUILTIN_DEVELOPMENT_KEY));

    // The read fails again with the files in place: still the keys, and the
    // files stay as they are.
    serial_read(true);
    EXPECT_EQ(load(&record, PRODUCTION_KEY_PATH, &out), 1);
    EXPECT_EQ(out, i2c_error);
    EXPECT_EQ(key_text(record), builtin(BUILTIN_PRODUCTION_KEY));
    EXPECT_EQ(board.read(PRODUCTION_KEY_PATH), production);
}

TEST_F(KeyStoreTest, OnlyTheTwoKeyPathsAreCreated) {
    KeyRecord record{};
    std::string out;
    EXPECT_EQ(load(&record, "/user/other_key.pub.pem", &out), 0);
    EXPECT_EQ(out, "ERROR - unable to find system key\n");
    EXPECT_FALSE(board.exists("/user/other_key.pub.pem"));
    EXPECT_EQ(load(nullptr, PRODUCTION_KEY_PATH, &out), 0);
    EXPECT_TRUE(user_files().empty());
}

TEST_F(KeyStoreTest, AKeyFileThatCannotBeCreatedIsReportedAndStopsTheStartUpLoad) {
    ASSERT_EQ(system(("rm -rf '" + board.host_path("/user") + "'").c_str()), 0);
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [] { return load_system_keys(); }), 0);
    // The development key is not tried once the production key failed.
    EXPECT_EQ(out, "ERROR creating file /user/production_key.pub.pem\nERROR - unable to find system key\n");
}

TEST_F(KeyStoreTest, FailedEncryptionLeavesNoFile) {
    // A length the cipher cannot take: encryption fails before any byte of
    // the data is read.
    const uint8_t data[1] = {0};
    std::span<const uint8_t> too_long(data, size_t{INT32_MAX});
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [&] { return write_encrypted_file(too_long, PRODUCTION_KEY_PATH, kSerialBytes); }),
              0);
    EXPECT_EQ(out, "Encrypt malloc failed!\n");
    EXPECT_TRUE(user_files().empty());
}

TEST_F(KeyStoreTest, ALeftOverTemporaryFileIsReplaced) {
    ASSERT_TRUE(board_write_file(board.root(), "/user/production_key.pub.pem.tmp", Bytes(999, 0x42)));
    KeyRecord record{};
    std::string out;
    EXPECT_EQ(load(&record, PRODUCTION_KEY_PATH, &out), 1);
    EXPECT_EQ(key_text(record), builtin(BUILTIN_PRODUCTION_KEY));
    EXPECT_EQ(board.read(PRODUCTION_KEY_PATH).size(), 464u);
    EXPECT_TRUE(user_files() == std::vector<std::string>{"production_key.pub.pem"});
}

// AES-128-CBC with the zero IV under serial + four zero bytes; the data is
// padded with zero bytes. Vectors made with
// openssl enc -aes-128-cbc -K 51394430303030303031323300000000 -iv 0 -nopad.
TEST(KeyStoreCipher, FixedVectors) {
    CRYPTO_init();
    struct Vector {
        std::string plain;
        const char* cipher;
    } vectors[] = {
        {"abc", "3260efa0c24425822590f872b2a80076"},
        {"0123456789abcdef", "660d5d82cfaf0c1a9bf2bde0ac2d641a"},
        {"The serial number is the key...!!",
         "1f76b62fc4291920c5191f41154ad85b16fb5ed9052f7a9d3b2e63616210ed718f76084d80159afa82eb1313af06f586"},
        {"", ""},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.plain);
        Bytes plain(v.plain.begin(), v.plain.end());
        size_t length = 99;
        ByteBuffer cipher = imgsign_encrypt(kSerialBytes, plain, &length);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(Bytes(cipher.get(), cipher.get() + length), hex(v.cipher));
        ByteBuffer back = imgsign_decrypt(kSerialBytes, hex(v.cipher), &length);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.get()), length), v.plain);
    }
    // Key material past 16 bytes is not used.
    std::string long_key = std::string(kSerial) + std::string(4, '\0') + "ignored";
    size_t length = 0;
    ByteBuffer cipher = imgsign_encrypt(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(long_key.data()), long_key.size()),
        Bytes{'a', 'b', 'c'}, &length);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(Bytes(cipher.get(), cipher.get() + length), hex("3260efa0c24425822590f872b2a80076"));

    std::string out;
    ByteBuffer refused = unit_capture_stdout(&out, [&] { return imgsign_decrypt(kSerialBytes, Bytes(17), &length); });
    EXPECT_FALSE(refused);
    EXPECT_EQ(out, "Input data is not AES size correct");
}

// A power cut at any write of the key file's creation: the next load finds
// no file and creates it, or finds the whole file.
TEST_F(KeyStoreTest, APowerCutDuringCreationLeavesNoFileOrTheWholeFile) {
    const std::string expected = builtin(BUILTIN_PRODUCTION_KEY);
    size_t cuts = 0;
    for (unsigned nth = 1; nth < 10; nth++) {
        bool past_last_write = false;
        // Half of the write lands (the default), none of it, all but one
        // byte, all of it.
        for (const char* land : {"", ":0", ":1", ":463", ":464"}) {
            SCOPED_TRACE("powercut.write=" + std::to_string(nth) + land);
            ASSERT_EQ(system(("rm -f '" + board.host_path("/user") + "'/*.pem*").c_str()), 0);
            ASSERT_TRUE(board_set_config(board.root(), "powercut.write", std::to_string(nth) + land));
            unit_reinit_devices(board);
            fflush(stdout);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                KeyRecord record{};
                int loaded = load_key(&record, PRODUCTION_KEY_PATH);
                _exit(loaded == 1 && key_text(record) == expected ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) != SIM_POWERCUT_EXIT_STATUS) {
                // The creation made fewer writes than nth: no cut.
                EXPECT_EQ(WEXITSTATUS(status), 0);
                past_last_write = true;
                break;
            }
            cuts++;
            // After the power comes back.
            ASSERT_TRUE(board_set_config(board.root(), "powercut.write", "0"));
            unit_reinit_devices(board);
            Bytes file = board.read(PRODUCTION_KEY_PATH);
            if (board.exists(PRODUCTION_KEY_PATH)) {
                EXPECT_EQ(file.size(), 464u);
                EXPECT_EQ(decrypted_text(file), expected);
            }
            KeyRecord record{};
            std::string out;
            EXPECT_EQ(load(&record, PRODUCTION_KEY_PATH, &out), 1);
            EXPECT_EQ(out, "");
            EXPECT_EQ(key_text(record), expected);
            EXPECT_EQ(board.read(PRODUCTION_KEY_PATH).size(), 464u);
        }
        if (past_last_write) {
            break;
        }
    }
    // The write of the file and the rename, each cut in five ways.
    EXPECT_EQ(cuts, 10u);
}

}  // namespace
