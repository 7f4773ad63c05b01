// RSA signature verification against keys and signatures made by OpenSSL,
// and against hand-made blocks signed with OpenSSL's raw private operation.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "crypto/vlong.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

const std::string kSha256Oid = "608648016503040201";
const std::string kSha1Oid = "2b0e03021a";

int32_t verify(const Bytes& digest, const Bytes& signature, const std::string& key_text) {
    return IMGSIGN_verifySignature(digest.data(), static_cast<uint32_t>(digest.size()), signature.data(),
                                   static_cast<uint32_t>(signature.size()),
                                   reinterpret_cast<const uint8_t*>(key_text.data()),
                                   static_cast<uint32_t>(key_text.size()));
}

int32_t verify(const Bytes& digest, const Bytes& signature, const Bytes& key_der) {
    return verify(digest, signature, std::string(key_der.begin(), key_der.end()));
}

// Base64 body of a PEM text, armour lines removed.
std::string pem_body(const std::string& pem) {
    std::string body;
    size_t at = 0;
    while (at < pem.size()) {
        size_t end = pem.find('\n', at);
        if (end == std::string::npos) end = pem.size();
        std::string line = pem.substr(at, end - at);
        if (line.rfind("-----", 0) != 0) body += line + "\n";
        at = end + 1;
    }
    return body;
}

// DER DigestInfo: SEQUENCE { SEQUENCE { OID, parameters }, OCTET STRING }.
Bytes digest_info(const std::string& oid_hex, const std::string& parameters_hex, const Bytes& digest) {
    Bytes oid = from_hex(oid_hex), params = from_hex(parameters_hex);
    Bytes alg = {0x06, static_cast<uint8_t>(oid.size())};
    alg.insert(alg.end(), oid.begin(), oid.end());
    alg.insert(alg.end(), params.begin(), params.end());
    Bytes body = {0x30, static_cast<uint8_t>(alg.size())};
    body.insert(body.end(), alg.begin(), alg.end());
    body.push_back(0x04);
    body.push_back(static_cast<uint8_t>(digest.size()));
    body.insert(body.end(), digest.begin(), digest.end());
    Bytes info = {0x30, static_cast<uint8_t>(body.size())};
    info.insert(info.end(), body.begin(), body.end());
    return info;
}

// 0x00 0x01, 0xFF filling up to the separator, 0x00, payload: k bytes.
Bytes pkcs1_block(size_t k, const Bytes& payload) {
    Bytes em = {0x00, 0x01};
    em.insert(em.end(), k - 3 - payload.size(), 0xFF);
    em.push_back(0x00);
    em.insert(em.end(), payload.begin(), payload.end());
    return em;
}

class RsaVerify : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        crypto_ready();
        key_ = rsa_generate(2048).release();
        other_ = rsa_generate(2048).release();
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(key_);
        EVP_PKEY_free(other_);
    }
    static EVP_PKEY* key_;
    static EVP_PKEY* other_;
};
EVP_PKEY* RsaVerify::key_ = nullptr;
EVP_PKEY* RsaVerify::other_ = nullptr;

class RsaKeySizes : public ::testing::TestWithParam<int> {};

TEST_P(RsaKeySizes, OpenSslSignaturesVerify) {
    crypto_ready();
    Pkey key = rsa_generate(GetParam());
    Bytes message = random_bytes(100000, static_cast<uint32_t>(GetParam()));
    Bytes signature = rsa_sign_sha256(key.get(), message);
    ASSERT_EQ(signature.size(), static_cast<size_t>(GetParam() / 8));
    uint8_t digest[32];
    uint32_t digest_length = 0;
    ASSERT_EQ(IMGSIGN_computeSHA256(message.data(), message.size(), digest, &digest_length), 0);
    Bytes d(digest, digest + digest_length);
    const std::string pem = rsa_public_pem(key.get());
    EXPECT_EQ(verify(d, signature, pem), 0);
    d[5] ^= 0x40;
    EXPECT_EQ(verify(d, signature, pem), ERR_SIGNATURE_MISMATCH);
    d[5] ^= 0x40;
    signature[signature.size() / 2] ^= 1;
    EXPECT_NE(verify(d, signature, pem), 0);
}

INSTANTIATE_TEST_SUITE_P(Bits, RsaKeySizes, ::testing::Values(1024, 2048, 3072, 4096));

