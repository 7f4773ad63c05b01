// SHA-256, the digest switch, AES and toolkit initialisation, on fixed
// vectors. The comparisons with OpenSSL are in openssl_oracle_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_board.h"
#include "board/platform.h"
#include "crypto/aes.h"
#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

// The million-byte case runs the compression over many blocks, and the empty case checks padding
// with no message bytes at all.
TEST(Sha256, FipsExamples) {
    EXPECT_EQ(sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(Bytes(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(sha256_hex(Bytes()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Chunk sizes of 63, 64 and 65 sit on and beside the 64-byte block, and the small and odd sizes
// make updates end at many offsets within a partly filled block.
TEST(Sha256, IncrementalEqualsOneShotAtAnyChunking) {
    Bytes data = random_bytes(1000, 2);
    // Digest of these bytes by OpenSSL.
    const std::string expect = "93d6e99f2219da464bfd9cc010a0bfda678a9ea858867ba572ab7c13ac0512d8";
    EXPECT_EQ(sha256_hex(data), expect);
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{55}, size_t{63}, size_t{64}, size_t{65}, size_t{200}}) {
        SHA256Ctx ctx;
        ASSERT_EQ(SHA256_init(&ctx), 0);
        // The last chunk is clipped by std::min: with chunk 64 over 1000 bytes it holds 1000 - 960
        // = 40 bytes.
        for (size_t at = 0; at < data.size(); at += chunk) {
            ASSERT_EQ(SHA256_update(&ctx, data.data() + at, std::min(chunk, data.size() - at)), 0);
        }
        uint8_t out[32];
        ASSERT_EQ(SHA256_final(&ctx, out), 0);
        EXPECT_EQ(to_hex(out, 32), expect) << "chunk " << chunk;
    }
}

TEST(Digest, ComputeSha256ZeroesTheRestAndRefusesOtherIds) {
    Bytes abc = bytes_of("abc");
    uint8_t out[64];
    // Filling with 0xAA first proves the 32 bytes past the digest are written as zeros, not left
    // untouched.
    memset(out, 0xAA, sizeof out);
    uint32_t length = 0;
    ASSERT_EQ(DIGEST_compute(abc.data(), abc.size(), out, &length, DIGEST_SHA256), 0);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(to_hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Bytes(out + 32, out + 64), Bytes(32, 0));

    // An unknown id such as 7 and the named DIGEST_SHA1 id are both refused with
    // ERR_UNKNOWN_DIGEST.
    EXPECT_EQ(DIGEST_compute(abc.data(), abc.size(), out, &length, 7), ERR_UNKNOWN_DIGEST);
    EXPECT_EQ(DIGEST_compute(abc.data(), abc.size(), out, &length, DIGEST_SHA1), ERR_UNKNOWN_DIGEST);
    // A null input is refused even with length 0, as are a null output and a null length pointer.
    EXPECT_EQ(DIGEST_compute(nullptr, 0, out, &length, DIGEST_SHA256), ERR_NULL_POINTER);
    EXPECT_EQ(DIGEST_compute(abc.data(), 3, nullptr, &length, DIGEST_SHA256), ERR_NULL_POINTER);
    EXPECT_EQ(DIGEST_compute(abc.data(), 3, out, nullptr, DIGEST_SHA256), ERR_NULL_POINTER);
}

TEST(Digest, ImgsignComputeSha256) {
    Bytes payload = random_bytes(777, 3);
    uint8_t out[32];
    // length starts at 99 so the check shows the call writes it.
    uint32_t length = 99;
    ASSERT_EQ(IMGSIGN_computeSHA256(payload.data(), payload.size(), out, &length), 0);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(to_hex(out, 32), "75117aa57a6969aacb321b2cd12eb9d3198667b578807defcbd88cca41b72133");  // by OpenSSL
    EXPECT_EQ(IMGSIGN_computeSHA256(nullptr, 0, out, &length), ERR_NULL_POINTER);
    EXPECT_EQ(IMGSIGN_computeSHA256(payload.data(), 1, out, nullptr), ERR_NULL_POINTER);
}

// The digest of a payload read in pieces: the same as the one-shot entry
// point at any split, zero-length pieces and an empty payload included; a
// failed update is what finish returns, and a finished stream takes no
// more.
TEST(Digest, ImgsignStreamEqualsComputeSha256) {
    Bytes payload = random_bytes(777, 3);
    const std::string expect = "75117aa57a6969aacb321b2cd12eb9d3198667b578807defcbd88cca41b72133";  // by OpenSSL
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{100}, size_t{777}}) {
        IMGSIGN_SHA256Stream stream;
        ASSERT_EQ(IMGSIGN_beginSHA256(&stream), 0);
        for (size_t at = 0; at < payload.size(); at += piece) {
            // A zero-length update before each piece must be accepted and change nothing.
            ASSERT_EQ(IMGSIGN_updateSHA256(&stream, payload.data() + at, 0), 0);
            ASSERT_EQ(IMGSIGN_updateSHA256(&stream, payload.data() + at, std::min(piece, payload.size() - at)), 0);
        }
        uint8_t out[32];
        uint32_t length = 99;
        ASSERT_EQ(IMGSIGN_finishSHA256(&stream, out, &length), 0);
        EXPECT_EQ(length, 32u);
        EXPECT_EQ(to_hex(out, 32), expect) << "piece " << piece;
        // After finish, both a further update and a second finish return nonzero, so each stream
        // yields one digest.
        EXPECT_NE(IMGSIGN_updateSHA256(&stream, payload.data(), 1), 0);
        EXPECT_NE(IMGSIGN_finishSHA256(&stream, out, &length), 0);
    }
    IMGSIGN_SHA256Stream empty;
    uint8_t out[32];
    uint32_t length = 0;
    ASSERT_EQ(IMGSIGN_beginSHA256(&empty), 0);
    ASSERT_EQ(IMGSIGN_finishSHA256(&empty, out, &length), 0);
    EXPECT_EQ(to_hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    IMGSIGN_SHA256Stream failed;
    ASSERT_EQ(IMGSIGN_beginSHA256(&failed), 0);
    // A null pointer with a nonzero length is refused, and the stream keeps that error: the next
    // valid update and the finish return the same ERR_NULL_POINTER, and finish sets length to 0.
    EXPECT_EQ(IMGSIGN_updateSHA256(&failed, nullptr, 5), ERR_NULL_POINTER);
    EXPECT_EQ(IMGSIGN_updateSHA256(&failed, payload.data(), 5), ERR_NULL_POINTER);
    length = 99;
    EXPECT_EQ(IMGSIGN_finishSHA256(&failed, out, &length), ERR_NULL_POINTER);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(IMGSIGN_beginSHA256(nullptr), ERR_NULL_POINTER);
}

// --- AES ---

const Bytes kCbcKey = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kCbcIv = from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kCbcPlain = from_hex(
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
const Bytes kCbcCipher = from_hex(
    "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7");

TEST(Aes, Fips197ExampleBlocksInEcb) {
    struct Case {
        int bits;
        const char* cipher;
    };
    const Case cases[] = {{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                          {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                          {256, "8ea2b7ca516745bfeafc49904b496089"}};
    // Key bytes run 00, 01, ... 1f, and each case is expected to use the first c.bits / 8 of them.
    Bytes key(32);
    for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i);
    const Bytes plain = from_hex("00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        AESCtx enc{}, dec{};
        ASSERT_EQ(AES_initKey(&enc, c.bits, key.data(), 1, AES_MODE_ECB), 0);
        ASSERT_EQ(AES_initKey(&dec, c.bits, key.data(), 0, AES_MODE_ECB), 0);
        // rounds follows bits / 32 + 6, giving 10, 12 and 14 for 128, 192 and 256-bit keys.
        EXPECT_EQ(enc.rounds, c.bits / 32 + 6);
        // The encryption schedule is kept in the second area in both directions.
        EXPECT_EQ(memcmp(enc.enc_round_keys, dec.enc_round_keys, sizeof enc.enc_round_keys), 0);
        Bytes block = plain;
        int32_t bits = 0;
        // The length is given in bits, 128 for one block, and the count processed comes back
        // through the last pointer; ECB takes no IV, hence nullptr, and input and output share one
        // buffer.
        ASSERT_EQ(AES_encryptBlocks(&enc, nullptr, block.data(), 128, block.data(), &bits), 0);
        EXPECT_EQ(bits, 128);
        EXPECT_EQ(to_hex(block), c.cipher) << c.bits;
        ASSERT_EQ(AES_decryptBlocks(&dec, nullptr, block.data(), 128, block.data(), &bits), 0);
        EXPECT_EQ(block, plain) << c.bits;
    }
}

TEST(Aes, CbcVectorsEncryptAndDecrypt) {
    auto enc = make_aes(kCbcKey, true);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->mode, AES_MODE_CBC);
    Bytes data = kCbcPlain, iv = kCbcIv;
    ASSERT_GE(DoAES(enc.get(), data.data(), 64, 1, iv.data()), 0);
    EXPECT_EQ(data, kCbcCipher);
    // After encryption iv holds the last ciphertext block, so a following call continues the same
    // chain.
    EXPECT_EQ(iv, Bytes(kCbcCipher.end() - 16, kCbcCipher.end()));

    auto dec = make_aes(kCbcKey, false);
    ASSERT_NE(dec, nullptr);
    iv = kCbcIv;
    ASSERT_GE(DoAES(dec.get(), data.data(), 64, 0, iv.data()), 0);
    EXPECT_EQ(data, kCbcPlain);
    // On decryption, too, iv ends as the last ciphertext block, which has to be kept before the
    // in-place decryption overwrites it.
    EXPECT_EQ(iv, Bytes(kCbcCipher.end() - 16, kCbcCipher.end()));
}

TEST(Aes, CallsContinueOneCbcStreamInPlaceAndUnaligned) {
    for (bool encrypt : {true, false}) {
        auto ctx = make_aes(kCbcKey, encrypt);
        const Bytes& in = encrypt ? kCbcPlain : kCbcCipher;
        const Bytes& expect = encrypt ? kCbcCipher : kCbcPlain;
        // Pieces of 16, 32 and 16 bytes at an odd address.
        Bytes buffer(1 + in.size());
        // The one-byte offset puts the data at an odd address, so DoAES must handle blocks that
        // are not aligned.
        memcpy(buffer.data() + 1, in.data(), in.size());
        Bytes iv = kCbcIv;
        uint8_t* at = buffer.data() + 1;
        // Each call leaves the chaining value in iv, so pieces of 16, 32 and 16 bytes must match
        // one 64-byte call.
        ASSERT_GE(DoAES(ctx.get(), at, 16, encrypt, iv.data()), 0);
        ASSERT_GE(DoAES(ctx.get(), at + 16, 32, encrypt, iv.data()), 0);
        ASSERT_GE(DoAES(ctx.get(), at + 48, 16, encrypt, iv.data()), 0);
        EXPECT_EQ(Bytes(at, at + 64), expect) << (encrypt ? "encrypt" : "decrypt");
    }
}

TEST(Aes, RefusesBadLengthsDirectionsModesAndKeys) {
    auto enc = make_aes(kCbcKey, true);
    auto dec = make_aes(kCbcKey, false);
    Bytes data = kCbcPlain, iv = kCbcIv;

    // A length that is not a multiple of 16 is refused before data or iv changes; a length of 0
    // succeeds and also changes nothing.
    EXPECT_EQ(DoAES(enc.get(), data.data(), 15, 1, iv.data()), ERR_AES_BAD_LENGTH);
    EXPECT_EQ(data, kCbcPlain);
    EXPECT_EQ(iv, kCbcIv);
    EXPECT_GE(DoAES(enc.get(), data.data(), 0, 1, iv.data()), 0);
    EXPECT_EQ(data, kCbcPlain);
    EXPECT_EQ(iv, kCbcIv);

    // A context is used only in its own direction.
    EXPECT_EQ(DoAES(dec.get(), data.data(), 16, 1, iv.data()), ERR_AES_BAD_DIRECTION);
    EXPECT_EQ(DoAES(enc.get(), data.data(), 16, 0, iv.data()), ERR_AES_BAD_DIRECTION);
    EXPECT_EQ(data, kCbcPlain);

    int32_t bits = -1;
    // The mode is overwritten after init: encrypting with mode 3 gives ERR_AES_BAD_MODE, while
    // decrypting with mode 7 gives ERR_AES_BAD_DIRECTION.
    enc->mode = 3;
    EXPECT_EQ(AES_encryptBlocks(enc.get(), iv.data(), data.data(), 128, data.data(), &bits), ERR_AES_BAD_MODE);
    dec->mode = 7;
    EXPECT_EQ(AES_decryptBlocks(dec.get(), iv.data(), data.data(), 128, data.data(), &bits), ERR_AES_BAD_DIRECTION);

    AESCtx ctx{};
    // 96 bits is not an AES key size; CreateAESCtx takes its length in bytes, so 12 there is
    // refused in the same way.
    EXPECT_EQ(AES_initKey(&ctx, 96, kCbcKey.data(), 1, AES_MODE_CBC), ERR_AES_BAD_KEY_LENGTH);
    EXPECT_EQ(AES_initKey(nullptr, 128, kCbcKey.data(), 1, AES_MODE_CBC), ERR_NULL_POINTER);
    EXPECT_EQ(CreateAESCtx(kCbcKey.data(), 12, 1), nullptr);
    EXPECT_EQ(CreateAESCtx(nullptr, 16, 1), nullptr);
    EXPECT_EQ(DoAES(nullptr, data.data(), 16, 1, iv.data()), ERR_NULL_POINTER);
}

TEST(Aes, ReleaseClearsThePointer) {
    AESCtx* ctx = CreateAESCtx(kCbcKey.data(), 16, 1);
    ASSERT_NE(ctx, nullptr);
    // ReleaseAESCtx takes the pointer's address and sets it to null, so a second release and a
    // null argument both return 0.
    EXPECT_EQ(ReleaseAESCtx(&ctx), 0);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(ReleaseAESCtx(&ctx), 0);
    EXPECT_EQ(ReleaseAESCtx(nullptr), 0);
}

// --- Initialisation ---
// Each case runs in a fresh process, since only the first call works.
// Natively the death tests start the test program again ("threadsafe").
// Under qemu-user a PowerPC program cannot start itself (the host has no
// handler for PowerPC programs), so the cross build forks ("fast"): as fresh
// as long as this process has not initialised the toolkit, which holds when
// CTest runs every test in a process of its own.

bool toolkit_initialised() {
    // Decoding "TWFu" is the probe: any result other than ERR_BASE64_UNINITIALIZED counts as the
    // table having been built.
    uint8_t* out = nullptr;
    uint32_t n = 0;
    int32_t status = BASE64_decode(reinterpret_cast<const uint8_t*>("TWFu"), 4, &out, &n);
    free(out);
    return status != ERR_BASE64_UNINITIALIZED;
}

class CryptoInit : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef CRYPTO_TEST_FORK_DEATH_TESTS
        GTEST_FLAG_SET(death_test_style, "fast");
        // A forked child inherits this process's state, so if the toolkit is already initialised
        // here the children could never make a first call, and the test stops instead.
        ASSERT_FALSE(toolkit_initialised())
            << "the toolkit is already initialised in this process; run this test on its own";
#else
        GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    }
};

// Base64Table only gives the same fixture a separate suite name.
class Base64Table : public CryptoInit {};

// Exit code: 10 + the first call's result class, checked with Base64 after.
int init_on_board(const char* urandom_contents) {
    TempBoard board;  // sets BOOTMGR_SIM_ROOT and calls platform_init()
    if (!board.ok()) return 90;
    // The simulated /dev/urandom is removed first; with null contents it stays missing, otherwise
    // it holds the given text.
    std::string urandom = board.host_path("/dev/urandom");
    unlink(urandom.c_str());
    if (urandom_contents != nullptr) {
        FILE* f = fopen(urandom.c_str(), "wb");
        fputs(urandom_contents, f);
        fclose(f);
    }
    int32_t first = CRYPTO_init();
    int32_t second = CRYPTO_init();
    uint8_t* out = nullptr;
    uint32_t n = 0;
    bool base64_ok = BASE64_decode(reinterpret_cast<const uint8_t*>("TWFu"), 4, &out, &n) == 0 && n == 3;
    free(out);
    // Exit codes from 90 up mark a board that failed to set up, a second call that did not return
    // 0, or Base64 not decoding "TWFu" to 3 bytes; 0, 1 and 2 stand for a first result of 1,
    // ERR_RANDOM_OPEN and ERR_RANDOM_SHORT_READ.
    if (second != 0 || !base64_ok) return 91;
    switch (first) {
    case 1: return 0;
    case ERR_RANDOM_OPEN: return 1;
    case ERR_RANDOM_SHORT_READ: return 2;
    default: return 92;
    }
}

TEST_F(CryptoInit, FirstCallWorksLaterCallsDoNothing) {
    // These 32 characters serve as the random source, and the first call is expected to return 1.
    EXPECT_EXIT(exit(init_on_board("0123456789abcdef0123456789abcdef")), ::testing::ExitedWithCode(0), "");
}

TEST_F(CryptoInit, RandomSourceFailuresLeaveBase64Working) {
    EXPECT_EXIT(exit(init_on_board(nullptr)), ::testing::ExitedWithCode(1), "");
    // With no file the open fails and five bytes give a short read; in both cases Base64 must
    // still decode afterwards.
    EXPECT_EXIT(exit(init_on_board("short")), ::testing::ExitedWithCode(2), "");
}

TEST_F(Base64Table, UninitialisedToolkitRefusesToDecode) {
    // In the child nothing has called CRYPTO_init, so the probe must report the table as missing.
    EXPECT_EXIT(exit(toolkit_initialised() ? 1 : 0), ::testing::ExitedWithCode(0), "");
}

}  // namespace
