// Signatures of version-3 components: the signature record (tag 3: a 16-bit
// signature length, then the signature) over the SHA-256 of the payload.
// Signing uses OpenSSL on the host; checking is left to the boot manager's
// own toolkit (crypto/rsa.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/image_build.h"

// RSASSA-PKCS1-v1_5 signature with SHA-256 of payload, made with the RSA
// private key in the PEM file at private_key_path, or, for a PKCS#11 URI
// ("pkcs11:token=T;object=K;type=private;pin-value=PIN"), with the key in
// that token through OpenSSL's pkcs11 engine (tools/README.md).
bool image_sign_payload(std::span<const uint8_t> payload, const std::string& private_key_path,
                        std::vector<uint8_t>* signature, std::string* error);

// The header record carrying signature (tag 3).
std::vector<uint8_t> image_signature_record(std::span<const uint8_t> signature);

// The signature of a walked component (the last tag-3 record counts). False
// when it has none; false with *error set when that record is malformed
// (body shorter than 2 bytes, or a signature running past the record).
bool image_find_signature(std::span<const uint8_t> component, const ComponentInfo& info,
                          std::span<const uint8_t>* signature, std::string* error);

// The signed range of a walked component: its payload (empty when
// `component` does not hold it whole).
std::span<const uint8_t> image_payload(std::span<const uint8_t> component, const ComponentInfo& info);
