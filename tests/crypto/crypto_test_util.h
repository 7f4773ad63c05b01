// Helpers shared by the crypto toolkit tests: hex conversion and OpenSSL as
// an independent reference (key generation, signing, raw RSA).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string& hex);
std::string to_hex(const uint8_t* p, size_t n);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
Bytes bytes_of(const std::string& text);
Bytes random_bytes(size_t n, uint32_t seed);

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh RSA key pair from OpenSSL.
Pkey rsa_generate(int bits, unsigned long exponent = 65537);
// Public key as PEM SubjectPublicKeyInfo text, as DER SubjectPublicKeyInfo,
// and as DER PKCS#1 RSAPublicKey.
std::string rsa_public_pem(EVP_PKEY* key);
Bytes rsa_public_spki_der(EVP_PKEY* key);
Bytes rsa_public_pkcs1_der(EVP_PKEY* key);
// PKCS#1 v1.5 SHA-256 signature of message made by OpenSSL.
Bytes rsa_sign_sha256(EVP_PKEY* key, const Bytes& message);
// The raw private operation block^d mod n (block of modulus length).
Bytes rsa_private_raw(EVP_PKEY* key, const Bytes& block);
// Modulus length in bytes.
size_t rsa_size(EVP_PKEY* key);
Bytes sha256_openssl(const Bytes& data);

// Ensures the toolkit is initialised (Base64 table built).
void crypto_ready();
