// Helpers shared by the crypto toolkit tests: hex and byte strings, and thin
// owners for the toolkit's AES contexts and big integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/vlong.h"

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string& hex);
std::string to_hex(const uint8_t* p, size_t n);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
Bytes bytes_of(const std::string& text);
template <size_t N>
Bytes bytes_of(const uint8_t (&array)[N]) {
    return Bytes(array, array + N);
}
// The same bytes on every machine for the same seed (std::mt19937).
Bytes random_bytes(size_t n, uint32_t seed);

// Ensures the toolkit is initialised (Base64 table built).
void crypto_ready();

// SHA256_digest as lower-case hex.
std::string sha256_hex(const Bytes& data);

struct AesCtxFree {
    void operator()(AESCtx* c) const { ReleaseAESCtx(&c); }
};
using AesPtr = std::unique_ptr<AESCtx, AesCtxFree>;
// CBC context from CreateAESCtx; null if the key is refused.
AesPtr make_aes(const Bytes& key, bool encrypt);

struct VlongFree {
    void operator()(vlong* v) const { VLONG_freeVlong(&v); }
};
using Vlong = std::unique_ptr<vlong, VlongFree>;
Vlong vlong_of(const Bytes& b);
Bytes bytes_of_vlong(const vlong* v);

// IMGSIGN_verifySignature with the key as text (PEM, Base64 or DER bytes).
int32_t verify_signature(const Bytes& digest, const Bytes& signature, const std::string& key_text);
