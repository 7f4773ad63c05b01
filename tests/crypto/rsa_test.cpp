// RSA signature verification with fixed material: the committed test keys,
// and keys, signatures and hand-made blocks put through a private key once
// with OpenSSL (data/rsa_vectors.h, written by data/make_rsa_vectors.py).
// Keys made at run time are checked in openssl_oracle_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "crypto/vlong.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/crypto/data/rsa_vectors.h"

namespace {

namespace v = rsa_vectors;

const std::string kSha256Oid = "608648016503040201";
const std::string kSha1Oid = "2b0e03021a";

std::string read_test_key(const char* name) {
    std::string path = std::string(TEST_KEYS_DIR) + "/" + name;
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot read " << path;
        return text;
    }
    char buffer[1024];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
}

// The committed test keys; the signatures in rsa_vectors.h are by the
// development key.
const std::string& development_pem() {
    static const std::string pem = read_test_key("development_key.pub.pem");
    return pem;
}
const std::string& production_pem() {
    static const std::string pem = read_test_key("production_key.pub.pem");
    return pem;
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

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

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

// A key converted by the toolkit, released at the end of the scope.
struct LoadedKey {
    AsymmetricKey key{0, nullptr};
    int32_t status;
    explicit LoadedKey(const std::string& text) {
        crypto_ready();
        status = CA_MGMT_convertPublicKey(reinterpret_cast<const uint8_t*>(text.data()),
                                          static_cast<uint32_t>(text.size()), &key);
    }
    ~LoadedKey() { KEY_release(&key); }
    LoadedKey(const LoadedKey&) = delete;
    LoadedKey& operator=(const LoadedKey&) = delete;
};

TEST(RsaVerify, EveryKeyFormVerifiesAndHoldsTheKeysNumbers) {
    const Bytes digest = bytes_of(v::kComponentDigest);
    const Bytes signature = bytes_of(v::kComponentSignature);
    const std::string& pem = development_pem();
    EXPECT_EQ(verify_signature(digest, signature, pem), 0);
    EXPECT_EQ(verify_signature(digest, signature, pem_body(pem)), 0) << "Base64 without armour";
    EXPECT_EQ(verify_signature(digest, signature, text_of(bytes_of(v::kDevelopmentSpkiDer))), 0)
        << "SubjectPublicKeyInfo DER";
    EXPECT_EQ(verify_signature(digest, signature, text_of(bytes_of(v::kDevelopmentPkcs1Der))), 0)
        << "RSAPublicKey DER";

    LoadedKey loaded(pem);
    ASSERT_EQ(loaded.status, 0);
    ASSERT_NE(loaded.key.rsa, nullptr);
    EXPECT_EQ(loaded.key.type, KEY_TYPE_RSA);
    EXPECT_EQ(loaded.key.rsa->private_key, 0);
    EXPECT_EQ(to_hex(bytes_of_vlong(loaded.key.rsa->n)), to_hex(bytes_of(v::kDevelopmentModulus)));
    Bytes e(6);
    uint32_t length = 6;
    ASSERT_EQ(VLONG_byteStringFromVlong(loaded.key.rsa->e, e.data(), &length), 0);
    EXPECT_EQ(to_hex(e), "000000010001");
    KEY_release(&loaded.key);
    EXPECT_EQ(loaded.key.rsa, nullptr);
}

TEST(RsaVerify, WrongDigestOtherKeyShortSignatureAndBadKeysFail) {
    const Bytes digest = bytes_of(v::kComponentDigest);
    const Bytes signature = bytes_of(v::kComponentSignature);
    const std::string& pem = development_pem();

    for (size_t at : {size_t{0}, size_t{17}, size_t{31}}) {
        Bytes wrong = digest;
        wrong[at] ^= 0x01;
        EXPECT_EQ(verify_signature(wrong, signature, pem), ERR_SIGNATURE_MISMATCH) << "byte " << at;
    }
    EXPECT_EQ(verify_signature(Bytes(digest.begin(), digest.begin() + 20), signature, pem), ERR_SIGNATURE_MISMATCH);
    EXPECT_EQ(verify_signature(digest, signature, production_pem()), ERR_RSA_BAD_PADDING) << "other key";
    EXPECT_EQ(verify_signature(digest, Bytes(signature.begin(), signature.end() - 1), pem), ERR_BAD_LENGTH);
    EXPECT_EQ(verify_signature(digest, Bytes(signature.begin(), signature.begin() + 1), pem), ERR_BAD_LENGTH);
    Bytes flipped = signature;
    flipped[128] ^= 0x01;
    EXPECT_NE(verify_signature(digest, flipped, pem), 0);
    EXPECT_LT(verify_signature(digest, signature, std::string()), 0) << "empty key";
    EXPECT_LT(verify_signature(digest, signature, "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n"), 0);
    std::string damaged = pem;
    damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
    EXPECT_NE(verify_signature(digest, signature, damaged), 0);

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

// One signature per key size; 2048 bits is the development key.
TEST(RsaVerify, FixedSignaturesForEveryKeySize) {
    struct Case {
        int bits;
        std::string key;
        Bytes digest;
        Bytes signature;
    };
    const Case cases[] = {
        {1024, v::kPublicKey1024, bytes_of(v::kImageDigest), bytes_of(v::kImageSignature1024)},
        {2048, development_pem(), bytes_of(v::kComponentDigest), bytes_of(v::kComponentSignature)},
        {3072, v::kPublicKey3072, bytes_of(v::kImageDigest), bytes_of(v::kImageSignature3072)},
        {4096, v::kPublicKey4096, bytes_of(v::kImageDigest), bytes_of(v::kImageSignature4096)},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.signature.size(), static_cast<size_t>(c.bits / 8));
        EXPECT_EQ(verify_signature(c.digest, c.signature, c.key), 0) << c.bits;
        Bytes digest = c.digest;
        digest[5] ^= 0x40;
        EXPECT_EQ(verify_signature(digest, c.signature, c.key), ERR_SIGNATURE_MISMATCH) << c.bits;
        Bytes signature = c.signature;
        signature[signature.size() / 2] ^= 1;
        EXPECT_NE(verify_signature(c.digest, signature, c.key), 0) << c.bits;
        signature.pop_back();
        EXPECT_EQ(verify_signature(c.digest, signature, c.key), ERR_BAD_LENGTH) << c.bits;
    }
}

// Blocks made by hand and put through the development private key: only the
// one standard encoding of a SHA-256 DigestInfo verifies. The blocks are
// described in data/make_rsa_vectors.py; all carry the digest of "payload".
TEST(RsaVerify, HandMadeBlocks) {
    const Bytes digest = bytes_of(v::kPayloadDigest);
    struct Case {
        const char* name;
        Bytes signature;
        int32_t status;
    };
    const Case cases[] = {
        {"standard SHA-256 DigestInfo", bytes_of(v::kBlockStandard), 0},
        {"SHA-1 DigestInfo with 20 bytes", bytes_of(v::kBlockSha1DigestInfo), ERR_SIGNATURE_MISMATCH},
        {"other arc of the SHA-2 family, empty digest", bytes_of(v::kBlockOtherSha2ArcEmptyDigest),
         ERR_SIGNATURE_MISMATCH},
        {"unknown algorithm", bytes_of(v::kBlockUnknownAlgorithm), ERR_DER_BAD_OID},
        {"digest one byte short", bytes_of(v::kBlockDigestOneByteShort), ERR_BAD_LENGTH},
        {"parameters absent", bytes_of(v::kBlockParametersAbsent), ERR_DER_BAD_STRUCTURE},
        {"parameters not NULL", bytes_of(v::kBlockParametersNotNull), ERR_DER_BAD_STRUCTURE},
        {"NULL with contents", bytes_of(v::kBlockNullWithContents), ERR_DER_BAD_STRUCTURE},
        {"bytes after the NULL", bytes_of(v::kBlockBytesAfterNull), ERR_DER_BAD_STRUCTURE},
        {"long-form length where short fits", bytes_of(v::kBlockLongFormLength), ERR_DER_BAD_STRUCTURE},
        {"byte after the DigestInfo", bytes_of(v::kBlockByteAfterDigestInfo), ERR_DER_BAD_STRUCTURE},
        {"byte after the digest inside the DigestInfo", bytes_of(v::kBlockByteAfterDigestInsideDigestInfo),
         ERR_BAD_LENGTH},
        {"seven 0xFF bytes", bytes_of(v::kBlockSevenFf), ERR_RSA_BAD_PADDING},
        {"other byte in the padding", bytes_of(v::kBlockOtherPaddingByte), ERR_RSA_BAD_PADDING},
        {"block type 2", bytes_of(v::kBlockBlockType2), ERR_RSA_BAD_PADDING},
        {"leading byte not zero", bytes_of(v::kBlockLeadingByteNotZero), ERR_RSA_BAD_PADDING},
        {"no separator", bytes_of(v::kBlockNoSeparator), ERR_DER_BAD_STRUCTURE},
    };
    const std::string& pem = development_pem();
    for (const Case& c : cases) {
        EXPECT_EQ(verify_signature(digest, c.signature, pem), c.status) << c.name;
    }

    LoadedKey loaded(pem);
    ASSERT_EQ(loaded.status, 0);
    const RSAKey* key = loaded.key.rsa;
    const uint32_t k = 256;
    // Exactly eight 0xFF bytes are enough padding.
    const Bytes good = digest_info(kSha256Oid, "0500", digest);
    Bytes out(k);
    uint32_t payload = 0;
    const Bytes eight = bytes_of(v::kBlockEightFf);
    ASSERT_EQ(RSA_publicDecrypt(key, eight.data(), k, out.data(), k, &payload), 0);
    EXPECT_EQ(payload, k - 11);
    EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + static_cast<long>(good.size()))), to_hex(good));
    // Representatives not below the modulus are refused.
    const Bytes n = bytes_of(v::kDevelopmentModulus);
    EXPECT_EQ(RSA_publicDecrypt(key, n.data(), k, out.data(), k, &payload), ERR_RSA_BAD_PADDING);
    const Bytes ones(k, 0xFF);
    EXPECT_EQ(RSA_publicDecrypt(key, ones.data(), k, out.data(), k, &payload), ERR_RSA_BAD_PADDING);
}