TEST_F(RsaVerify, EveryKeyFormVerifiesAndConvertsToOpenSslNumbers) {
    Bytes message = bytes_of("component payload");
    Bytes signature = rsa_sign_sha256(key_, message);
    Bytes digest = sha256_openssl(message);
    const std::string pem = rsa_public_pem(key_);
    EXPECT_EQ(verify(digest, signature, pem), 0);
    EXPECT_EQ(verify(digest, signature, pem_body(pem)), 0) << "Base64 without armour";
    EXPECT_EQ(verify(digest, signature, rsa_public_spki_der(key_)), 0) << "SubjectPublicKeyInfo DER";
    EXPECT_EQ(verify(digest, signature, rsa_public_pkcs1_der(key_)), 0) << "RSAPublicKey DER";

    AsymmetricKey key{0, nullptr};
    ASSERT_EQ(CA_MGMT_convertPublicKey(reinterpret_cast<const uint8_t*>(pem.data()),
                                       static_cast<uint32_t>(pem.size()), &key),
              0);
    ASSERT_NE(key.rsa, nullptr);
    EXPECT_EQ(key.type, KEY_TYPE_RSA);
    EXPECT_EQ(key.rsa->private_key, 0);
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n);
    Bytes expect_n(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, expect_n.data());
    BN_free(n);
    uint32_t length = 0;
    ASSERT_EQ(VLONG_byteStringFromVlong(key.rsa->n, nullptr, &length), 0);
    ASSERT_EQ(length, 256u);
    Bytes got(length);
    ASSERT_EQ(VLONG_byteStringFromVlong(key.rsa->n, got.data(), &length), 0);
    EXPECT_EQ(got, expect_n);
    Bytes e(6);
    length = 6;
    ASSERT_EQ(VLONG_byteStringFromVlong(key.rsa->e, e.data(), &length), 0);
    EXPECT_EQ(to_hex(e), "000000010001");
    KEY_release(&key);
    EXPECT_EQ(key.rsa, nullptr);
}

TEST_F(RsaVerify, WrongDigestOtherKeyShortSignatureAndBadKeysFail) {
    Bytes message = bytes_of("component payload");
    Bytes signature = rsa_sign_sha256(key_, message);
    Bytes digest = sha256_openssl(message);
    const std::string pem = rsa_public_pem(key_);

    EXPECT_EQ(verify(sha256_openssl(bytes_of("other payload")), signature, pem), ERR_SIGNATURE_MISMATCH);
    EXPECT_EQ(verify(Bytes(digest.begin(), digest.begin() + 20), signature, pem), ERR_SIGNATURE_MISMATCH);
    EXPECT_NE(verify(digest, signature, rsa_public_pem(other_)), 0);
    EXPECT_EQ(verify(digest, Bytes(signature.begin(), signature.end() - 1), pem), ERR_BAD_LENGTH);
    EXPECT_EQ(verify(digest, Bytes(signature.begin(), signature.begin() + 1), pem), ERR_BAD_LENGTH);
    EXPECT_LT(verify(digest, signature, std::string()), 0) << "empty key";
    EXPECT_LT(verify(digest, signature, std::string("-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n")), 0);
    std::string damaged = pem;
    damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
    EXPECT_NE(verify(digest, signature, damaged), 0);

    EXPECT_EQ(IMGSIGN_verifySignature(nullptr, 32, signature.data(), 256, reinterpret_cast<const uint8_t*>("x"), 1),
              ERR_NULL_POINTER);
    EXPECT_EQ(IMGSIGN_verifySignature(digest.data(), 32, nullptr, 256, reinterpret_cast<const uint8_t*>("x"), 1),
              ERR_NULL_POINTER);
    EXPECT_EQ(IMGSIGN_verifySignature(digest.data(), 32, signature.data(), 256, nullptr, 0), ERR_NULL_POINTER);

    AsymmetricKey empty{0, nullptr};
    EXPECT_LT(CA_MGMT_convertPublicKey(reinterpret_cast<const uint8_t*>(""), 0, &empty), 0);
    EXPECT_EQ(empty.rsa, nullptr);
    EXPECT_EQ(CA_MGMT_convertPublicKey(nullptr, 10, &empty), ERR_NULL_POINTER);
}

