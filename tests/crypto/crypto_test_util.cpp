#include "tests/crypto/crypto_test_util.h"

#include <gtest/gtest.h>

#include <random>

#include "crypto/crypto.h"
#include "crypto/rsa.h"

Bytes from_hex(const std::string& hex) {
    Bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int high = -1;
    for (char c : hex) {
        int v = nibble(c);
        if (v < 0) continue;  // spaces allowed
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

std::string to_hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    return b;
}

void crypto_ready() { CRYPTO_init(); }

std::string sha256_hex(const Bytes& data) {
    uint8_t out[32];
    EXPECT_EQ(SHA256_digest(data.data(), data.size(), out), 0);
    return to_hex(out, sizeof out);
}

AesPtr make_aes(const Bytes& key, bool encrypt) {
    return AesPtr(CreateAESCtx(key.data(), static_cast<int32_t>(key.size()), encrypt ? 1 : 0));
}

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

int32_t verify_signature(const Bytes& digest, const Bytes& signature, const std::string& key_text) {
    crypto_ready();
    return IMGSIGN_verifySignature(digest.data(), static_cast<uint32_t>(digest.size()), signature.data(),
                                   static_cast<uint32_t>(signature.size()),
                                   reinterpret_cast<const uint8_t*>(key_text.data()),
                                   static_cast<uint32_t>(key_text.size()));
}
