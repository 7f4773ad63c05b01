// imgtool verify: checks each signed component with the boot manager's own
// crypto toolkit against the keys given, as text or JSON.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "tools/image_build.h"
#include "tools/image_sign.h"
#include "tools/imgtool.h"
#include "tools/tool_text.h"

namespace {

// The key file's bytes are passed unchanged to IMGSIGN_verifySignature for each signed component.
struct VerifyKey {
    std::string path;
    std::vector<uint8_t> text;
};

// Reads the --key files and checks each is a public key the boot manager's
// toolkit reads. False with *exit_code set when one is not.
bool read_verify_keys(const ImgtoolImageArgs& args, std::vector<VerifyKey>* keys, int* exit_code) {
    // Keys are read in the order given; the first that fails stops everything, before the image is
    // read.
    for (const char* path : args.keys) {
        VerifyKey key{path, {}};
        std::string error;
        if (!tool_read_file(key.path, &key.text, &error)) {
            *exit_code = imgtool_fail(error);
            return false;
        }
        if (imgtool_looks_like_private_key(key.text)) {
            *exit_code = imgtool_fail(key.path + " is a private key: give its public half (openssl pkey -in " +
                                      key.path + " -pubout -out PUBLIC.pem)");
            return false;
        }
        // Anything over 65535 bytes is refused before it reaches the toolkit parser.
        if (key.text.size() > 0xFFFF) {
            *exit_code = imgtool_fail(key.path + " is too long for a public key");
            return false;
        }
        // The parse only proves the key is readable; the parsed key is released straight away, and
        // the text is kept.
        AsymmetricKey parsed = {0, nullptr};
        int32_t status = CA_MGMT_convertPublicKey(key.text.data(), static_cast<uint32_t>(key.text.size()), &parsed);
        KEY_release(&parsed);
        if (status != 0) {
            *exit_code = imgtool_fail(
                key.path + " is not a public key the boot manager reads: " + imgtool_crypto_status_text(status));
            return false;
        }
        keys->push_back(std::move(key));
    }
    return true;
}

enum class Verdict { unsigned_component, verified, not_verified };

// key is set only for verified; reason is set for not_verified; failures holds one entry per key
// that was tried and refused.
struct VerifyResult {
    Verdict verdict = Verdict::unsigned_component;
    std::string key;     // the key it verified with
    std::string reason;  // why not, in words
    struct Failure {
        std::string key;
        int32_t status;
    };
    std::vector<Failure> failures;  // per key tried
};

// Checks one component's signature against each key in turn.
VerifyResult verify_component(const ComponentInfo& c, const std::vector<VerifyKey>& keys) {
    VerifyResult result;
    std::span<const uint8_t> signature;
    std::string record_error;
    // A malformed signature record counts as signed but not verified; with no record at all the
    // result stays unsigned_component.
    if (!image_find_signature(c.bytes.whole, c, &signature, &record_error)) {
        if (!record_error.empty()) {
            result.verdict = Verdict::not_verified;
            result.reason = record_error;
        }
        return result;
    }
    // From here on the component counts as signed, whatever happens next.
    result.verdict = Verdict::not_verified;
    uint8_t digest[32];
    uint32_t digest_length = 0;
    // The digest covers the payload bytes only, not the header.
    int32_t status = IMGSIGN_computeSHA256(c.bytes.payload.data(), c.bytes.payload.size(), digest, &digest_length);
    if (status != 0) {
        result.reason = "hashing failed: " + imgtool_crypto_status_text(status);
        return result;
    }
    // The first key that verifies ends the search, and later keys are not tried; each refusal is
    // recorded.
    for (const VerifyKey& key : keys) {
        status = IMGSIGN_verifySignature(digest, digest_length, signature.data(),
                                         static_cast<uint32_t>(signature.size()), key.text.data(),
                                         static_cast<uint32_t>(key.text.size()));
        if (status == 0) {
            result.verdict = Verdict::verified;
            result.key = key.path;
            return result;
        }
        result.failures.push_back({key.path, status});
        // Per-key reasons are joined with "; ", as in "a.pem: X; b.pem: Y".
        result.reason += (result.reason.empty() ? "" : "; ") + key.path + ": " + imgtool_crypto_status_text(status);
    }
    // With an empty key list, a signed component ends here as not_verified, with no reason and no
    // failures.
    return result;
}

const char* verdict_name(Verdict v) {
    // These strings are the JSON verdict values; unsigned_component becomes "not_signed".
    return v == Verdict::verified ? "verified" : v == Verdict::not_verified ? "not_verified" : "not_signed";
}

}  // namespace