// Blocks made by hand and put through the private key: only the one
// standard encoding of a SHA-256 DigestInfo verifies.
TEST_F(RsaVerify, HandMadeBlocks) {
    const size_t k = rsa_size(key_);
    const Bytes digest = sha256_openssl(bytes_of("payload"));
    const Bytes sha1 = Bytes(digest.begin(), digest.begin() + 20);
    const Bytes good = digest_info(kSha256Oid, "0500", digest);
    auto with_padding = [&](size_t ff_count, const Bytes& payload) {
        Bytes em = {0x00, 0x01};
        em.insert(em.end(), ff_count, 0xFF);
        em.push_back(0x00);
        em.insert(em.end(), payload.begin(), payload.end());
        em.insert(em.end(), k - em.size(), 0x5A);  // never reached as payload
        return em;
    };
    Bytes long_form = good;
    long_form[1] = 0x81;
    long_form.insert(long_form.begin() + 2, static_cast<uint8_t>(good[1]));
    Bytes trailing = good;
    trailing.push_back(0x00);
    Bytes inner_trailing = digest_info(kSha256Oid, "0500", digest);
    inner_trailing[1]++;  // outer sequence grows by the extra byte
    inner_trailing.push_back(0x00);
    Bytes bad_separator = pkcs1_block(k, good);
    bad_separator[5] = 0xFE;
    Bytes type2 = pkcs1_block(k, good);
    type2[1] = 0x02;
    Bytes lead = pkcs1_block(k, good);
    lead[0] = 0x01;
    Bytes no_separator(k, 0xFF);
    no_separator[0] = 0x00;
    no_separator[1] = 0x01;

    struct Case {
        const char* name;
        Bytes block;
        int32_t status;
    };
    const Case cases[] = {
        {"standard SHA-256 DigestInfo", pkcs1_block(k, good), 0},
        {"SHA-1 DigestInfo with 20 bytes", pkcs1_block(k, digest_info(kSha1Oid, "0500", sha1)),
         ERR_SIGNATURE_MISMATCH},
        {"other arc of the SHA-2 family, empty digest",
         pkcs1_block(k, digest_info("608648016503040209", "0500", Bytes())), ERR_SIGNATURE_MISMATCH},
        {"unknown algorithm", pkcs1_block(k, digest_info("2a0304", "0500", digest)), ERR_DER_BAD_OID},
        {"digest one byte short",
         pkcs1_block(k, digest_info(kSha256Oid, "0500", Bytes(digest.begin(), digest.end() - 1))), ERR_BAD_LENGTH},
        {"parameters absent", pkcs1_block(k, digest_info(kSha256Oid, "", digest)), ERR_DER_BAD_STRUCTURE},
        {"parameters not NULL", pkcs1_block(k, digest_info(kSha256Oid, "0401aa", digest)), ERR_DER_BAD_STRUCTURE},
        {"NULL with contents", pkcs1_block(k, digest_info(kSha256Oid, "0501aa", digest)), ERR_DER_BAD_STRUCTURE},
        {"bytes after the NULL", pkcs1_block(k, digest_info(kSha256Oid, "05000000", digest)),
         ERR_DER_BAD_STRUCTURE},
        {"long-form length where short fits", pkcs1_block(k, long_form), ERR_DER_BAD_STRUCTURE},
        {"byte after the DigestInfo", pkcs1_block(k, trailing), ERR_DER_BAD_STRUCTURE},
        {"byte after the digest inside the DigestInfo", pkcs1_block(k, inner_trailing), ERR_BAD_LENGTH},
        {"seven 0xFF bytes", with_padding(7, good), ERR_RSA_BAD_PADDING},
        {"other byte in the padding", bad_separator, ERR_RSA_BAD_PADDING},
        {"block type 2", type2, ERR_RSA_BAD_PADDING},
        {"leading byte not zero", lead, ERR_RSA_BAD_PADDING},
        {"no separator", no_separator, ERR_DER_BAD_STRUCTURE},
    };
    const std::string pem = rsa_public_pem(key_);
    for (const Case& c : cases) {
        ASSERT_EQ(c.block.size(), k) << c.name;
        Bytes signature = rsa_private_raw(key_, c.block);
        EXPECT_EQ(verify(digest, signature, pem), c.status) << c.name;
    }
    AsymmetricKey key{0, nullptr};
    ASSERT_EQ(CA_MGMT_convertPublicKey(reinterpret_cast<const uint8_t*>(pem.data()),
                                       static_cast<uint32_t>(pem.size()), &key),
              0);
    // Exactly eight 0xFF bytes are enough padding.
    Bytes out(k);
    uint32_t payload = 0;
    Bytes eight = rsa_private_raw(key_, with_padding(8, good));
    ASSERT_EQ(RSA_publicDecrypt(key.rsa, eight.data(), static_cast<uint32_t>(k), out.data(), static_cast<uint32_t>(k),
                                &payload),
              0);
    EXPECT_EQ(payload, k - 11);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(good.size())), good);
    // Representatives not below the modulus are refused.
    Bytes n(k);
    uint32_t length = static_cast<uint32_t>(k);
    ASSERT_EQ(VLONG_byteStringFromVlong(key.rsa->n, n.data(), &length), 0);
    EXPECT_EQ(RSA_publicDecrypt(key.rsa, n.data(), static_cast<uint32_t>(k), out.data(), static_cast<uint32_t>(k),
                                &payload),
              ERR_RSA_BAD_PADDING);
    Bytes ones(k, 0xFF);
    EXPECT_EQ(RSA_publicDecrypt(key.rsa, ones.data(), static_cast<uint32_t>(k), out.data(), static_cast<uint32_t>(k),
                                &payload),
              ERR_RSA_BAD_PADDING);
    KEY_release(&key);
}

