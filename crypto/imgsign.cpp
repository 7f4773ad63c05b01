// The entry points of image signature checking: hashing a component's
// signed range, converting a PEM public key, verifying a signature.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_internal.h"
#include "crypto/rsa.h"

namespace {

// Writes "status = N\r\n" under the glue class. The built mask 0x00400002 ANDed with class 4 gives
// 0, so every glue trace in this file, including this one, writes nothing unless the mask is
// changed.
void trace_status(int32_t status) {
    TRACE_printString(TRACE_CLASS_GLUE, "status = ");
    TRACE_printInteger(TRACE_CLASS_GLUE, status);
    TRACE_printString(TRACE_CLASS_GLUE, "\r\n");
}

// Calls VLONG_byteStringFromVlong twice. The first call has no buffer and only learns the byte
// length. The second fills a buffer of exactly that length.
void trace_vlong(const char* label, const vlong* v) {
    TRACE_printString(TRACE_CLASS_GLUE, label);
    uint32_t length = 0;
    if (VLONG_byteStringFromVlong(v, nullptr, &length) < 0) {
        TRACE_printString(TRACE_CLASS_GLUE, "Call VLONG_byteStringFromVlong failed\n");
        return;
    }
    // The CryptoPtr frees the buffer on every return from here on.
    CryptoPtr<uint8_t> bytes(static_cast<uint8_t*>(CRYPTO_alloc(length)));
    if (!bytes || VLONG_byteStringFromVlong(v, bytes.get(), &length) < 0) {
        TRACE_printString(TRACE_CLASS_GLUE, "Call VLONG_byteStringFromVlong failed\n");
        return;
    }
    TRACE_dump(TRACE_CLASS_GLUE, bytes.get(), length);
}

}  // namespace

// Clears digest_length before any work, so a failure after the null checks leaves it 0. On success
// it is 32 and digest holds the SHA-256 value.
int32_t IMGSIGN_computeSHA256(const uint8_t* data, size_t length, uint8_t* digest, uint32_t* digest_length) {
    TRACE_printString(TRACE_CLASS_GLUE, "IMGSIGN_computeSHA256: ");
    if (data == nullptr || digest == nullptr || digest_length == nullptr) {
        trace_status(ERR_NULL_POINTER);
        return ERR_NULL_POINTER;
    }
    *digest_length = 0;
    // Sized DIGEST_MAX_SIZE because DIGEST_compute zeroes 64 bytes of its output. The caller's
    // digest therefore needs room for only the 32 copied below.
    uint8_t local[DIGEST_MAX_SIZE];
    uint32_t local_length = 0;
    int32_t status = DIGEST_compute(data, length, local, &local_length, DIGEST_SHA256);
    if (status < 0) {
        trace_status(status);
        return status;
    }
    memcpy(digest, local, SHA256_DIGEST_SIZE);
    *digest_length = SHA256_DIGEST_SIZE;
    TRACE_dump(TRACE_CLASS_GLUE, digest, SHA256_DIGEST_SIZE);
    return 0;
}

// Must come before update and finish. Recording the status lets the later calls stop at the first
// failure.
int32_t IMGSIGN_beginSHA256(IMGSIGN_SHA256Stream* stream) {
    if (stream == nullptr) {
        return ERR_NULL_POINTER;
    }
    stream->status = SHA256_init(&stream->sha);
    return stream->status;
}

int32_t IMGSIGN_updateSHA256(IMGSIGN_SHA256Stream* stream, const uint8_t* data, size_t length) {
    if (stream == nullptr) {
        return ERR_NULL_POINTER;
    }
    // The error sticks: once status is non-zero, updates skip hashing and return that code. A null
    // data pointer stores ERR_NULL_POINTER and poisons the stream.
    if (stream->status == 0) {
        stream->status = data == nullptr ? ERR_NULL_POINTER : SHA256_update(&stream->sha, data, length);
    }
    return stream->status;
}

