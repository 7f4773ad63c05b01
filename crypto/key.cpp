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

// The magnitude of a non-negative INTEGER: contents without leading zeros.
// False for a negative or empty INTEGER.
bool integer_magnitude(const DerElement& e, const uint8_t** bytes, size_t* length) {
    if (e.tag != DER_INTEGER || e.length == 0 || (e.content[0] & 0x80) != 0) {
        return false;
    }
    const uint8_t* p = e.content;
    size_t n = e.length;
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
    DerElement modulus{}, exponent{};
    if (!der_next(body, modulus) || !der_next(body, exponent) || body.left != 0) {
        return ERR_DER_BAD_STRUCTURE;
    }
    const uint8_t* n_bytes = nullptr;
    const uint8_t* e_bytes = nullptr;
    size_t n_length = 0, e_length = 0;
    if (!integer_magnitude(modulus, &n_bytes, &n_length) || !integer_magnitude(exponent, &e_bytes, &e_length)) {
        return ERR_DER_BAD_STRUCTURE;
    }
    if (n_length > RSA_MAX_MODULUS_BYTES) {
        return ERR_RSA_MODULUS_TOO_LONG;
    }
    if (e_length > 4) {
        return ERR_RSA_EXPONENT_TOO_LONG;
    }
    auto* rsa = static_cast<RSAKey*>(CRYPTO_alloc(sizeof(RSAKey)));
    if (rsa == nullptr) {
        return ERR_MEM_ALLOC_FAIL;
    }
    memset(rsa, 0, sizeof *rsa);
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

int32_t KEY_fromDer(const uint8_t* der, uint32_t length, AsymmetricKey* key) {
    if (der == nullptr || key == nullptr) {
        return ERR_NULL_POINTER;
    }
    DerReader top{der, length};
    DerElement outer{};
    if (!der_next(top, outer) || outer.tag != DER_SEQUENCE) {
        return ERR_KEY_UNRECOGNIZED;
    }
    if (top.left != 0) {
        return ERR_DER_BAD_STRUCTURE;  // bytes after the key
    }
    DerReader body = der_contents(outer);
    DerReader probe = body;
    DerElement first{};
    if (!der_next(probe, first)) {
        return ERR_DER_BAD_STRUCTURE;
    }
    DerReader algorithm = der_contents(first);
    DerElement oid{};
    if (first.tag == DER_SEQUENCE && der_next(algorithm, oid) && oid.tag == DER_OID) {
        // SubjectPublicKeyInfo ::= SEQUENCE { AlgorithmIdentifier, BIT STRING }
        if (oid.length != sizeof kRsaEncryptionOid || memcmp(oid.content, kRsaEncryptionOid, oid.length) != 0) {
            return ERR_DER_BAD_OID;
        }
        // Parameters: NULL or absent.
        DerElement parameters{};
        if (algorithm.left != 0 &&
            (!der_next(algorithm, parameters) || parameters.tag != DER_NULL || parameters.length != 0 ||
             algorithm.left != 0)) {
            return ERR_DER_BAD_STRUCTURE;
        }
        DerElement bits{};
        if (!der_next(probe, bits) || bits.tag != DER_BIT_STRING || probe.left != 0 || bits.length < 1 ||
            bits.content[0] != 0) {
            return ERR_DER_BAD_STRUCTURE;
        }
        DerReader wrapped{bits.content + 1, bits.length - 1};
        DerElement public_key{};
        if (!der_next(wrapped, public_key) || public_key.tag != DER_SEQUENCE || wrapped.left != 0) {
            return ERR_DER_BAD_STRUCTURE;
        }
        return rsa_public_key(der_contents(public_key), key);
    }
    // A bare RSAPublicKey.
    return rsa_public_key(body, key);
}