TEST_F(RsaVerify, ExtractDigestReportsAlgorithmAndLength) {
    const size_t k = rsa_size(key_);
    const Bytes sha1 = random_bytes(20, 5);
    Bytes signature = rsa_private_raw(key_, pkcs1_block(k, digest_info(kSha1Oid, "0500", sha1)));
    const std::string pem = rsa_public_pem(key_);
    AsymmetricKey key{0, nullptr};
    ASSERT_EQ(CA_MGMT_convertPublicKey(reinterpret_cast<const uint8_t*>(pem.data()),
                                       static_cast<uint32_t>(pem.size()), &key),
              0);
    uint8_t out[64];
    memset(out, 0xEE, sizeof out);
    uint32_t length = 0;
    int32_t id = 0;
    ASSERT_EQ(RSA_extractDigest(key.rsa, signature.data(), static_cast<uint32_t>(k), out, &length, &id), 0);
    EXPECT_EQ(id, DIGEST_SHA1);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(Bytes(out, out + 20), sha1);
    EXPECT_EQ(Bytes(out + 20, out + 64), Bytes(44, 0));
    EXPECT_EQ(RSA_extractDigest(key.rsa, signature.data(), 255, out, &length, &id), ERR_BAD_LENGTH);
    EXPECT_EQ(RSA_extractDigest(nullptr, signature.data(), 256, out, &length, &id), ERR_NULL_POINTER);

    uint32_t payload = 0;
    Bytes block(k);
    EXPECT_EQ(RSA_publicDecrypt(nullptr, signature.data(), 256, block.data(), 256, &payload), ERR_RSA_NO_KEY);
    EXPECT_EQ(RSA_publicDecrypt(key.rsa, nullptr, 256, block.data(), 256, &payload), ERR_NULL_POINTER);
    EXPECT_EQ(RSA_publicDecrypt(key.rsa, signature.data(), 256, block.data(), 255, &payload), ERR_BUFFER_TOO_SMALL);
    ASSERT_EQ(RSA_publicDecrypt(key.rsa, signature.data(), 256, block.data(), 256, &payload), 0);
    EXPECT_EQ(payload, 35u);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 35), digest_info(kSha1Oid, "0500", sha1));

    // Exponent over 32 bits, modulus over 512 bytes.
    vlong* saved = key.rsa->e;
    Bytes big_e = from_hex("0100000001");
    ASSERT_EQ(VLONG_fromByteString(big_e.data(), 5, &key.rsa->e), 0);
    EXPECT_EQ(RSA_publicDecrypt(key.rsa, signature.data(), 256, block.data(), 256, &payload), ERR_RSA_BAD_EXPONENT);
    VLONG_freeVlong(&key.rsa->e);
    key.rsa->e = nullptr;
    EXPECT_EQ(RSA_publicDecrypt(key.rsa, signature.data(), 256, block.data(), 256, &payload), ERR_RSA_BAD_EXPONENT);
    key.rsa->e = saved;
    vlong* saved_n = key.rsa->n;
    Bytes big_n(513, 0xFF);
    ASSERT_EQ(VLONG_fromByteString(big_n.data(), 513, &key.rsa->n), 0);
    EXPECT_EQ(RSA_publicDecrypt(key.rsa, big_n.data(), 513, big_n.data(), 513, &payload), ERR_RSA_BAD_MODULUS);
    VLONG_freeVlong(&key.rsa->n);
    key.rsa->n = saved_n;
    KEY_release(&key);
}

