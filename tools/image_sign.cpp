#include "tools/image_sign.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>

namespace {

std::string openssl_error() {
    unsigned long e = ERR_get_error();
    if (e == 0) {
        return "";
    }
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return std::string(": ") + text;
}

}  // namespace

bool image_sign_payload(std::span<const uint8_t> payload, const std::string& private_key_path,
                        std::vector<uint8_t>* signature, std::string* error) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(private_key_path.c_str(), "r"), fclose);
    if (!file) {
        *error = "cannot read private key " + private_key_path;
        return false;
    }
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                       EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        *error = private_key_path + " is not an RSA private key in PEM" + openssl_error();
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    size_t length = 0;
    if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_DigestSign(md.get(), nullptr, &length, payload.data(), payload.size()) <= 0) {
        *error = "cannot sign with " + private_key_path + openssl_error();
        return false;
    }
    signature->resize(length);
    if (EVP_DigestSign(md.get(), signature->data(), &length, payload.data(), payload.size()) <= 0) {
        *error = "cannot sign with " + private_key_path + openssl_error();
        return false;
    }
    signature->resize(length);
    if (length > 0xFFFF - 6) {
        *error = "the signature is too long for a header record";
        return false;
    }
    return true;
}

std::vector<uint8_t> image_signature_record(std::span<const uint8_t> signature) {
    std::vector<uint8_t> body(2);
    be16_put(body.data(), static_cast<uint16_t>(signature.size()));
    body.insert(body.end(), signature.begin(), signature.end());
    return image_header_record(HDR_REC_SIGNATURE, body);
}

bool image_find_signature(std::span<const uint8_t> component, const ComponentInfo& info,
                          std::span<const uint8_t>* signature, std::string* error) {
    ImageComponent c;
    ComponentBytes parts;
    if (info.parsed.version != 3 || image_component_in_memory(component, &c, &parts) != IMAGE_WALK_COMPONENT) {
        return false;
    }
    // image_walk has checked the records; the last signature record counts.
    HeaderRecordWalk walk = header_records_begin(parts.header);
    HeaderRecord r;
    HeaderRecord last;
    bool found = false;
    while (header_records_next(&walk, &r) == HEADER_RECORD_OK) {
        if (r.tag == HDR_REC_SIGNATURE) {
            last = r;
            found = true;
        }
    }
    if (!found) {
        return false;
    }
    if (header_record_signature(last, signature)) {
        return true;
    }
    if (last.body.size() < 2) {
        *error = "signature record without a signature length";
    } else {
        *error = "signature of " + std::to_string(be16_get(last.body.data())) + " bytes runs past its record";
    }
    return false;
}

std::span<const uint8_t> image_payload(std::span<const uint8_t> component, const ComponentInfo&) {
    ImageComponent c;
    ComponentBytes parts;
    image_component_in_memory(component, &c, &parts);
    return parts.payload;
}
