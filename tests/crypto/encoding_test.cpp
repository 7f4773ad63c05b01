// Base64, PEM and DER key parsing, and the big integers under RSA.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "crypto/vlong.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

struct Decoded {
    int32_t status;
    Bytes bytes;
};

// CRYPTO_init runs first so the Base64 table exists; output is copied and freed only on success,
// so a failing case yields an empty byte vector.
Decoded base64(const std::string& text) {
    crypto_ready();
    uint8_t* out = nullptr;
    uint32_t n = 0;
    int32_t status = BASE64_decode(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                                   &out, &n);
    Decoded d{status, {}};
    if (status == 0) {
        d.bytes.assign(out, out + n);
        free(out);
    }
    return d;
}

// Same pattern as base64, through PEM_decode.
Decoded pem(const std::string& text) {
    crypto_ready();
    uint8_t* out = nullptr;
    uint32_t n = 0;
    int32_t status =
        PEM_decode(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), &out, &n);
    Decoded d{status, {}};
    if (status == 0) {
        d.bytes.assign(out, out + n);
        free(out);
    }
    return d;
}

TEST(Base64, PaddingCharactersAndLengths) {
    struct Case {
        std::string text;
        int32_t status;
        const char* hex;
    };
    // Input must be whole groups of four from the standard alphabet with nothing else, not even a
    // line end; "=" may appear only as one or two trailing characters of the last group.
    const Case cases[] = {
        {"TWFu", 0, "4d616e"},
        {"TWE=", 0, "4d61"},
        {"TQ==", 0, "4d"},
        {"TWFuTWFu", 0, "4d616e4d616e"},
        {"////++++", 0, "fffffffbefbe"},
        {"AAAA", 0, "000000"},
        {"", ERR_BASE64_BAD_INPUT, ""},
        {"TWF", ERR_BASE64_BAD_INPUT, ""},
        {"TWFuTQ", ERR_BASE64_BAD_INPUT, ""},
        {"TWFu\n", ERR_BASE64_BAD_INPUT, ""},
        {"TW=u", ERR_BASE64_BAD_INPUT, ""},   // "=" third but not fourth
        {"T===", ERR_BASE64_BAD_INPUT, ""},
        {"====", ERR_BASE64_BAD_INPUT, ""},
        {"TQ==TWFu", ERR_BASE64_BAD_INPUT, ""},  // padding before the last group
        {"TWE=TWE=", ERR_BASE64_BAD_INPUT, ""},
        {"TW-u", ERR_BASE64_BAD_INPUT, ""},
        {"TW u", ERR_BASE64_BAD_INPUT, ""},
        {std::string("TW\0u", 4), ERR_BASE64_BAD_INPUT, ""},
        {"TW\xc3\xa9", ERR_BASE64_BAD_INPUT, ""},
    };
    for (const Case& c : cases) {
        Decoded d = base64(c.text);
        EXPECT_EQ(d.status, c.status) << "\"" << c.text << "\"";
        EXPECT_EQ(to_hex(d.bytes), c.hex) << "\"" << c.text << "\"";
    }
    uint8_t* out = nullptr;
    uint32_t n = 0;
    // A null input is refused even with a nonzero length.
    EXPECT_EQ(BASE64_decode(nullptr, 4, &out, &n), ERR_NULL_POINTER);
}

