// Public keys and RSA signature verification (RSASSA-PKCS1-v1_5 with
// SHA-256): Base64 and PEM decoding, DER public keys, the RSA public
// operation, and the two entry points the signature policy uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"
#include "crypto/vlong.h"

constexpr uint32_t RSA_MAX_MODULUS_BYTES = 512;  // 4096 bits
constexpr int32_t KEY_TYPE_RSA = 1;

struct RSAKey {
    int32_t private_key;  // 0: only public keys are handled
    vlong* e;             // public exponent
    vlong* n;             // modulus
};

// Created empty ({0, nullptr}) by the caller, filled by KEY_fromDer or
// CA_MGMT_convertPublicKey, released with KEY_release.
struct AsymmetricKey {
    int32_t type;  // KEY_TYPE_RSA once filled
    RSAKey* rsa;
};

// Frees what the key owns and leaves it empty; returns 0.
int32_t KEY_release(AsymmetricKey* key);

// Base64 (RFC 4648 alphabet) into a new heap buffer (release with free()).
int32_t BASE64_decode(const uint8_t* text, uint32_t length, uint8_t** out, uint32_t* out_length);

// PEM text into a new heap DER buffer (release with free()): armour lines
// and white space dropped, the rest Base64-decoded.
int32_t PEM_decode(const uint8_t* text, uint32_t length, uint8_t** der, uint32_t* der_length);

// A SubjectPublicKeyInfo with rsaEncryption, or a bare RSAPublicKey, into key.
int32_t KEY_fromDer(const uint8_t* der, uint32_t length, AsymmetricKey* key);

// RSA public operation on a signature of exactly the modulus length k:
// checks the PKCS#1 v1.5 block type 1 (0x00 0x01, at least eight 0xFF, 0x00)
// and moves what follows the separator to the start of output. output must
// hold output_size >= k bytes.
int32_t RSA_publicDecrypt(const RSAKey* key, const uint8_t* input, uint32_t input_length, uint8_t* output,
                          uint32_t output_size, uint32_t* payload_length);

// Decrypts the signature and extracts the digest from its DigestInfo into
// the 64-byte buffer digest, with its length and digest identifier.
int32_t RSA_extractDigest(const RSAKey* key, const uint8_t* signature, uint32_t signature_length, uint8_t* digest,
                          uint32_t* digest_length, int32_t* digest_id);

// PEM text (or, failing that, DER) into key.
int32_t CA_MGMT_convertPublicKey(const uint8_t* key_text, uint32_t key_length, AsymmetricKey* key);

// SHA-256 of data into digest (32 bytes) and its length.
int32_t IMGSIGN_computeSHA256(const uint8_t* data, size_t length, uint8_t* digest, uint32_t* digest_length);

// The same digest for a signed range read in pieces, one piece after the
// other: begin, update with each piece in order, finish. finish gives what
// IMGSIGN_computeSHA256 gives over the concatenated pieces; a failed update
// is kept and returned by finish. The context holds no key material.
struct IMGSIGN_SHA256Stream {
    SHA256Ctx sha;
    int32_t status;
};
int32_t IMGSIGN_beginSHA256(IMGSIGN_SHA256Stream* stream);
int32_t IMGSIGN_updateSHA256(IMGSIGN_SHA256Stream* stream, const uint8_t* data, size_t length);
int32_t IMGSIGN_finishSHA256(IMGSIGN_SHA256Stream* stream, uint8_t* digest, uint32_t* digest_length);

// 0 when signature is a valid RSASSA-PKCS1-v1_5 SHA-256 signature of digest
// under the public key in key_text; ERR_SIGNATURE_MISMATCH when a
// well-formed signature carries another digest; other negative codes when
// the key or the signature cannot be processed.
int32_t IMGSIGN_verifySignature(const uint8_t* digest, uint32_t digest_length, const uint8_t* signature,
                                uint32_t signature_length, const uint8_t* key_text, uint32_t key_length);
