// Messages, files, numbers and texts imgtool's commands share (tools/imgtool.h).
#include "tools/imgtool.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "image/image_format.h"

// Any argument starting with '-' is refused, "-" alone included. The message suggests the "./"
// prefix, which makes a file named like an option reachable.
bool imgtool_file_operand_ok(const char* command, const char* arg, int* exit_code) {
    if (arg[0] == '-') {
        *exit_code =
            imgtool_usage_error(command, std::string("unknown option '") + arg + "' (a file named so: ./" + arg + ")");
        return false;
    }
    return true;
}

int imgtool_fail(const std::string& message) {
    fprintf(stderr, "imgtool: %s\n", message.c_str());
    return 1;
}

bool imgtool_write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    // errno is cleared so that a failing fwrite leaves its own reason. The first error found is
    // kept, and EIO stands in when neither fwrite nor fclose set errno.
    errno = 0;
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int write_errno = errno;
    // fclose flushes buffered data, so a write error may only show here. Its failure makes the
    // whole write fail.
    if (fclose(f) != 0) {
        ok = false;
        write_errno = write_errno != 0 ? write_errno : errno;
    }
    if (!ok) {
        *error = "cannot write " + path + ": " + strerror(write_errno != 0 ? write_errno : EIO);
    }
    return ok;
}

bool imgtool_parse_uint(const std::string& text, unsigned long long max, unsigned long long* value) {
    // Signs are refused up front because strtoull takes a leading '-' and negates the value
    // instead of failing.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    // Base 0 follows C rules: "31" is 31, "0x1F" is 31, "037" is 31 (octal). ERANGE, trailing text
    // such as "12k" and values above max are all refused.
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) {
        return false;
    }
    *value = v;
    return true;
}

bool imgtool_parse_hex_bytes(const std::string& text, std::vector<uint8_t>* bytes) {
    // Each byte needs two digits, so odd lengths fail. For example, "a1FF" appends 0xA1 then 0xFF.
    // Bytes appended before a bad pair stay in *bytes.
    if (text.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned long long v = 0;
        std::string pair = "0x" + text.substr(i, 2);
        // Both characters must be hex digits before the pair, prefixed with "0x", is read as a
        // number up to 255.
        if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !imgtool_parse_uint(pair, 255, &v)) {
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

std::string imgtool_type_text(uint32_t type) {
    const char* name = image_type_name(type);
    if (name != nullptr) {
        return name;
    }
    char number[16];
    // A type without a name prints as eight hex digits, e.g. 0x1234 as "0x00001234".
    snprintf(number, sizeof number, "0x%08x", type);
    return number;
}

std::string imgtool_crypto_status_text(int32_t status) {
    switch (status) {
    case ERR_RSA_BAD_PADDING:
        return "signature does not match this key";
    case ERR_SIGNATURE_MISMATCH:
        return "signature made with this key over other bytes: the payload changed after signing";
    case ERR_BAD_LENGTH:
        return "signature length does not match the key's modulus";
    case ERR_UNKNOWN_DIGEST:
        return "signature names a digest other than SHA-256";
    case ERR_RSA_BAD_EXPONENT:
        return "the key's public exponent is longer than the toolkit takes";
    case ERR_RSA_BAD_MODULUS:
    case ERR_RSA_MODULUS_TOO_LONG:
        return "the key's modulus is longer than 4096 bits";
    case ERR_RSA_EXPONENT_TOO_LONG:
        return "the key's public exponent is longer than 4 bytes";
    case ERR_KEY_UNRECOGNIZED:
        return "the text is no PEM public key";
    case ERR_DER_BAD_STRUCTURE:
        return "the PEM text does not hold a public key's DER structure";
    case ERR_DER_BAD_OID:
        return "the key is not an RSA key";
    case ERR_BASE64_BAD_INPUT:
        return "the PEM text's Base64 is malformed";
    case ERR_MEM_ALLOC_FAIL:
        return "the text is empty, or memory ran out";
    // Statuses without a wording of their own show their number.
    default:
        return "the crypto toolkit's status " + std::to_string(status);
    }
}

bool imgtool_looks_like_private_key(const std::vector<uint8_t>& text) {
    const std::string s(text.begin(), text.end());
    // Matches the closing dashes of a PEM "BEGIN ... PRIVATE KEY" line, so plain, RSA and
    // encrypted private keys all count.
    return s.find("PRIVATE KEY-----") != std::string::npos;
}

bool imgtool_parse_image_args(const char* command, int argc, char** argv, bool with_keys, ImgtoolImageArgs* args,
                              int* exit_code) {
    // Options and the operand may come in any order. For example, "--key a.pem img --json" gives
    // image img, keys [a.pem] and json set. Every word that is not an option must pass the
    // file-operand check, and a second operand is refused.
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--json") == 0) {
            args->json = true;
        } else if (with_keys && strcmp(argv[i], "--key") == 0) {
            if (i + 1 >= argc) {
                *exit_code = imgtool_usage_error(command, "--key needs a PUBLIC.pem file");
                return false;
            }
            if (!imgtool_file_operand_ok(command, argv[i + 1], exit_code)) {
                return false;
            }
            args->keys.push_back(argv[++i]);
        } else if (!imgtool_file_operand_ok(command, argv[i], exit_code)) {
            return false;
        } else if (args->image != nullptr) {
            *exit_code = imgtool_usage_error(
                command, std::string("unexpected argument '") + argv[i] + "' after IMAGE " + args->image);
            return false;
        } else {
            args->image = argv[i];
        }
    }
    // Checked after the loop, so a missing IMAGE is reported only once all words are read, and
    // verify also needs at least one --key.
    if (args->image == nullptr) {
        *exit_code = imgtool_usage_error(command, "no IMAGE given");
        return false;
    }
    if (with_keys && args->keys.empty()) {
        *exit_code = imgtool_usage_error(command, "no --key PUBLIC.pem given");
        return false;
    }
    return true;
}