TEST(Pem, ArmourAndWhiteSpaceAreDropped) {
    // The body decodes to seven bytes: two "TWFu" groups and "TQ==" give 3 + 3 + 1.
    const std::string body = "TWFuTWFu\nTQ==\n";
    struct Case {
        const char* name;
        std::string text;
        int32_t status;
    };
    // Armour lines of any label, line ends, blank lines, spaces and leading tabs are dropped; a
    // tab or dash within the text reaches Base64 and fails, and an empty input gives
    // ERR_MEM_ALLOC_FAIL rather than a Base64 error.
    const Case cases[] = {
        {"armoured", "-----BEGIN PUBLIC KEY-----\n" + body + "-----END PUBLIC KEY-----\n", 0},
        {"CR LF line ends", "-----BEGIN PUBLIC KEY-----\r\nTWFuTWFu\r\nTQ==\r\n-----END PUBLIC KEY-----\r\n", 0},
        {"no armour", body, 0},
        {"any armour label, no final line end", "-----BEGIN X-----\n" + body + "-----END Y-----", 0},
        {"indented with spaces and tabs", "  \tTWFu TWFu\n\t\tTQ==", 0},
        {"armour after spaces", "  -----BEGIN PUBLIC KEY-----\nTWFuTWFuTQ==", 0},
        {"blank lines", "\n\n-----BEGIN PUBLIC KEY-----\n\nTWFuTWFu\n\nTQ==\n\n", 0},
        {"tab inside the text", "TWFu\tTWFuTQ==", ERR_BASE64_BAD_INPUT},
        {"dash inside the text", "TWFu-TWFuTQ==", ERR_BASE64_BAD_INPUT},
        {"armour only", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n", ERR_BASE64_BAD_INPUT},
        {"empty", "", ERR_MEM_ALLOC_FAIL},
    };
    for (const Case& c : cases) {
        Decoded d = pem(c.text);
        EXPECT_EQ(d.status, c.status) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(to_hex(d.bytes), "4d616e4d616e4d") << c.name;
        }
    }
}

// --- DER keys ---