// Checks every signed component with the boot manager's toolkit against each
// key in turn. Exit 0 only when at least one component is signed and every
// signed component verifies with one of the keys.
int imgtool_verify(int argc, char** argv) {
    ImgtoolImageArgs args;
    int exit_code = 0;
    if (!imgtool_parse_image_args("verify", argc, argv, true, &args, &exit_code)) {
        return exit_code;
    }
    // The toolkit is initialised before read_verify_keys parses the keys.
    CRYPTO_init();
    std::vector<VerifyKey> keys;
    if (!read_verify_keys(args, &keys, &exit_code)) {
        return exit_code;
    }
    std::vector<uint8_t> image;
    std::vector<ComponentInfo> components;
    std::string error;
    if (!tool_read_file(args.image, &image, &error)) {
        return imgtool_fail(error);
    }
    // Unlike list, a malformed image fails here before anything is printed.
    if (!image_walk(image, &components, &error)) {
        return imgtool_fail(std::string(args.image) + ": malformed image: " + error);
    }
    size_t signed_count = 0, verified = 0;
    std::string json;
    for (const ComponentInfo& c : components) {
        const VerifyResult r = verify_component(c, keys);
        // Malformed records and hashing failures count as signed, so they keep ok false.
        signed_count += r.verdict != Verdict::unsigned_component ? 1 : 0;
        verified += r.verdict == Verdict::verified ? 1 : 0;
        // In JSON mode each component is appended to one string, which is printed after the counts
        // are known.
        if (args.json) {
            json += (json.empty() ? "\n  " : ",\n  ") + std::string("{\"offset\": ") + std::to_string(c.offset) +
                    ", \"type\": " + tool_json_string(imgtool_type_text(c.type)) +
                    ", \"verdict\": \"" + verdict_name(r.verdict) +
                    "\", \"key\": " + (r.key.empty() ? std::string("null") : tool_json_string(r.key)) +
                    ", \"reason\": " + (r.reason.empty() ? std::string("null") : tool_json_string(r.reason)) +
                    ", \"failures\": [";
            for (size_t i = 0; i < r.failures.size(); i++) {
                json += (i == 0 ? "" : ", ") + std::string("{\"key\": ") + tool_json_string(r.failures[i].key) +
                        ", \"status\": " + std::to_string(r.failures[i].status) +
                        ", \"reason\": " + tool_json_string(imgtool_crypto_status_text(r.failures[i].status)) + "}";
            }
            json += "]}";
            continue;
        }
        printf("0x%08llx  %-12s ", static_cast<unsigned long long>(c.offset), imgtool_type_text(c.type).c_str());
        if (r.verdict == Verdict::unsigned_component) {
            printf("not signed\n");
        } else if (r.verdict == Verdict::verified) {
            printf("signature verified with %s\n", r.key.c_str());
        } else if (r.failures.empty()) {
            printf("NOT VERIFIED: %s\n", r.reason.c_str());
        } else {
            printf("NOT VERIFIED (%s)\n", r.reason.c_str());
        }
    }
    // ok needs at least one signed component, so an image with none fails.
    const bool ok = signed_count > 0 && verified == signed_count;
    if (args.json) {
        printf("{\"file\": %s, \"signed\": %zu, \"verified\": %zu, \"ok\": %s, \"components\": [%s\n]}\n",
               tool_json_string(args.image).c_str(), signed_count, verified, ok ? "true" : "false", json.c_str());
    }
    fflush(stdout);
    // With no signed component the exit is a failure even though the JSON, already printed, says
    // ok false.
    if (signed_count == 0) {
        return imgtool_fail(std::string(args.image) + ": no component is signed");
    }
    if (!ok) {
        return imgtool_fail(std::string(args.image) + ": " + std::to_string(signed_count - verified) + " of " +
                            std::to_string(signed_count) + " signed component" + (signed_count == 1 ? "" : "s") +
                            " did not verify");
    }
    // The success summary is printed only in text mode; JSON carries the same counts.
    if (!args.json) {
        printf("%s: %zu signed component%s verified\n", args.image, verified, verified == 1 ? "" : "s");
    }
    return 0;
}
