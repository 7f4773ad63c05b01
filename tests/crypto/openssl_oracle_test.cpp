// The crypto toolkit against OpenSSL on many random inputs and on keys made
// at run time. Built only where OpenSSL is (not in cross builds); the fixed
// vectors in the other files run everywhere.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "crypto/vlong.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

Bytes sha256_openssl(const Bytes& data) {
    Bytes d(32);
    SHA256(data.data(), data.size(), d.data());
    return d;
}

TEST(Sha256, MatchesOpenSslForEveryShortLengthAndSomeLargeOnes) {
    Bytes data = random_bytes(4096, 1);
    for (size_t n = 0; n <= 300; n++) {
        Bytes part(data.begin(), data.begin() + static_cast<long>(n));
        ASSERT_EQ(sha256_hex(part), to_hex(sha256_openssl(part))) << "length " << n;
    }
    for (size_t n : {size_t{4095}, size_t{65536 + 55}, size_t{3 * 1048576 + 7}}) {
        Bytes big = random_bytes(n, static_cast<uint32_t>(n));
        ASSERT_EQ(sha256_hex(big), to_hex(sha256_openssl(big))) << "length " << n;
    }
}

TEST(Aes, AllKeySizesMatchOpenSslCbc) {
    const EVP_CIPHER* ciphers[] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
    for (int i = 0; i < 3; i++) {
        Bytes key = random_bytes(16 + 8 * static_cast<size_t>(i), 10 + i);
        Bytes iv = random_bytes(16, 20 + i);
        Bytes plain = random_bytes(160, 30 + i);
        Bytes expect(plain.size() + 16);
        int n1 = 0, n2 = 0;
        EVP_CIPHER_CTX* ossl = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ossl, ciphers[i], nullptr, key.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(ossl, 0);
        EVP_EncryptUpdate(ossl, expect.data(), &n1, plain.data(), static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(ossl, expect.data() + n1, &n2);
        EVP_CIPHER_CTX_free(ossl);
        expect.resize(static_cast<size_t>(n1 + n2));

        auto enc = make_aes(key, true);
        auto dec = make_aes(key, false);
        ASSERT_NE(enc, nullptr);
        ASSERT_NE(dec, nullptr);
        Bytes data = plain, chain = iv;
        ASSERT_GE(DoAES(enc.get(), data.data(), static_cast<int32_t>(data.size()), 1, chain.data()), 0);
        EXPECT_EQ(data, expect) << key.size();
        chain = iv;
        ASSERT_GE(DoAES(dec.get(), data.data(), static_cast<int32_t>(data.size()), 0, chain.data()), 0);
        EXPECT_EQ(data, plain) << key.size();
    }
}

// --- Big integers ---

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bytes bytes_of_bn(const BIGNUM* b) {
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

TEST(Vlong, ModExpMatchesOpenSsl) {
    std::mt19937 gen(99);
    BN_CTX* ctx = BN_CTX_new();
    const size_t modulus_bytes_list[] = {1, 3, 4, 5, 8, 9, 16, 33, 64, 128, 255, 256, 384, 512};
    for (size_t mb : modulus_bytes_list) {
        for (int variant = 0; variant < 4; variant++) {
            Bytes m = random_bytes(mb, gen());
            m[0] |= static_cast<uint8_t>(variant == 3 ? 0x01 : 0x80);  // variant 3: short top word
            if (variant == 0) m[mb - 1] |= 1;                            // odd
            if (variant == 1) m[mb - 1] &= 0xFE;                         // even
            if (mb == 1 && m[0] < 2) m[0] = 3;
            Bytes b = random_bytes(mb + (variant == 2 ? 7 : 0), gen());  // may exceed the modulus
            Bytes e = random_bytes(1 + gen() % 4, gen());
            if (variant == 3) e = from_hex("010001");
            Bn bm(BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr));
            Bn bb(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
            Bn be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
            Bn br(BN_new());
            ASSERT_EQ(BN_mod_exp(br.get(), bb.get(), be.get(), bm.get(), ctx), 1);

            Vlong vm = vlong_of(m), vb = vlong_of(b), ve = vlong_of(e);
            vlong* r = nullptr;
            ASSERT_EQ(VLONG_modExp(vb.get(), ve.get(), vm.get(), &r), 0);
            Vlong vr(r);
            EXPECT_EQ(to_hex(bytes_of_vlong(vr.get())), to_hex(bytes_of_bn(br.get())))
                << "modulus bytes " << mb << " variant " << variant;
        }
    }
    BN_CTX_free(ctx);
}

// --- RSA with keys made now ---

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey rsa_generate(int bits) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) <= 0 ||
        EVP_PKEY_keygen(ctx, &key) <= 0) {
        throw std::runtime_error("RSA key generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

std::string rsa_public_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

Bytes rsa_sign_sha256(EVP_PKEY* key, const Bytes& message) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t n = 0;
    if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) <= 0 ||
        EVP_DigestSign(md, nullptr, &n, message.data(), message.size()) <= 0) {
        throw std::runtime_error("sign failed");
    }
    Bytes sig(n);
    EVP_DigestSign(md, sig.data(), &n, message.data(), message.size());
    sig.resize(n);
    EVP_MD_CTX_free(md);
    return sig;
}

class RsaKeySizes : public ::testing::TestWithParam<int> {};

TEST_P(RsaKeySizes, OpenSslSignaturesVerify) {
    Pkey key = rsa_generate(GetParam());
    Bytes message = random_bytes(100000, static_cast<uint32_t>(GetParam()));
    Bytes signature = rsa_sign_sha256(key.get(), message);
    ASSERT_EQ(signature.size(), static_cast<size_t>(GetParam() / 8));
    uint8_t digest[32];
    uint32_t digest_length = 0;
    ASSERT_EQ(IMGSIGN_computeSHA256(message.data(), message.size(), digest, &digest_length), 0);
    Bytes d(digest, digest + digest_length);
    const std::string pem = rsa_public_pem(key.get());
    EXPECT_EQ(verify_signature(d, signature, pem), 0);
    d[5] ^= 0x40;
    EXPECT_EQ(verify_signature(d, signature, pem), ERR_SIGNATURE_MISMATCH);
    d[5] ^= 0x40;
    signature[signature.size() / 2] ^= 1;
    EXPECT_NE(verify_signature(d, signature, pem), 0);
}

INSTANTIATE_TEST_SUITE_P(Bits, RsaKeySizes, ::testing::Values(1024, 2048, 3072, 4096),
                         ::testing::PrintToStringParamName());

}  // namespace
