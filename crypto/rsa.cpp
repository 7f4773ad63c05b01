// RSA public operation, PKCS#1 v1.5 block check and DigestInfo extraction.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"
#include "crypto/der.h"
#include "crypto/rsa.h"

namespace {

// DigestInfo algorithm identifiers, tried in this order. A family entry
// (digest_id -1) matches its prefix followed by any other single-byte arc.
struct DigestOid {
    // Holds the identifier's content bytes only, compared by memcmp against the content of the OID
    // element; bytes past length stay zero and are never compared.
    uint8_t encoding[9];
    // Number of valid bytes in encoding; a family entry matches an identifier exactly one byte
    // longer than this.
    uint8_t length;
    bool family;  // prefix plus one arc byte
    // -1 on family entries, with digest_length 0, so a family match makes RSA_extractDigest accept
    // only an empty OCTET STRING and report digest id -1.
    int32_t digest_id;
    uint32_t digest_length;
};

// Order matters because the first match wins: the 8-byte family entry of the second group also
// matches any 9-byte identifier with that prefix, so the exact SHA-256 to SHA-224 entries must
// come before it to be reported as themselves.
constexpr DigestOid kDigestOids[] = {
    // 1.2.840.113549.2.x
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02}, 8, false, DIGEST_MD2, 16},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x04}, 8, false, DIGEST_MD4, 16},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}, 8, false, DIGEST_MD5, 16},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02}, 7, true, -1, 0},
    // 2.16.840.1.101.3.4.2.x
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 9, false, DIGEST_SHA256, 32},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 9, false, DIGEST_SHA384, 48},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 9, false, DIGEST_SHA512, 64},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, 9, false, DIGEST_SHA224, 28},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02}, 8, true, -1, 0},
    // 1.3.14.3.2.26 and 1.3.14.3.2.29
    {{0x2B, 0x0E, 0x03, 0x02, 0x1A}, 5, false, DIGEST_SHA1, 20},
    {{0x2B, 0x0E, 0x03, 0x02, 0x1D}, 5, false, DIGEST_SHA1, 20},
};

