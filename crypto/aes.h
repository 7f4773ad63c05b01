// AES block cipher (128, 192 and 256-bit keys) in ECB and CBC mode. The key
// store uses AES-128-CBC for the public-key files.
#pragma once

#include <cstdint>

constexpr int32_t AES_MODE_ECB = 1;
constexpr int32_t AES_MODE_CBC = 2;
constexpr int32_t AES_BLOCK_SIZE = 16;
constexpr int32_t AES_MAX_ROUND_KEY_WORDS = 60;

struct AESCtx {
    int32_t encrypt;    // 1 encryption context, 0 decryption
    int32_t mode;       // AES_MODE_ECB or AES_MODE_CBC
    int32_t key_bits;   // 128, 192 or 256
    int32_t rounds;     // 10, 12 or 14
    // Schedule for the context's direction: the encryption round keys, or
    // for decryption the same keys in reverse round order.
    uint32_t round_keys[AES_MAX_ROUND_KEY_WORDS];
    // The encryption schedule, whatever the direction.
    uint32_t enc_round_keys[AES_MAX_ROUND_KEY_WORDS];
};

// New zeroed context in CBC mode keyed with key_length bytes, or nullptr
// when allocation fails or the key is not 16, 24 or 32 bytes.
AESCtx* CreateAESCtx(const uint8_t* key, int32_t key_length, int32_t encrypt);

// Encrypts (encrypt != 0) or decrypts length bytes of data in place; iv is
// the 16-byte chaining buffer and holds the last ciphertext block afterwards,
// so consecutive calls continue one CBC stream. Returns a non-negative
// status on success, ERR_AES_BAD_LENGTH when length is not a multiple of 16.
int32_t DoAES(AESCtx* ctx, uint8_t* data, int32_t length, int32_t encrypt, uint8_t* iv);

// Wipes and frees *ctx and sets it to nullptr; returns 0.
int32_t ReleaseAESCtx(AESCtx** ctx);

int32_t AES_initKey(AESCtx* ctx, int32_t key_bits, const uint8_t* key, int32_t encrypt, int32_t mode);

// Process input_bits / 128 whole blocks from input to output (which may be
// the same buffer) and store the number of bits processed.
int32_t AES_encryptBlocks(AESCtx* ctx, uint8_t* iv, const uint8_t* input, int32_t input_bits, uint8_t* output,
                          int32_t* bits_processed);
int32_t AES_decryptBlocks(AESCtx* ctx, uint8_t* iv, const uint8_t* input, int32_t input_bits, uint8_t* output,
                          int32_t* bits_processed);
