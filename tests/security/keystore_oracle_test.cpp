// Key files and the key-store cipher checked against OpenSSL's AES-128-CBC.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "security/keystore.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"

namespace {

using Bytes = std::vector<uint8_t>;

// OpenSSL AES-128-CBC, zero IV, no padding, key = serial + 4 zero bytes.
Bytes openssl_cbc(const Bytes& serial12, const Bytes& data, bool encrypt) {
    // The 16-byte AES key is the 12 serial bytes followed by four zero bytes from the initializer.
    // serial12 must hold at least 12 bytes.
    uint8_t key[16] = {0};
    memcpy(key, serial12.data(), 12);
    uint8_t iv[16] = {0};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // With padding off, the output is as long as the input. The extra block is only slack for
    // OpenSSL's output calls.
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    // With padding disabled, the final step fails unless the data is a whole number of 16-byte
    // blocks, so callers pass zero_padded data. The && chain stops at the first call that fails.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    // Freed before the result is checked, so the context is released on failure as well.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        ADD_FAILURE() << "OpenSSL refused the data";
        return {};
    }
    out.resize(static_cast<size_t>(n + m));
    return out;
}

Bytes zero_padded(Bytes data) {
    // Rounds up to the next multiple of 16 with zero bytes: 0 stays 0, 16 stays 16, and 17 becomes
    // 32.
    data.resize((data.size() + 15) / 16 * 16, 0);
    return data;
}

const Bytes kBoardSerial{'Q', '9', 'D', '0', '0', '0', '0', '0', '0', '1', '2', '3'};

TEST(KeyStoreOracle, KeyFilesAreTheBuiltInKeysEncryptedUnderTheSerialNumber) {
    TempBoard board;
    ASSERT_TRUE(board.ok()) << board.error();
    CRYPTO_init();
    unit_open_devices();
    std::string out;
    // load_system_keys creates the key files on the board, and the loop reads them back. The
    // captured console output is not checked here.
    EXPECT_EQ(unit_capture_stdout(&out, [] { return load_system_keys(); }), 1);
    unit_close_devices();
    struct {
        const char* path;
        const char* key;
    } keys[] = {{PRODUCTION_KEY_PATH, BUILTIN_PRODUCTION_KEY}, {DEVELOPMENT_KEY_PATH, BUILTIN_DEVELOPMENT_KEY}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.path);
        // BUILTIN_KEY_SIZE counts the terminating NUL, so the file holds the text and its NUL
        // before the zero padding.
        Bytes text(k.key, k.key + BUILTIN_KEY_SIZE);  // with its NUL
        Bytes file = board.read(k.path);
        EXPECT_EQ(file, openssl_cbc(kBoardSerial, zero_padded(text), true));
        Bytes plain = openssl_cbc(kBoardSerial, file, false);
        // Decryption returns the whole padded buffer, so everything after the key text (its NUL
        // and the padding) must be zero.
        ASSERT_EQ(plain.size(), 464u);
        EXPECT_EQ(std::string(plain.begin(), plain.begin() + BUILTIN_KEY_LENGTH), std::string(k.key));
        EXPECT_EQ(Bytes(plain.begin() + BUILTIN_KEY_LENGTH, plain.end()), Bytes(464 - BUILTIN_KEY_LENGTH, 0));
    }
}

TEST(KeyStoreOracle, AFileFromAnotherSerialLoadsAsTheTextBeforeItsFirstZeroByte) {
    TempBoard board;
    ASSERT_TRUE(board.ok()) << board.error();
    CRYPTO_init();
    unit_open_devices();
    std::mt19937 random(7);
    // A fixed seed gives the same 20 foreign serial numbers on every run.
    for (int round = 0; round < 20; round++) {
        Bytes other(12);
        for (uint8_t& b : other) {
            b = static_cast<uint8_t>(random());
        }
        Bytes text(BUILTIN_PRODUCTION_KEY, BUILTIN_PRODUCTION_KEY + BUILTIN_KEY_SIZE);
        Bytes file = openssl_cbc(other, zero_padded(text), true);
        ASSERT_TRUE(board_write_file(board.root(), PRODUCTION_KEY_PATH, file));
        // Decrypting under the board's serial, as load_key does, gives unrelated bytes. The
        // expected key is what comes before the first zero byte, or the whole buffer if there is
        // none.
        Bytes seen = openssl_cbc(kBoardSerial, file, false);
        size_t before_nul = 0;
        while (before_nul < seen.size() && seen[before_nul] != 0) {
            before_nul++;
        }
        KeyRecord record{};
        std::string out;
        EXPECT_EQ(unit_capture_stdout(&out, [&] { return load_key(&record, PRODUCTION_KEY_PATH); }), 1);
        // A wrong serial prints nothing: load_key reports success with the garbled text.
        EXPECT_EQ(out, "");
        EXPECT_EQ(Bytes(record.text, record.text + record.length), Bytes(seen.begin(), seen.begin() + before_nul));
    }
    unit_close_devices();
}

TEST(KeyStoreOracle, CipherMatchesOpenSslForEveryLength) {
    CRYPTO_init();
    std::mt19937 random(11);
    // Lengths 0 to 100 cover empty input, exact block multiples such as 16 and 32, and every size
    // of partial last block.
    for (size_t length = 0; length <= 100; length++) {
        SCOPED_TRACE(length);
        Bytes serial(12), data(length);
        for (uint8_t& b : serial) b = static_cast<uint8_t>(random());
        // Values 1 to 255 keep zero bytes out of the data, so only the padding is zero. The round
        // trip can then be compared with data byte for byte.
        for (uint8_t& b : data) b = static_cast<uint8_t>(random() % 255 + 1);  // no NUL inside
        size_t out_length = 0;
        ByteBuffer cipher = imgsign_encrypt(serial, data, &out_length);
        ASSERT_TRUE(cipher);
        Bytes expected = openssl_cbc(serial, zero_padded(data), true);
        EXPECT_EQ(Bytes(cipher.get(), cipher.get() + out_length), expected);
        // This decrypts OpenSSL's ciphertext rather than imgsign_encrypt's, so each direction is
        // checked against OpenSSL on its own.
        ByteBuffer plain = imgsign_decrypt(serial, expected, &out_length);
        ASSERT_TRUE(plain);
        EXPECT_EQ(Bytes(plain.get(), plain.get() + out_length), data);
    }
}

}  // namespace