TEST(RsaVerify, ExtractDigestReportsAlgorithmAndLength) {
    // The SHA-1 block carries the first 20 bytes of the digest of "payload".
    const Bytes sha1(v::kPayloadDigest, v::kPayloadDigest + 20);
    const Bytes signature = bytes_of(v::kBlockSha1DigestInfo);
    LoadedKey loaded(development_pem());
    ASSERT_EQ(loaded.status, 0);
    RSAKey* key = loaded.key.rsa;
    uint8_t out[64];
    memset(out, 0xEE, sizeof out);
    uint32_t length = 0;
    int32_t id = 0;
    ASSERT_EQ(RSA_extractDigest(key, signature.data(), 256, out, &length, &id), 0);
    EXPECT_EQ(id, DIGEST_SHA1);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(Bytes(out, out + 20), sha1);
    EXPECT_EQ(Bytes(out + 20, out + 64), Bytes(44, 0));
    EXPECT_EQ(RSA_extractDigest(key, signature.data(), 255, out, &length, &id), ERR_BAD_LENGTH);
    EXPECT_EQ(RSA_extractDigest(nullptr, signature.data(), 256, out, &length, &id), ERR_NULL_POINTER);

    uint32_t payload = 0;
    Bytes block(256);
    EXPECT_EQ(RSA_publicDecrypt(nullptr, signature.data(), 256, block.data(), 256, &payload), ERR_RSA_NO_KEY);
    EXPECT_EQ(RSA_publicDecrypt(key, nullptr, 256, block.data(), 256, &payload), ERR_NULL_POINTER);
    EXPECT_EQ(RSA_publicDecrypt(key, signature.data(), 256, block.data(), 255, &payload), ERR_BUFFER_TOO_SMALL);
    ASSERT_EQ(RSA_publicDecrypt(key, signature.data(), 256, block.data(), 256, &payload), 0);
    EXPECT_EQ(payload, 35u);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 35), digest_info(kSha1Oid, "0500", sha1));

    // Exponent over 32 bits, modulus over 512 bytes.
    vlong* saved = key->e;
    Bytes big_e = from_hex("0100000001");
    ASSERT_EQ(VLONG_fromByteString(big_e.data(), 5, &key->e), 0);
    EXPECT_EQ(RSA_publicDecrypt(key, signature.data(), 256, block.data(), 256, &payload), ERR_RSA_BAD_EXPONENT);
    VLONG_freeVlong(&key->e);
    key->e = nullptr;
    EXPECT_EQ(RSA_publicDecrypt(key, signature.data(), 256, block.data(), 256, &payload), ERR_RSA_BAD_EXPONENT);
    key->e = saved;
    vlong* saved_n = key->n;
    Bytes big_n(513, 0xFF);
    ASSERT_EQ(VLONG_fromByteString(big_n.data(), 513, &key->n), 0);
    EXPECT_EQ(RSA_publicDecrypt(key, big_n.data(), 513, big_n.data(), 513, &payload), ERR_RSA_BAD_MODULUS);
    VLONG_freeVlong(&key->n);
    key->n = saved_n;
}