// --- A signature forged without the private key ---

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_from(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

Bn bn_cube(const BIGNUM* x, BN_CTX* ctx) {
    Bn sq(BN_new()), cube(BN_new());
    BN_sqr(sq.get(), x, ctx);
    BN_mul(cube.get(), sq.get(), x, ctx);
    return cube;
}

// Largest s with s^3 <= target.
Bn integer_cube_root(const BIGNUM* target, BN_CTX* ctx) {
    Bn lo(BN_new()), hi(BN_new()), mid(BN_new());
    BN_zero(lo.get());
    BN_one(hi.get());
    BN_lshift(hi.get(), hi.get(), BN_num_bits(target) / 3 + 2);
    while (BN_cmp(lo.get(), hi.get()) < 0) {
        BN_add(mid.get(), lo.get(), hi.get());
        BN_add_word(mid.get(), 1);
        BN_rshift1(mid.get(), mid.get());
        if (BN_cmp(bn_cube(mid.get(), ctx).get(), target) <= 0) {
            BN_copy(lo.get(), mid.get());
        } else {
            BN_sub(hi.get(), mid.get(), BN_value_one());
        }
    }
    return lo;
}

// x with x^3 = target mod 2^bits, for odd target.
Bn cube_root_mod_power_of_two(const BIGNUM* target, int bits, BN_CTX* ctx) {
    Bn x(BN_new());
    BN_one(x.get());
    for (int i = 1; i < bits; i++) {
        Bn c = bn_cube(x.get(), ctx);
        if (BN_is_bit_set(c.get(), i) != BN_is_bit_set(target, i)) {
            BN_set_bit(x.get(), i);
        }
    }
    return x;
}

// With exponent 3, a block whose DigestInfo hides free bytes in the
// algorithm parameters can be forged by taking cube roots: the high end of
// the block fixes the padding and the start of the DigestInfo, the low end
// the digest, and the bytes between fall where they may.
TEST(RsaForgery, GarbageInDigestInfoParametersIsRefused) {
    crypto_ready();
    Pkey key = rsa_generate(2048, 3);
    const size_t k = 256;
    Bytes message, digest;
    for (int i = 0;; i++) {
        message = bytes_of("replacement kernel " + std::to_string(i));
        digest = sha256_openssl(message);
        if (digest[31] & 1) break;  // an odd suffix has a cube root modulo 2^n
    }
    // 00 01 FF x8 00 | 30 81 F2 | 30 81 CD 06 09 <SHA-256> <194 free bytes> | 04 20 <digest>
    Bytes prefix = from_hex("0001ffffffffffffffff00" "3081f2" "3081cd0609" + kSha256Oid);
    Bytes suffix = from_hex("0420");
    suffix.insert(suffix.end(), digest.begin(), digest.end());
    const int low_bits = static_cast<int>(8 * suffix.size());
    const int free_bits = static_cast<int>(8 * (k - prefix.size()));
    ASSERT_EQ(prefix.size() + 194 + suffix.size(), k);

    BN_CTX* ctx = BN_CTX_new();
    Bn high = bn_from(prefix);
    BN_lshift(high.get(), high.get(), free_bits);
    BN_set_bit(high.get(), free_bits - 1);  // aim at the middle of the free range
    Bn s = integer_cube_root(high.get(), ctx);
    BN_rshift(s.get(), s.get(), low_bits);
    BN_lshift(s.get(), s.get(), low_bits);
    Bn low = cube_root_mod_power_of_two(bn_from(suffix).get(), low_bits, ctx);
    BN_add(s.get(), s.get(), low.get());

    Bytes forged(k);
    ASSERT_EQ(BN_bn2binpad(s.get(), forged.data(), static_cast<int>(k)), static_cast<int>(k));
    Bytes cube(k);
    ASSERT_EQ(BN_bn2binpad(bn_cube(s.get(), ctx).get(), cube.data(), static_cast<int>(k)), static_cast<int>(k));
    BN_CTX_free(ctx);
    // The forgery is real: its cube (below n, so the public operation gives
    // it back) is a well-padded block with the digest at its end.
    ASSERT_EQ(Bytes(cube.begin(), cube.begin() + static_cast<long>(prefix.size())), prefix);
    ASSERT_EQ(Bytes(cube.end() - static_cast<long>(suffix.size()), cube.end()), suffix);

    const std::string pem = rsa_public_pem(key.get());
    AsymmetricKey pub{0, nullptr};
    ASSERT_EQ(CA_MGMT_convertPublicKey(reinterpret_cast<const uint8_t*>(pem.data()),
                                       static_cast<uint32_t>(pem.size()), &pub),
              0);
    Bytes block(k);
    uint32_t payload = 0;
    ASSERT_EQ(RSA_publicDecrypt(pub.rsa, forged.data(), k, block.data(), k, &payload), 0);
    EXPECT_EQ(payload, k - 11);
    KEY_release(&pub);

    EXPECT_EQ(verify(digest, forged, pem), ERR_DER_BAD_STRUCTURE);
    // The same key still accepts its owner's genuine signature.
    EXPECT_EQ(verify(digest, rsa_sign_sha256(key.get(), message), pem), 0);
}

}  // namespace
