// RSA public keys from DER: a SubjectPublicKeyInfo carrying rsaEncryption,
// or a bare RSAPublicKey.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"
#include "crypto/der.h"
#include "crypto/rsa.h"

namespace {

// 1.2.840.113549.1.1.1
constexpr uint8_t kRsaEncryptionOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// The next element as a non-negative INTEGER: its contents without leading
// zeros. False for another element or a negative or empty INTEGER.
bool der_expect_magnitude(DerReader& r, const uint8_t** bytes, size_t* length) {
    // Rejects an INTEGER whose first content byte has the top bit set, since in two's complement
    // it is negative.
    DerElement e{};
    if (!der_expect(r, DER_INTEGER, e) || e.length == 0 || (e.content[0] & 0x80) != 0) {
        return false;
    }
    const uint8_t* p = e.content;
    size_t n = e.length;
    // Strips leading zeros, e.g. contents 00 80 01 give bytes 80 01 and length 2. An INTEGER
    // holding only zeros gives length 0 and still succeeds.
    while (n > 0 && p[0] == 0) {
        p++;
        n--;
    }
    *bytes = p;
    *length = n;
    return true;
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER },
// exactly these two and nothing after them, filled into key.
int32_t rsa_public_key(DerReader body, AsymmetricKey* key) {
    const uint8_t* n_bytes = nullptr;
    const uint8_t* e_bytes = nullptr;
    size_t n_length = 0, e_length = 0;
    // body is a copy, so consuming it leaves the caller's reader untouched. Exactly two INTEGERs
    // must fill it.
    if (!der_expect_magnitude(body, &n_bytes, &n_length) || !der_expect_magnitude(body, &e_bytes, &e_length) ||
        body.left != 0) {
        return ERR_DER_BAD_STRUCTURE;
    }
    // Measured after stripping zeros, so a 00 sign byte in front of a full-length modulus does not
    // count against the limit.
    if (n_length > RSA_MAX_MODULUS_BYTES) {
        return ERR_RSA_MODULUS_TOO_LONG;
    }
    // For example, the exponent 65537 is 01 00 01, three bytes.
    if (e_length > 4) {
        return ERR_RSA_EXPONENT_TOO_LONG;
    }
    auto* rsa = static_cast<RSAKey*>(CRYPTO_alloc(sizeof(RSAKey)));
    if (rsa == nullptr) {
        return ERR_MEM_ALLOC_FAIL;
    }
    memset(rsa, 0, sizeof *rsa);
    // The earlier key contents are released only after every structural check has passed. A parse
    // failure above therefore leaves the key as it was, but a failure converting the numbers below
    // leaves it empty.
    KEY_release(key);
    key->type = KEY_TYPE_RSA;
    key->rsa = rsa;
    int32_t status = VLONG_fromByteString(n_bytes, static_cast<uint32_t>(n_length), &rsa->n);
    if (status == 0) {
        status = VLONG_fromByteString(e_bytes, static_cast<uint32_t>(e_length), &rsa->e);
    }
    if (status < 0) {
        KEY_release(key);
    }
    return status;
}

}  // namespace

// A null key is accepted. Clearing rsa and type makes repeated calls harmless. The RSAKey is wiped
// before it is freed.
int32_t KEY_release(AsymmetricKey* key) {
    if (key == nullptr) {
        return 0;
    }
    if (key->rsa != nullptr) {
        VLONG_freeVlong(&key->rsa->n);
        VLONG_freeVlong(&key->rsa->e);
        CRYPTO_wipe(key->rsa, sizeof(RSAKey));
        CRYPTO_free(key->rsa);
    }
    key->rsa = nullptr;
    key->type = 0;
    return 0;
}

// The outer SEQUENCE must span the whole input. Lengths need not be in their shortest form here.
int32_t KEY_fromDer(const uint8_t* der, uint32_t length, AsymmetricKey* key) {
    if (der == nullptr || key == nullptr) {
        return ERR_NULL_POINTER;
    }
    DerReader top{der, length};
    DerElement outer{};
    if (!der_expect(top, DER_SEQUENCE, outer)) {
        return ERR_KEY_UNRECOGNIZED;
    }
    if (top.left != 0) {
        return ERR_DER_BAD_STRUCTURE;  // bytes after the key
    }
    DerReader body = der_contents(outer);
    // Probes a copy, so the bare-key path can re-read body from its start.
    DerReader probe = body;
    DerElement first{};
    if (!der_next(probe, first)) {
        return ERR_DER_BAD_STRUCTURE;
    }
    DerReader algorithm = der_contents(first);
    DerElement oid{};
    // A first element that is a SEQUENCE beginning with an OID means SubjectPublicKeyInfo.
    // Anything else is parsed as a bare RSAPublicKey, which fails unless the first element is an
    // INTEGER.
    if (first.tag == DER_SEQUENCE && der_expect(algorithm, DER_OID, oid)) {
        // SubjectPublicKeyInfo ::= SEQUENCE { AlgorithmIdentifier, BIT STRING }
        if (oid.length != sizeof kRsaEncryptionOid || memcmp(oid.content, kRsaEncryptionOid, oid.length) != 0) {
            return ERR_DER_BAD_OID;
        }
        // Parameters: NULL or absent.
        if (algorithm.left != 0 && (!der_expect_null(algorithm) || algorithm.left != 0)) {
            return ERR_DER_BAD_STRUCTURE;
        }
        DerElement bits{};
        // The BIT STRING must be the last element. Its first content byte, the unused-bit count,
        // must be 0.
        if (!der_expect(probe, DER_BIT_STRING, bits) || probe.left != 0 || bits.length < 1 || bits.content[0] != 0) {
            return ERR_DER_BAD_STRUCTURE;
        }
        // Skips that count byte. The rest must be one SEQUENCE with no trailing bytes.
        DerReader wrapped{bits.content + 1, bits.length - 1};
        DerElement public_key{};
        if (!der_expect(wrapped, DER_SEQUENCE, public_key) || wrapped.left != 0) {
            return ERR_DER_BAD_STRUCTURE;
        }
        return rsa_public_key(der_contents(public_key), key);
    }
    // A bare RSAPublicKey.
    return rsa_public_key(body, key);
}