Bytes der_length(size_t n, int long_bytes) {
    // long_bytes 0 picks the shortest form: one byte below 0x80, otherwise 0x80 | count followed
    // by the big-endian length, so 300 gives 82 01 2c; a nonzero long_bytes forces that many
    // length bytes even for a short length.
    if (long_bytes == 0) {
        if (n < 0x80) return {static_cast<uint8_t>(n)};
        long_bytes = n < 0x100 ? 1 : n < 0x10000 ? 2 : 3;
    }
    Bytes out = {static_cast<uint8_t>(0x80 | long_bytes)};
    for (int i = long_bytes - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    return out;
}

// An element; long_bytes forces a long-form length of that many bytes.
Bytes der(uint8_t tag, const Bytes& content, int long_bytes = 0) {
    Bytes out = {tag};
    Bytes len = der_length(content.size(), long_bytes);
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The algorithm identifier is built as an element of tag 0x06 around these content bytes; kNull is
// the NULL element, tag 05 with length 0.
const Bytes kRsaOid = der(0x06, from_hex("2a864886f70d010101"));
const Bytes kNull = from_hex("0500");

// Setting the top bit makes the value exactly n bytes long and the low bit makes it odd; the fixed
// seed gives the same bytes on every call of the same length.
Bytes modulus_bytes(size_t n) {
    Bytes m = random_bytes(n, 77);
    m[0] |= 0x80;
    m[n - 1] |= 1;
    return m;
}

// INTEGER contents are used as given, so callers add the 0x00 sign byte that a modulus with its
// top bit set needs; without it the value reads as negative, as the negative-modulus case checks.
Bytes rsa_public(const Bytes& n_content, const Bytes& e_content) {
    return der(0x30, cat({der(0x02, n_content), der(0x02, e_content)}));
}

// The BIT STRING content begins with its unused-bits count, here 0, before the key bytes;
// long_bytes applies only to the outer SEQUENCE.
Bytes spki(const Bytes& algorithm, const Bytes& public_key, int long_bytes = 0) {
    Bytes bits = {0x00};
    bits.insert(bits.end(), public_key.begin(), public_key.end());
    return der(0x30, cat({der(0x30, algorithm), der(0x03, bits)}), long_bytes);
}

TEST(DerKey, FormsLengthsAndLimits) {
    const Bytes n256 = cat({{0x00}, modulus_bytes(256)});
    const Bytes e = from_hex("010001");
    const Bytes good_key = rsa_public(n256, e);
    const Bytes alg = cat({kRsaOid, kNull});

    Bytes bits_unused = spki(alg, good_key);
    // The unused-bits byte sits just before the key inside the BIT STRING, so its index is size -
    // key size - 1.
    bits_unused[bits_unused.size() - good_key.size() - 1] = 0x01;  // unused-bits byte

    struct Case {
        const char* name;
        Bytes der;
        int32_t status;
    };
    // Accepted are SPKI or a bare RSAPublicKey, NULL or absent parameters, long-form lengths of up
    // to 4 bytes even where a short form fits, moduli of up to 512 value bytes and exponents of up
    // to 4 after the sign byte; broken outer framing gives ERR_KEY_UNRECOGNIZED and a wrong inner
    // shape ERR_DER_BAD_STRUCTURE.
    const Case cases[] = {
        {"SubjectPublicKeyInfo", spki(alg, good_key), 0},
        {"bare RSAPublicKey", good_key, 0},
        {"no algorithm parameters", spki(kRsaOid, good_key), 0},
        {"long-form lengths of 4 bytes", spki(alg, good_key, 4), 0},
        {"long form for a short length",
         der(0x30, cat({der(0x30, alg, 1), der(0x03, cat({{0x00}, good_key}), 2)})), 0},
        {"exponent with a sign byte, 4 bytes of value", spki(alg, rsa_public(n256, from_hex("0080000001"))), 0},
        {"512-byte modulus", spki(alg, rsa_public(cat({{0x00}, modulus_bytes(512)}), e)), 0},
        {"513-byte modulus", spki(alg, rsa_public(cat({{0x00}, modulus_bytes(513)}), e)), ERR_RSA_MODULUS_TOO_LONG},
        {"5-byte exponent", spki(alg, rsa_public(n256, from_hex("0100000001"))), ERR_RSA_EXPONENT_TOO_LONG},
        {"5-byte exponent, bare", rsa_public(n256, from_hex("0100000001")), ERR_RSA_EXPONENT_TOO_LONG},
        {"other algorithm", spki(cat({der(0x06, from_hex("2a8648ce3d0201")), kNull}), good_key), ERR_DER_BAD_OID},
        {"5-byte length field", der(0x30, cat({der(0x30, alg), der(0x03, cat({{0x00}, good_key}))}), 5),
         ERR_KEY_UNRECOGNIZED},
        {"indefinite length", cat({from_hex("3080"), der(0x30, alg), from_hex("0000")}), ERR_KEY_UNRECOGNIZED},
        {"not a SEQUENCE", der(0x02, n256), ERR_KEY_UNRECOGNIZED},
        {"length past the end",
         [&] {
             Bytes b = spki(alg, good_key);
             b.pop_back();
             return b;
         }(),
         ERR_KEY_UNRECOGNIZED},
        {"byte after the key", cat({spki(alg, good_key), {0x00}}), ERR_DER_BAD_STRUCTURE},
        {"unused bits in the BIT STRING", bits_unused, ERR_DER_BAD_STRUCTURE},
        {"OCTET STRING for BIT STRING",
         der(0x30, cat({der(0x30, alg), der(0x04, cat({{0x00}, good_key}))})), ERR_DER_BAD_STRUCTURE},
        {"element after the BIT STRING", der(0x30, cat({der(0x30, alg), der(0x03, cat({{0x00}, good_key})), kNull})),
         ERR_DER_BAD_STRUCTURE},
        {"two elements in the BIT STRING", spki(alg, cat({good_key, kNull})), ERR_DER_BAD_STRUCTURE},
        {"parameters not NULL", spki(cat({kRsaOid, der(0x04, {1})}), good_key), ERR_DER_BAD_STRUCTURE},
        {"three INTEGERs", der(0x30, cat({der(0x02, n256), der(0x02, e), der(0x02, e)})), ERR_DER_BAD_STRUCTURE},
        {"one INTEGER", der(0x30, der(0x02, n256)), ERR_DER_BAD_STRUCTURE},
        {"negative modulus", rsa_public(modulus_bytes(256), e), ERR_DER_BAD_STRUCTURE},
        {"empty SEQUENCE", from_hex("3000"), ERR_DER_BAD_STRUCTURE},
        {"empty input", Bytes(), ERR_KEY_UNRECOGNIZED},
    };
    for (const Case& c : cases) {
        AsymmetricKey key{0, nullptr};
        // An empty case still passes a non-null pointer, so the parser sees length 0 rather than a
        // null input; on failure key.rsa must stay null, and KEY_release runs either way.
        const uint8_t* at = c.der.empty() ? reinterpret_cast<const uint8_t*>("") : c.der.data();
        EXPECT_EQ(KEY_fromDer(at, static_cast<uint32_t>(c.der.size()), &key), c.status) << c.name;
        EXPECT_EQ(key.rsa != nullptr, c.status == 0) << c.name;
        KEY_release(&key);
    }
}

TEST(DerKey, ValuesAreTakenWithoutLeadingZeros) {
    const Bytes n = modulus_bytes(128);
    // Two leading zero bytes on the modulus and three on the exponent must be stripped: n comes
    // back as its 128 value bytes and e as 3, whose bit length is 2.
    const Bytes der_key = rsa_public(cat({{0x00, 0x00}, n}), from_hex("00000003"));
    AsymmetricKey key{0, nullptr};
    ASSERT_EQ(KEY_fromDer(der_key.data(), static_cast<uint32_t>(der_key.size()), &key), 0);
    uint32_t length = 0;
    // With a null buffer, VLONG_byteStringFromVlong only reports the length needed.
    VLONG_byteStringFromVlong(key.rsa->n, nullptr, &length);
    EXPECT_EQ(length, 128u);
    Bytes got(length);
    VLONG_byteStringFromVlong(key.rsa->n, got.data(), &length);
    EXPECT_EQ(got, n);
    EXPECT_EQ(VLONG_bitLength(key.rsa->e), 2u);
    KEY_release(&key);
    EXPECT_EQ(KEY_release(nullptr), 0);
}

// --- Big integers ---

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct VlongFree {
    // VLONG_freeVlong takes the pointer's address, so the deleter passes &v.
    void operator()(vlong* v) const { VLONG_freeVlong(&v); }
};
using Vlong = std::unique_ptr<vlong, VlongFree>;

// A failed conversion is recorded as a test failure but still returns a possibly null Vlong, so
// the test goes on.
Vlong vlong_of(const Bytes& b) {
    vlong* v = nullptr;
    EXPECT_EQ(VLONG_fromByteString(b.data(), static_cast<uint32_t>(b.size()), &v), 0);
    return Vlong(v);
}

Bytes bytes_of_vlong(const vlong* v) {
    uint32_t n = 0;
    VLONG_byteStringFromVlong(v, nullptr, &n);
    Bytes out(n);
    VLONG_byteStringFromVlong(v, out.data(), &n);
    return out;
}

// BN_bn2bin writes no leading zeros and zero has no bytes, the same minimal form bytes_of_vlong
// gives, so the hex strings compare directly.
Bytes bytes_of_bn(const BIGNUM* b) {
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

// Leading zeros are dropped on import, leaving 10 value bytes; a longer output buffer is
// left-padded with zeros, so 16 bytes get six, and a shorter one gives ERR_BUFFER_TOO_SMALL.
TEST(Vlong, ByteStringsRoundTripWithPadding) {
    Vlong v = vlong_of(from_hex("0000000102030405060708090a"));
    uint32_t n = 0;
    ASSERT_EQ(VLONG_byteStringFromVlong(v.get(), nullptr, &n), 0);
    EXPECT_EQ(n, 10u);
    Bytes buffer(16, 0xEE);
    n = 16;
    ASSERT_EQ(VLONG_byteStringFromVlong(v.get(), buffer.data(), &n), 0);
    EXPECT_EQ(to_hex(buffer), "0000000000000102030405060708090a");
    n = 9;
    EXPECT_EQ(VLONG_byteStringFromVlong(v.get(), buffer.data(), &n), ERR_BUFFER_TOO_SMALL);

    // An all-zero string gives a vlong with used 0, whose minimal length is 0 but which still
    // fills a two-byte buffer with zeros.
    Vlong zero = vlong_of(from_hex("0000"));
    EXPECT_EQ(zero->used, 0u);
    ASSERT_EQ(VLONG_byteStringFromVlong(zero.get(), nullptr, &n), 0);
    EXPECT_EQ(n, 0u);
    n = 2;
    ASSERT_EQ(VLONG_byteStringFromVlong(zero.get(), buffer.data(), &n), 0);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 0);
}

TEST(Vlong, ModExpMatchesOpenSsl) {
    std::mt19937 gen(99);
    BN_CTX* ctx = BN_CTX_new();
    // Lengths on and just beside multiples of 4 and 8, from 1 up to 512 bytes.
    const size_t modulus_bytes_list[] = {1, 3, 4, 5, 8, 9, 16, 33, 64, 128, 255, 256, 384, 512};
    for (size_t mb : modulus_bytes_list) {
        for (int variant = 0; variant < 4; variant++) {
            Bytes m = random_bytes(mb, gen());
            // Variant 0 has an odd modulus, 1 an even one, 2 a base 7 bytes longer than the
            // modulus, and 3 a top byte that may be as small as 1 with the exponent fixed at
            // 010001; a one-byte modulus below 2 is raised to 3, so it is never 0 or 1.
            m[0] |= static_cast<uint8_t>(variant == 3 ? 0x01 : 0x80);  // variant 3: short top word
            if (variant == 0) m[mb - 1] |= 1;                            // odd
            if (variant == 1) m[mb - 1] &= 0xFE;                         // even
            if (mb == 1 && m[0] < 2) m[0] = 3;
            Bytes b = random_bytes(mb + (variant == 2 ? 7 : 0), gen());  // may exceed the modulus
            // Exponents are 1 to 4 random bytes long, gen() % 4 choosing the extra length.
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

TEST(Vlong, ModExpSpecialValues) {
    Vlong zero = vlong_of({}), one = vlong_of({1}), seven = vlong_of({7}), n = vlong_of({0x0b});
    vlong* r = nullptr;
    // A zero modulus gives ERR_DIVIDE_BY_ZERO and leaves r null.
    EXPECT_EQ(VLONG_modExp(seven.get(), seven.get(), zero.get(), &r), ERR_DIVIDE_BY_ZERO);
    EXPECT_EQ(r, nullptr);
    struct Case {
        const vlong* base;
        const vlong* exponent;
        const vlong* modulus;
        const char* hex;
    };
    const Case cases[] = {
        {seven.get(), zero.get(), n.get(), "01"},   // x^0 = 1
        {seven.get(), zero.get(), one.get(), ""},   // ... which is 0 modulo 1
        {zero.get(), seven.get(), n.get(), ""},
        {seven.get(), one.get(), n.get(), "07"},
        {seven.get(), seven.get(), n.get(), "06"},  // 7^7 = 823543 = 11 * 74867 + 6
    };
    for (const Case& c : cases) {
        ASSERT_EQ(VLONG_modExp(c.base, c.exponent, c.modulus, &r), 0);
        EXPECT_EQ(to_hex(bytes_of_vlong(r)), c.hex);
        // r is freed after each case, before the next call writes it.
        VLONG_freeVlong(&r);
    }
}

}  // namespace