// Linear scan over the table that returns the first matching entry, or nullptr when none matches.
const DigestOid* find_digest_oid(const DerElement& oid) {
    for (const DigestOid& entry : kDigestOids) {
        if (entry.family) {
            // The length test runs before memcmp, so no content byte past oid.length is read; the
            // extra byte must be below 0x80 so it is a whole one-byte arc in base-128 form and not
            // the start of a longer one.
            if (oid.length == size_t{entry.length} + 1 && memcmp(oid.content, entry.encoding, entry.length) == 0 &&
                oid.content[entry.length] < 0x80) {
                return &entry;
            }
        } else if (oid.length == entry.length && memcmp(oid.content, entry.encoding, entry.length) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

// Smallest number of 0xFF padding bytes in a block.
constexpr uint32_t kMinPadding = 8;

}  // namespace

// Checks run in a fixed order, so a null key reports ERR_RSA_NO_KEY before any null-buffer error.
int32_t RSA_publicDecrypt(const RSAKey* key, const uint8_t* input, uint32_t input_length, uint8_t* output,
                          uint32_t output_size, uint32_t* payload_length) {
    if (key == nullptr) {
        return ERR_RSA_NO_KEY;
    }
    if (input == nullptr || output == nullptr || payload_length == nullptr || key->n == nullptr) {
        return ERR_NULL_POINTER;
    }
    uint32_t k = 0;
    // A null buffer only asks for k, the modulus length in bytes without leading zeros; n was just
    // checked to be non-null.
    VLONG_byteStringFromVlong(key->n, nullptr, &k);
    if (k > RSA_MAX_MODULUS_BYTES) {
        return ERR_RSA_BAD_MODULUS;
    }
    // The exponent must be 1 to 32 bits long, so a zero exponent is rejected here.
    if (key->e == nullptr || VLONG_bitLength(key->e) == 0 || VLONG_bitLength(key->e) > 32) {
        return ERR_RSA_BAD_EXPONENT;
    }
    // The input must be exactly k bytes, leading zeros included; for a 256-byte modulus, 256 input
    // bytes are needed.
    if (input_length != k) {
        return ERR_BAD_LENGTH;
    }
    if (output_size < k) {
        return ERR_BUFFER_TOO_SMALL;
    }
    vlong* s = nullptr;
    int32_t status = VLONG_fromByteString(input, k, &s);
    if (status < 0) {
        return status;
    }
    // A signature representative must be below the modulus.
    if (VLONG_compare(s, key->n) >= 0) {
        VLONG_freeVlong(&s);
        return ERR_RSA_BAD_PADDING;
    }
    vlong* m = nullptr;
    status = VLONG_modExp(s, key->e, key->n, &m);
    VLONG_freeVlong(&s);
    if (status < 0) {
        return status;
    }
    // Asking for exactly k bytes makes the conversion left-pad m with zeros, so the block check
    // can read fixed positions.
    uint32_t size = k;
    status = VLONG_byteStringFromVlong(m, output, &size);
    VLONG_freeVlong(&m);
    if (status < 0) {
        return status;
    }
    // 0x00 0x01, then 0xFF up to a 0x00 separator.
    if (k < 2 || output[0] != 0x00 || output[1] != 0x01) {
        CRYPTO_wipe(output, k);
        return ERR_RSA_BAD_PADDING;
    }
    uint32_t i = 2;
    while (i < k && output[i] == 0xFF) {
        i++;
    }
    // When every byte after 0x00 0x01 is 0xFF, payload_start stays at k and the call succeeds with
    // an empty payload.
    uint32_t payload_start = k;  // no separator: no payload
    if (i < k) {
        // The first byte that is not 0xFF must be 0x00, and it must sit at index 10 or later;
        // since i starts at 2, that guarantees at least kMinPadding 0xFF bytes.
        if (output[i] != 0x00 || i < 2 + kMinPadding) {
            CRYPTO_wipe(output, k);
            return ERR_RSA_BAD_PADDING;
        }
        payload_start = i + 1;
    }
    const uint32_t payload = k - payload_start;
    // The payload overlaps the start of output, hence memmove; the tail is then zeroed. For
    // example, k = 256 with the separator at index 204 moves 51 bytes to output[0..50] and clears
    // output[51..255].
    memmove(output, output + payload_start, payload);
    memset(output + payload, 0, k - payload);
    *payload_length = payload;
    return 0;
}

int32_t RSA_extractDigest(const RSAKey* key, const uint8_t* signature, uint32_t signature_length, uint8_t* digest,
                          uint32_t* digest_length, int32_t* digest_id) {
    if (key == nullptr || signature == nullptr || digest == nullptr || digest_length == nullptr ||
        digest_id == nullptr || key->n == nullptr) {
        return ERR_NULL_POINTER;
    }
    uint32_t k = 0;
    VLONG_byteStringFromVlong(key->n, nullptr, &k);
    if (signature_length != k) {
        return ERR_BAD_LENGTH;
    }
    // The block is owned by CryptoPtr, so every early return below releases it.
    CryptoPtr<uint8_t> block(static_cast<uint8_t*>(CRYPTO_alloc(k)));
    if (!block) {
        return ERR_MEM_ALLOC_FAIL;
    }
    uint32_t payload = 0;
    int32_t status = RSA_publicDecrypt(key, signature, signature_length, block.get(), k, &payload);
    if (status < 0) {
        return status;
    }
    // DigestInfo ::= SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING } in
    // its one DER encoding: the whole payload, shortest lengths, the NULL
    // parameters present and nothing else anywhere.
    DerReader t{block.get(), payload};
    DerElement info{}, algorithm{}, oid{}, octets{};
    // t.left != 0 rejects any bytes that follow the outer SEQUENCE inside the payload.
    if (!der_expect(t, DER_SEQUENCE, info, true) || t.left != 0) {
        return ERR_DER_BAD_STRUCTURE;
    }
    DerReader body = der_contents(info);
    if (!der_expect(body, DER_SEQUENCE, algorithm, true)) {
        return ERR_DER_BAD_STRUCTURE;
    }
    DerReader alg = der_contents(algorithm);
    if (!der_expect(alg, DER_OID, oid, true)) {
        return ERR_DER_BAD_STRUCTURE;
    }
    // The identifier is looked up before its parameters are checked, so an unknown algorithm
    // reports ERR_DER_BAD_OID even if the NULL or the OCTET STRING is malformed.
    const DigestOid* entry = find_digest_oid(oid);
    if (entry == nullptr) {
        return ERR_DER_BAD_OID;
    }
    // The NULL parameters must be present and must be the last element of the algorithm SEQUENCE.
    if (!der_expect_null(alg, true) || alg.left != 0) {
        return ERR_DER_BAD_STRUCTURE;
    }
    if (!der_expect(body, DER_OCTET_STRING, octets, true)) {
        return ERR_DER_BAD_STRUCTURE;
    }
    // The length must equal the table entry's, and nothing may follow the OCTET STRING; both
    // failures report ERR_BAD_LENGTH rather than a structure error.
    if (octets.length != entry->digest_length || body.left != 0) {
        return ERR_BAD_LENGTH;
    }
    // DIGEST_MAX_SIZE bytes of digest are cleared first, so the caller's buffer must be at least
    // that large, and bytes past the digest read as zero.
    memset(digest, 0, DIGEST_MAX_SIZE);
    // A length of 0 occurs only for family entries, whose digest_length is 0.
    if (octets.length > 0) {
        memcpy(digest, octets.content, octets.length);
    }
    *digest_length = static_cast<uint32_t>(octets.length);
    *digest_id = entry->digest_id;
    return 0;
}