// With exponent 3, a block whose DigestInfo hides free bytes in the
// algorithm parameters can be forged by taking cube roots, without the
// private key: the high end of the block fixes the padding and the start of
// the DigestInfo, the low end the digest, and the bytes between fall where
// they may. data/make_rsa_vectors.py made such a forgery.
TEST(RsaForgery, GarbageInDigestInfoParametersIsRefused) {
    const Bytes digest = bytes_of(v::kReplacementDigest);
    const Bytes forged = bytes_of(v::kReplacementForgery);
    const std::string pem = v::kExponent3PublicKey;
    const uint32_t k = 256;

    // The forgery is real: the public operation gives a well-padded block,
    // 30 81 F2 | 30 81 CD 06 09 <SHA-256> <194 free bytes> | 04 20 <digest>.
    {
        LoadedKey loaded(pem);
        ASSERT_EQ(loaded.status, 0);
        EXPECT_EQ(to_hex(bytes_of_vlong(loaded.key.rsa->e)), "03");
        Bytes block(k);
        uint32_t payload = 0;
        ASSERT_EQ(RSA_publicDecrypt(loaded.key.rsa, forged.data(), k, block.data(), k, &payload), 0);
        ASSERT_EQ(payload, k - 11);
        const Bytes head = from_hex("3081f2" "3081cd0609" + kSha256Oid);
        Bytes tail = from_hex("0420");
        tail.insert(tail.end(), digest.begin(), digest.end());
        EXPECT_EQ(to_hex(Bytes(block.begin(), block.begin() + static_cast<long>(head.size()))), to_hex(head));
        EXPECT_EQ(to_hex(Bytes(block.begin() + payload - tail.size(), block.begin() + payload)), to_hex(tail));
    }

    EXPECT_EQ(verify_signature(digest, forged, pem), ERR_DER_BAD_STRUCTURE);
    // The same key still accepts its owner's genuine signature.
    EXPECT_EQ(verify_signature(digest, bytes_of(v::kReplacementSignature), pem), 0);
}

}  // namespace