// Finishes with whatever status the stream carries. It writes the digest only if every earlier
// step returned 0.
int32_t IMGSIGN_finishSHA256(IMGSIGN_SHA256Stream* stream, uint8_t* digest, uint32_t* digest_length) {
    TRACE_printString(TRACE_CLASS_GLUE, "IMGSIGN_computeSHA256: ");
    if (stream == nullptr || digest == nullptr || digest_length == nullptr) {
        trace_status(ERR_NULL_POINTER);
        return ERR_NULL_POINTER;
    }
    *digest_length = 0;
    uint8_t local[SHA256_DIGEST_SIZE];
    int32_t status = stream->status;
    if (status == 0) {
        status = SHA256_final(&stream->sha, local);
    }
    // Wiped on success and failure alike, so no hash state is left in the stream.
    CRYPTO_wipe(&stream->sha, sizeof stream->sha);
    // Marks the stream used up. After a successful finish the status becomes -6001, so a further
    // update or finish without a new begin returns -6001 instead of hashing.
    stream->status = status != 0 ? status : ERR_NULL_POINTER;  // finished: no further use
    if (status < 0) {
        trace_status(status);
        return status;
    }
    memcpy(digest, local, SHA256_DIGEST_SIZE);
    *digest_length = SHA256_DIGEST_SIZE;
    TRACE_dump(TRACE_CLASS_GLUE, digest, SHA256_DIGEST_SIZE);
    return 0;
}

// Tries PEM first. If PEM_decode fails for any reason, the same bytes are parsed as DER. On
// success key holds a heap RSAKey that the caller releases with KEY_release.
int32_t CA_MGMT_convertPublicKey(const uint8_t* key_text, uint32_t key_length, AsymmetricKey* key) {
    TRACE_printString(TRACE_CLASS_GLUE, "CA_MGMT_convertPublicKey: ");
    if (key_text == nullptr || key == nullptr) {
        trace_status(ERR_NULL_POINTER);
        return ERR_NULL_POINTER;
    }
    uint8_t* der = nullptr;
    uint32_t der_length = 0;
    int32_t status = PEM_decode(key_text, key_length, &der, &der_length);
    if (status == 0) {
        status = KEY_fromDer(der, der_length, key);
        // The decoded DER buffer comes from the heap and is freed whether parsing worked or not.
        CRYPTO_free(der);
    } else {
        // Not PEM: perhaps DER already.
        status = KEY_fromDer(key_text, key_length, key);
    }
    if (status < 0) {
        trace_status(status);
        return status;
    }
    // key->rsa cannot be null here: KEY_fromDer returns 0 only after rsa_public_key has set it.
    TRACE_printString(TRACE_CLASS_GLUE, "key type = ");
    TRACE_printInteger(TRACE_CLASS_GLUE, key->type);
    TRACE_printString(TRACE_CLASS_GLUE, ", private key = ");
    TRACE_printInteger(TRACE_CLASS_GLUE, key->rsa->private_key);
    TRACE_printString(TRACE_CLASS_GLUE, "\r\n");
    trace_vlong("Modulus: ", key->rsa->n);
    trace_vlong("Exponent: ", key->rsa->e);
    return 0;
}

int32_t IMGSIGN_verifySignature(const uint8_t* digest, uint32_t digest_length, const uint8_t* signature,
                                uint32_t signature_length, const uint8_t* key_text, uint32_t key_length) {
    TRACE_printString(TRACE_CLASS_GLUE, "IMGSIGN_verifySignature: ");
    if (digest == nullptr || signature == nullptr || key_text == nullptr) {
        trace_status(ERR_NULL_POINTER);
        return ERR_NULL_POINTER;
    }
    // Starts empty so that KEY_release and the release inside rsa_public_key find no earlier
    // RSAKey.
    AsymmetricKey key = {0, nullptr};
    int32_t status = CA_MGMT_convertPublicKey(key_text, key_length, &key);
    if (status < 0) {
        trace_status(status);
        return status;
    }
    uint8_t extracted[DIGEST_MAX_SIZE];
    uint32_t extracted_length = 0;
    int32_t digest_id = 0;
    status = RSA_extractDigest(key.rsa, signature, signature_length, extracted, &extracted_length, &digest_id);
    if (status == 0) {
        // Lengths are compared first, so memcmp runs only when both sides have digest_length
        // bytes. Only length and bytes decide the match.
        if (extracted_length != digest_length || memcmp(extracted, digest, digest_length) != 0) {
            status = ERR_SIGNATURE_MISMATCH;
        } else {
            TRACE_printString(TRACE_CLASS_GLUE, "signature ");
            TRACE_dump(TRACE_CLASS_GLUE, signature, signature_length);
            TRACE_printString(TRACE_CLASS_GLUE, "decrypted signature ");
            TRACE_dump(TRACE_CLASS_GLUE, extracted, extracted_length);
        }
    }
    // Reached on match, mismatch and extraction failure, so the converted key is always released
    // once conversion has succeeded.
    KEY_release(&key);
    if (status < 0) {
        trace_status(status);
    }
    return status;
}
