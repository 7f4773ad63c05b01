// The boot manager's own crypto toolkit: conventions shared by all of its
// parts, one-time initialisation, digests and trace output.
//
// Every toolkit operation returns a signed 32-bit status: 0 (or a
// non-negative count where stated) for success, a negative code below for
// failure. Buffers and objects handed out by the toolkit come from the heap
// (malloc); plain buffers are released with free(), objects with their own
// release operation. Contexts holding key material are wiped before free.
//
// Headers of the other parts:
//   crypto/aes.h    AES block cipher, ECB and CBC
//   crypto/vlong.h  unsigned big integers and modular exponentiation
//   crypto/rsa.h    Base64, PEM, DER public keys, RSA PKCS#1 v1.5
//                   verification and the image-signature entry points
#pragma once

#include <cstddef>
#include <cstdint>

// Status codes.
constexpr int32_t ERR_NULL_POINTER = -6001;           // also: context of the wrong kind
constexpr int32_t ERR_DIVIDE_BY_ZERO = -6004;         // modular arithmetic with a zero modulus
constexpr int32_t ERR_BUFFER_TOO_SMALL = -6007;       // big integer to bytes
constexpr int32_t ERR_MEM_ALLOC_FAIL = -6101;         // also: zero-length input where data is required
constexpr int32_t ERR_BASE64_BAD_INPUT = -6501;       // length, character or padding
constexpr int32_t ERR_BASE64_UNINITIALIZED = -6502;   // CRYPTO_init has not built the table
constexpr int32_t ERR_RANDOM_OPEN = -7201;            // /dev/urandom cannot be opened
constexpr int32_t ERR_RANDOM_SHORT_READ = -7202;      // short read from /dev/urandom
constexpr int32_t ERR_DER_BAD_STRUCTURE = -7603;      // DER structure not as expected
constexpr int32_t ERR_DER_BAD_OID = -7604;            // unexpected object identifier
constexpr int32_t ERR_RSA_EXPONENT_TOO_LONG = -7605;  // public exponent over 4 bytes (key parsing)
constexpr int32_t ERR_BAD_LENGTH = -7609;             // signature or digest length mismatch
constexpr int32_t ERR_UNKNOWN_DIGEST = -7612;         // unknown digest algorithm identifier
constexpr int32_t ERR_RSA_MODULUS_TOO_LONG = -7621;   // modulus over 512 bytes (key parsing)
constexpr int32_t ERR_RSA_NO_KEY = -7701;             // no key given to an RSA operation
constexpr int32_t ERR_RSA_BAD_PADDING = -7702;        // PKCS#1 v1.5 block malformed
constexpr int32_t ERR_KEY_UNRECOGNIZED = -7703;       // key encoding not recognised
constexpr int32_t ERR_RSA_BAD_EXPONENT = -7706;       // exponent absent or over one word (verification)
constexpr int32_t ERR_RSA_BAD_MODULUS = -7707;        // modulus over 512 bytes (verification)
constexpr int32_t ERR_SIGNATURE_MISMATCH = -7711;     // signature carries another digest
constexpr int32_t ERR_AES_BAD_LENGTH = -7902;         // data not a multiple of 16 bytes
constexpr int32_t ERR_AES_BAD_DIRECTION = -7903;      // wrong direction, or mode unsupported decrypting
constexpr int32_t ERR_AES_BAD_KEY_LENGTH = -7904;     // key not 128, 192 or 256 bits
constexpr int32_t ERR_AES_BAD_MODE = -7907;           // mode unsupported encrypting

// Digest algorithms, named by the last arc of the object identifier of their
// ...WithRSAEncryption signature scheme.
constexpr int32_t DIGEST_MD2 = 2;
constexpr int32_t DIGEST_MD4 = 3;
constexpr int32_t DIGEST_MD5 = 4;
constexpr int32_t DIGEST_SHA1 = 5;
constexpr int32_t DIGEST_SHA256 = 11;
constexpr int32_t DIGEST_SHA384 = 12;
constexpr int32_t DIGEST_SHA512 = 13;
constexpr int32_t DIGEST_SHA224 = 14;

constexpr size_t DIGEST_MAX_SIZE = 64;   // output buffer of DIGEST_compute
constexpr size_t SHA256_DIGEST_SIZE = 32;
constexpr size_t SHA256_BLOCK_SIZE = 64;

// One-time initialisation: trace output, the Base64 decoding table and the
// random generator seeded from /dev/urandom. The first call returns 1 when
// every step worked, or the status of the step that failed (the steps after
// it are left undone); every later call returns 0 at once.
int32_t CRYPTO_init();

// Zeroes the first 64 bytes of out, computes the digest of data with the
// algorithm digest_id and stores its length. Only SHA-256 is computed;
// other identifiers give ERR_UNKNOWN_DIGEST.
int32_t DIGEST_compute(const uint8_t* data, size_t length, uint8_t* out, uint32_t* out_length,
                       int32_t digest_id);

// Incremental SHA-256.
struct SHA256Ctx {
    uint32_t state[8];
    uint64_t total_bytes;
    uint8_t block[SHA256_BLOCK_SIZE];
    uint32_t block_used;
};
int32_t SHA256_init(SHA256Ctx* ctx);
int32_t SHA256_update(SHA256Ctx* ctx, const uint8_t* data, size_t length);
// Writes the 32-byte digest and wipes the context.
int32_t SHA256_final(SHA256Ctx* ctx, uint8_t* out);

// One-shot SHA-256 of data into a 32-byte output.
int32_t SHA256_digest(const uint8_t* data, size_t length, uint8_t* out);

// Overwrites memory in a way the compiler cannot drop.
void CRYPTO_wipe(void* p, size_t length);

// Trace output. A call writes only when every bit of its class is set in the
// trace mask, which is fixed when the boot manager is built. Lines end in
// "\r\n"; the stream is flushed after every write.
constexpr uint32_t TRACE_MASK = 0x00400002;
constexpr uint32_t TRACE_CLASS_GLUE = 4;   // signature glue: hashing, key conversion, verification
constexpr uint32_t TRACE_CLASS_AES = 32;   // AES failures
void TRACE_printString(uint32_t trace_class, const char* text);
void TRACE_printInteger(uint32_t trace_class, int32_t value);
// "length = N\r\n", then each byte as two lower-case hex digits and a space,
// "\r\n" after every 16th byte and after an incomplete last line.
void TRACE_dump(uint32_t trace_class, const uint8_t* bytes, size_t length);
