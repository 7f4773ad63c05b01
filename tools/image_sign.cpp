/*
 * Signs payloads and finds signatures for version-3 components on the host. image_sign_payload
 * loads an RSA private key, either from a PEM file or through OpenSSL's pkcs11 engine for a
 * "pkcs11:" URI, and makes an RSASSA-PKCS1-v1_5 signature over the SHA-256 of the payload.
 * image_signature_record wraps that signature as a tag-3 header record for a recipe's records.
 * image_find_signature and image_payload read a component back with the boot manager's own walk,
 * giving the signature and the signed bytes that a check needs.
 */
#include "tools/image_sign.h"

// The PKCS#11 engine (libp11's, package libengine-pkcs11-openssl) is reached
// through OpenSSL's ENGINE interface, which OpenSSL 3 keeps but marks
// deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Pops the oldest error from OpenSSL's error queue as ": TEXT" to append to a message. It returns
// an empty string when the queue is empty, so a message never ends in a bare colon. Longer error
// texts are cut to the 256-byte buffer.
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

namespace {

using PrivateKey = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

// The private key behind a PKCS#11 URI ("pkcs11:token=...;object=...",
// RFC 7512, with pin-value= or the engine asking), through the pkcs11
// engine. The module is IMGTOOL_PKCS11_MODULE when set, else the engine's
// own default (p11-kit's proxy, which loads the modules the system has
// registered, SoftHSM2's among them). The key never leaves the token: the
// engine signs there.
PrivateKey pkcs11_private_key(const std::string& uri, std::string* error) {
    PrivateKey key(nullptr, EVP_PKEY_free);
    ENGINE_load_builtin_engines();
    ENGINE* engine = ENGINE_by_id("pkcs11");
    if (engine == nullptr) {
        *error = "cannot load OpenSSL's pkcs11 engine (package libengine-pkcs11-openssl)" + openssl_error();
        return key;
    }
    // MODULE_PATH is set before ENGINE_init, which starts the engine with that module. When the
    // variable is unset, the engine's default module is used.
    const char* module = getenv("IMGTOOL_PKCS11_MODULE");
    if ((module != nullptr && ENGINE_ctrl_cmd_string(engine, "MODULE_PATH", module, 0) != 1) ||
        ENGINE_init(engine) != 1) {
        *error = std::string("cannot start the pkcs11 engine") + (module != nullptr ? " with " : "") +
                 (module != nullptr ? module : "") + openssl_error();
        // Only the structural reference from ENGINE_by_id is held here, since init failed or was
        // never reached, so ENGINE_finish is not called.
        ENGINE_free(engine);
        return key;
    }
    key.reset(ENGINE_load_private_key(engine, uri.c_str(), nullptr, nullptr));
    if (!key) {
        *error = "no private key at " + uri + " (token, object, type=private, pin-value?)" + openssl_error();
    }
    // Releases both the functional reference from ENGINE_init and the structural one from
    // ENGINE_by_id, on success and on failure alike.
    ENGINE_finish(engine);
    ENGINE_free(engine);
    return key;
}

PrivateKey pem_private_key(const std::string& path, std::string* error) {
    PrivateKey key(nullptr, EVP_PKEY_free);
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "r"), fclose);
    if (!file) {
        *error = "cannot read private key " + path + ": " + strerror(errno);
        return key;
    }
    // Any key type loads here. The RSA check comes later in image_sign_payload, for both key
    // sources.
    key.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key) {
        *error = path + " is not an RSA private key in PEM" + openssl_error();
    }
    return key;
}

}  // namespace

bool image_sign_payload(std::span<const uint8_t> payload, const std::string& private_key_path,
                        std::vector<uint8_t>* signature, std::string* error) {
    // A prefix test: only a path starting with "pkcs11:" goes to the token, and any other text is
    // opened as a PEM file.
    const bool in_token = private_key_path.rfind("pkcs11:", 0) == 0;
    PrivateKey key = in_token ? pkcs11_private_key(private_key_path, error) : pem_private_key(private_key_path, error);
    if (!key) {
        return false;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        *error = private_key_path + " is not an RSA private key";
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    size_t length = 0;
    // EVP_DigestSignInit hashes the payload with SHA-256 itself, and PKCS#1 v1.5 padding is set
    // explicitly on the context it returns. The first EVP_DigestSign, with a null buffer, only
    // reports the largest signature length.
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
    // The second call may give a shorter length than the first, so the vector is trimmed to the
    // bytes actually written.
    signature->resize(length);
    // A record holds a 4-byte tag and length, a 2-byte signature length and the signature in a
    // 16-bit record length, so the signature can be at most 0xFFFF - 6 bytes. A 4096-bit key gives
    // 512 bytes, well within that.
    if (length > 0xFFFF - 6) {
        *error = "the signature is too long for a header record";
        return false;
    }
    return true;
}

// Body is the 16-bit big-endian signature length, then the signature. For a 256-byte signature the
// body is 258 bytes and the record 262. The cast is exact for signatures from image_sign_payload,
// which caps their length.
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
    // Returns false without setting *error for a component that is not version 3 or that the
    // in-memory walk cannot take as a whole component.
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
    // For a malformed record, the body is read again only to say why: no room for the length
    // field, or a stated length past the body (a 10-byte body stating 300 gives "signature of 300
    // bytes runs past its record").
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

// Splits the component with image_component_in_memory and returns its payload view, which points
// into `component`.
std::span<const uint8_t> image_payload(std::span<const uint8_t> component, const ComponentInfo&) {
    ImageComponent c;
    ComponentBytes parts;
    image_component_in_memory(component, &c, &parts);
    return parts.payload;
}
