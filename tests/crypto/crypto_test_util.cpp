/*
 * Supplies the test helpers: hex and text conversion, seeded pseudo-random bytes, and thin
 * wrappers that use OpenSSL's EVP interface to make RSA keys, export their public halves in three
 * encodings, sign with SHA-256, run the raw private operation and hash. Keys come back as Pkey, so
 * its deleter frees them, while the export, sign and raw wrappers borrow an EVP_PKEY* and leave
 * ownership with the caller. The sign and raw wrappers call OpenSSL twice: a first call with a
 * null output learns the maximum length, and a second fills the buffer, which is then trimmed to
 * the length written.
 */
#include "tests/crypto/crypto_test_util.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <random>
#include <stdexcept>

#include "crypto/crypto.h"

// Any character that is not a hex digit is skipped, not only spaces, so "4d 61" and "4d:61" both
// give two bytes; a dangling final digit is dropped, so "abc" gives the single byte 0xab.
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

// The same n and seed always give the same bytes, which lets tests pin expected digests; each byte
// is the low 8 bits of one mt19937 output.
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    return b;
}

Pkey rsa_generate(int bits, unsigned long exponent) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0) {
        throw std::runtime_error("RSA key generation failed");
    }
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

std::string rsa_public_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

Bytes rsa_public_spki_der(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // With *der null, i2d_PUBKEY allocates the buffer itself and returns its length, hence the
    // OPENSSL_free once the bytes are copied.
    int n = i2d_PUBKEY(key, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

Bytes rsa_public_pkcs1_der(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int n = i2d_PublicKey(key, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

Bytes rsa_sign_sha256(EVP_PKEY* key, const Bytes& message) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t n = 0;
    if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) <= 0 ||
        EVP_DigestSign(md, nullptr, &n, message.data(), message.size()) <= 0) {
        throw std::runtime_error("sign failed");
    }
    // n from the sizing call is only an upper bound; the resize keeps the bytes the second call
    // reports.
    Bytes sig(n);
    EVP_DigestSign(md, sig.data(), &n, message.data(), message.size());
    sig.resize(n);
    EVP_MD_CTX_free(md);
    return sig;
}

Bytes rsa_private_raw(EVP_PKEY* key, const Bytes& block) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t n = 0;
    // With RSA_NO_PADDING the sign operation is plain exponentiation by the private exponent, so
    // block must be exactly as long as the modulus.
    if (EVP_PKEY_sign_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx, nullptr, &n, block.data(), block.size()) <= 0) {
        throw std::runtime_error("raw RSA failed");
    }
    Bytes out(n);
    if (EVP_PKEY_sign(ctx, out.data(), &n, block.data(), block.size()) <= 0) {
        throw std::runtime_error("raw RSA failed");
    }
    out.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

size_t rsa_size(EVP_PKEY* key) { return static_cast<size_t>(EVP_PKEY_get_size(key)); }

Bytes sha256_openssl(const Bytes& data) {
    Bytes d(32);
    SHA256(data.data(), data.size(), d.data());
    return d;
}

void crypto_ready() { CRYPTO_init(); }
