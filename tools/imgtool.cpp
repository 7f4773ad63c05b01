// imgtool: makes, lists and verifies switch images. See README.md ("Image tool").
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "security/keystore.h"
#include "tools/image_build.h"
#include "tools/image_sign.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  imgtool create [--cut N] [--pad BLOCK] OUT COMPONENT...\n"
    "      COMPONENT: type=NAME|NUMBER[,hdr=1|2|3][,id=A.B.C.D][,hdrlen=N][,v2bit][,len=N]\n"
    "                 [,record=TAG:HEXBYTES]...[,rawrecord=HEXBYTES]...[,sign=PRIVATE.pem]...\n"
    "                 [,payload=FILE]   (payload= takes the rest)\n"
    "      types: application uboot kernel rfs dft diags varc\n"
    "  imgtool list IMAGE\n"
    "  imgtool verify IMAGE --key PUBLIC.pem [--key PUBLIC.pem]...\n"
    "  imgtool keyfile KEYFILE --serial TEXT|--serial-hex HEX\n"
    "  imgtool keyfile KEYFILE --serial TEXT|--serial-hex HEX --create PUBLIC.pem\n"
    "  imgtool sample-os OUT [--diags] [--banner TEXT] [--print NAME]... [--env NAME=VALUE]...\n"
    "                        [--install-script FILE]\n"
    "  imgtool sample-gdb OUT   (gzip payload of the debugger stand-in)\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

int fail(const std::string& message) {
    fprintf(stderr, "imgtool: %s\n", message.c_str());
    return 1;
}

bool read_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    bool ok = ferror(f) == 0;
    fclose(f);
    if (!ok) {
        *error = "cannot read " + path;
    }
    return ok;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        *error = "cannot write " + path;
    }
    return ok;
}

bool parse_uint(const std::string& text, unsigned long long max, unsigned long long* value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) {
        return false;
    }
    *value = v;
    return true;
}

bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>* bytes) {
    if (text.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned long long v = 0;
        std::string pair = "0x" + text.substr(i, 2);
        if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !parse_uint(pair, 255, &v)) {
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Keys of a component text. New keys (a signature, say) are a
// handler and a row in kComponentKeys.
using KeyHandler = bool (*)(const std::string& value, ComponentRecipe* recipe, std::string* error);

bool key_type(const std::string& value, ComponentRecipe* recipe, std::string* error) {
    if (!image_type_from_text(value, &recipe->type)) {
        *error = "unknown component type '" + value + "' (a name or a number with bit 31 clear)";
        return false;
    }
    return true;
}

bool key_hdr(const std::string& value, ComponentRecipe* recipe, std::string* error) {
    if (value != "1" && value != "2" && value != "3") {
        *error = "header version '" + value + "' is not 1, 2 or 3";
        return false;
    }
    recipe->header_version = value[0] - '0';
    return true;
}

bool key_id(const std::string& value, ComponentRecipe* recipe, std::string* error) {
    if (!image_version_id_from_text(value, &recipe->id)) {
        *error = "version id '" + value + "' is not A.B.C.D with numbers 0 to 255";
        return false;
    }
    return true;
}

bool key_hdrlen(const std::string& value, ComponentRecipe* recipe, std::string* error) {
    unsigned long long v = 0;
    if (!parse_uint(value, 0xFFFF, &v)) {
        *error = "header length '" + value + "' is not a number up to 65535";
        return false;
    }
    recipe->header_length = static_cast<uint32_t>(v);
    return true;
}

bool key_v2bit(const std::string& value, ComponentRecipe* recipe, std::string* error) {
    if (!value.empty() && value != "1") {
        *error = "v2bit takes no value";
        return false;
    }
    recipe->v3_with_v2_bit = true;
    return true;
}

bool key_record(const std::string& value, ComponentRecipe* recipe, std::string* error) {
    size_t colon = value.find(':');
    unsigned long long tag = 0;
    std::vector<uint8_t> body;
    if (colon == std::string::npos || !parse_uint(value.substr(0, colon), 0xFFFF, &tag) ||
        !parse_hex_bytes(value.substr(colon + 1), &body) || body.size() > 0xFFFF - 4) {
        *error = "header record '" + value + "' is not TAG:HEXBYTES";
        return false;
    }
    std::vector<uint8_t> record = image_header_record(static_cast<uint16_t>(tag), body);
    recipe->records.insert(recipe->records.end(), record.begin(), record.end());
    return true;
}

// Bytes placed among the header records as given: records whose tag and
// length say anything at all (a malformed header, for tests of the boot
// manager's header walk).
bool key_rawrecord(const std::string& value, ComponentRecipe* recipe, std::string* error) {
    std::vector<uint8_t> bytes;
    if (value.empty() || !parse_hex_bytes(value, &bytes)) {
        *error = "raw record '" + value + "' is not HEXBYTES";
        return false;
    }
    recipe->records.insert(recipe->records.end(), bytes.begin(), bytes.end());
    return true;
}

// The private keys named by sign= for the component being parsed, in order;
// the signatures are made once its payload is known.
struct CreateSigning {
    std::vector<std::string> key_paths;
};
CreateSigning create_signing;

bool key_sign(const std::string& value, ComponentRecipe*, std::string* error) {
    if (value.empty()) {
        *error = "sign needs =PRIVATE.pem";
        return false;
    }
    create_signing.key_paths.push_back(value);
    return true;
}

// Adds a signature record over the payload per sign= key, in order, after
// any record= and rawrecord= records. The boot manager judges by the last.
bool sign_component(ComponentRecipe* recipe, std::string* error) {
    if (recipe->header_version != 3) {
        *error = "sign= needs hdr=3 (only version-3 headers carry records)";
        return false;
    }
    for (const std::string& key_path : create_signing.key_paths) {
        std::vector<uint8_t> signature;
        if (!image_sign_payload(recipe->payload, key_path, &signature, error)) {
            return false;
        }
        std::vector<uint8_t> record = image_signature_record(signature);
        recipe->records.insert(recipe->records.end(), record.begin(), record.end());
    }
    return true;
}

// A len word to store in place of the true one (a header that lies about
// its length: a component running past the end of the image, or a total
// that wraps past 2^32). The CRC is computed over the bytes as stored.
struct CreateLength {
    bool given = false;
    uint32_t len = 0;
};
CreateLength create_length;

bool key_len(const std::string& value, ComponentRecipe*, std::string* error) {
    unsigned long long v = 0;
    if (!parse_uint(value, 0xFFFFFFFFu, &v)) {
        *error = "len '" + value + "' is not a number up to 0xFFFFFFFF";
        return false;
    }
    create_length.given = true;
    create_length.len = static_cast<uint32_t>(v);
    return true;
}

bool key_payload(const std::string& value, ComponentRecipe* recipe, std::string* error) {
    recipe->payload.clear();
    return read_file(value, &recipe->payload, error);
}

struct ComponentKey {
    const char* name;
    KeyHandler handler;
};

constexpr ComponentKey kComponentKeys[] = {
    {"type", key_type},     {"hdr", key_hdr},       {"id", key_id},           {"hdrlen", key_hdrlen},
    {"v2bit", key_v2bit},   {"record", key_record}, {"rawrecord", key_rawrecord}, {"sign", key_sign},
    {"len", key_len},
    {"payload", key_payload},
};

// "type=kernel,hdr=3,id=1.2.3.4,payload=FILE". payload= takes the rest of
// the text, so that file names may hold commas.
bool parse_component(const std::string& text, ComponentRecipe* recipe, std::string* error) {
    bool have_type = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        if (key == "payload") {
            if (eq == std::string::npos) {
                *error = "payload needs =FILE";
                return false;
            }
            value = text.substr(pos + eq + 1);
            comma = std::string::npos;
        }
        const ComponentKey* found = nullptr;
        for (const ComponentKey& k : kComponentKeys) {
            if (key == k.name) {
                found = &k;
            }
        }
        if (found == nullptr) {
            *error = "unknown key '" + key + "'";
            return false;
        }
        if (!found->handler(value, recipe, error)) {
            return false;
        }
        have_type = have_type || key == "type";
        pos = comma == std::string::npos ? text.size() : comma + 1;
    }
    if (!have_type) {
        *error = "no type= given";
        return false;
    }
    return true;
}

// What an image goes through on its way to the switch: --cut N drops its
// last N bytes (a download cut short: the last component runs past the end);
// --pad BLOCK fills it up with 0x1A bytes to a multiple of BLOCK bytes, as an
// XMODEM receiver stores the last block of a file (128 or 1024).
struct CreateTransport {
    unsigned long long cut = 0;
    unsigned long long pad = 0;
};

int cmd_create(int argc, char** argv) {
    CreateTransport transport;
    while (argc >= 2 && (std::string(argv[0]) == "--cut" || std::string(argv[0]) == "--pad")) {
        const bool cut = std::string(argv[0]) == "--cut";
        unsigned long long v = 0;
        if (!parse_uint(argv[1], cut ? 0xFFFFFFFFull : 0x100000ull, &v) || (!cut && v == 0)) {
            return fail(std::string(argv[0]) + " takes a number" + (cut ? "" : " from 1 to 1048576"));
        }
        (cut ? transport.cut : transport.pad) = v;
        argc -= 2;
        argv += 2;
    }
    if (argc < 2) {
        return usage();
    }
    std::vector<ComponentRecipe> recipes;
    std::vector<CreateLength> lengths;
    for (int i = 1; i < argc; i++) {
        ComponentRecipe recipe;
        std::string error;
        create_signing.key_paths.clear();
        create_length = CreateLength{};
        if (!parse_component(argv[i], &recipe, &error) ||
            (!create_signing.key_paths.empty() && !sign_component(&recipe, &error))) {
            return fail("component " + std::to_string(i) + " (" + argv[i] + "): " + error);
        }
        recipes.push_back(std::move(recipe));
        lengths.push_back(create_length);
    }
    std::vector<uint8_t> image;
    std::vector<uint8_t> last;
    for (size_t i = 0; i < recipes.size(); i++) {
        std::string error;
        if (!image_build_component(recipes[i], &last, &error)) {
            return fail("component " + std::to_string(i + 1) + ": " + error);
        }
        if (lengths[i].given) {
            be32_put(last.data() + 4, lengths[i].len);
            image_update_crc(last);
        }
        image.insert(image.end(), last.begin(), last.end());
    }
    if (transport.cut > image.size()) {
        return fail("--cut " + std::to_string(transport.cut) + " is more than the " + std::to_string(image.size()) +
                    " bytes of the image");
    }
    image.resize(image.size() - transport.cut);
    while (transport.pad != 0 && image.size() % transport.pad != 0) {
        image.push_back(0x1A);
    }
    std::string error;
    if (!write_file(argv[0], image, &error)) {
        return fail(error);
    }
    if (last.size() < IMAGE_PROBE_SIZE) {
        fprintf(stderr,
                "imgtool: warning: the last component is %zu bytes long; the boot manager does not see a "
                "component shorter than 24 bytes at the end of an image\n",
                last.size());
    }
    printf("%s: %zu component%s, %zu bytes\n", argv[0], recipes.size(), recipes.size() == 1 ? "" : "s",
           image.size());
    return 0;
}

std::string type_text(uint32_t type) {
    const char* name = image_type_name(type);
    if (name != nullptr) {
        return name;
    }
    char number[16];
    snprintf(number, sizeof number, "0x%08x", type);
    return number;
}

void print_component(const ComponentInfo& c) {
    printf("0x%08llx  %-12s v%u  %7u  %10u  %10llu  %-15s 0x%08x %s\n", static_cast<unsigned long long>(c.offset),
           type_text(c.type).c_str(), c.parsed.version, c.parsed.header_length, c.parsed.payload_length,
           static_cast<unsigned long long>(c.total_length), image_version_id_text(c.header.id).c_str(),
           c.header.crc, c.crc_ok ? "ok" : "BAD");
    for (const HeaderRecordInfo& r : c.records) {
        printf("            record tag %u at header offset %u, length %u%s\n", r.tag, r.offset, r.length,
               r.tag == HDR_REC_SIGNATURE ? " (signature)" : "");
    }
    std::span<const uint8_t> signature;
    std::string error;
    if (image_find_signature(c.bytes.whole, c, &signature, &error)) {
        printf("            signed: %zu-byte signature over the SHA-256 of the payload\n", signature.size());
    } else if (!error.empty()) {
        printf("            signed, but the signature record is malformed: %s\n", error.c_str());
    }
}

int cmd_list(int argc, char** argv) {
    if (argc != 1) {
        return usage();
    }
    std::vector<uint8_t> image;
    std::string error;
    if (!read_file(argv[0], &image, &error)) {
        return fail(error);
    }
    std::vector<ComponentInfo> components;
    bool well_formed = image_walk(image, &components, &error);
    printf("%s: %zu bytes\n", argv[0], image.size());
    printf("offset      type         hdr  hdrlen     payload       total  id              crc\n");
    size_t bad = 0;
    for (const ComponentInfo& c : components) {
        print_component(c);
        bad += c.crc_ok ? 0 : 1;
    }
    fflush(stdout);
    if (!well_formed) {
        return fail(std::string(argv[0]) + ": malformed image: " + error);
    }
    if (bad > 0) {
        return fail(std::string(argv[0]) + ": " + std::to_string(bad) + " component" + (bad == 1 ? "" : "s") +
                    " with a bad CRC");
    }
    return 0;
}

struct VerifyKey {
    std::string path;
    std::vector<uint8_t> text;
};

// The keys of "--key PUBLIC.pem" pairs. False with *exit_code set when the
// arguments or a key file are wrong.
bool read_verify_keys(int argc, char** argv, std::vector<VerifyKey>* keys, int* exit_code) {
    for (int i = 0; i < argc; i += 2) {
        if (std::string(argv[i]) != "--key" || i + 1 >= argc) {
            *exit_code = usage();
            return false;
        }
        VerifyKey key{argv[i + 1], {}};
        std::string error;
        if (!read_file(key.path, &key.text, &error)) {
            *exit_code = fail(error);
            return false;
        }
        if (key.text.size() > 0xFFFF) {
            *exit_code = fail(key.path + " is too long for a public key");
            return false;
        }
        keys->push_back(std::move(key));
    }
    return true;
}

enum class Verdict { unsigned_component, verified, not_verified };

// Checks one component's signature against each key in turn and prints the
// verdict after its offset and type.
Verdict verify_component(const ComponentInfo& c, const std::vector<VerifyKey>& keys) {
    printf("0x%08llx  %-12s ", static_cast<unsigned long long>(c.offset), type_text(c.type).c_str());
    std::span<const uint8_t> signature;
    std::string record_error;
    if (!image_find_signature(c.bytes.whole, c, &signature, &record_error)) {
        if (record_error.empty()) {
            printf("not signed\n");
            return Verdict::unsigned_component;
        }
        printf("NOT VERIFIED: %s\n", record_error.c_str());
        return Verdict::not_verified;
    }
    uint8_t digest[32];
    uint32_t digest_length = 0;
    int32_t status = IMGSIGN_computeSHA256(c.bytes.payload.data(), c.bytes.payload.size(), digest, &digest_length);
    if (status != 0) {
        printf("NOT VERIFIED: hashing failed (status %d)\n", static_cast<int>(status));
        return Verdict::not_verified;
    }
    std::string failures;
    for (const VerifyKey& key : keys) {
        status = IMGSIGN_verifySignature(digest, digest_length, signature.data(),
                                         static_cast<uint32_t>(signature.size()), key.text.data(),
                                         static_cast<uint32_t>(key.text.size()));
        if (status == 0) {
            printf("signature verified with %s\n", key.path.c_str());
            return Verdict::verified;
        }
        failures += (failures.empty() ? "" : ", ") + std::string("status ") + std::to_string(status) + " with " +
                    key.path;
    }
    printf("NOT VERIFIED (%s)\n", failures.c_str());
    return Verdict::not_verified;
}

// Checks every signed component with the boot manager's toolkit against each
// key in turn. Exit 0 only when at least one component is signed and every
// signed component verifies with one of the keys.
int cmd_verify(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    std::vector<VerifyKey> keys;
    int exit_code = 0;
    if (!read_verify_keys(argc - 1, argv + 1, &keys, &exit_code)) {
        return exit_code;
    }
    std::vector<uint8_t> image;
    std::vector<ComponentInfo> components;
    std::string error;
    if (!read_file(argv[0], &image, &error)) {
        return fail(error);
    }
    if (!image_walk(image, &components, &error)) {
        return fail(std::string(argv[0]) + ": malformed image: " + error);
    }
    CRYPTO_init();
    size_t signed_count = 0, verified = 0;
    for (const ComponentInfo& c : components) {
        const Verdict verdict = verify_component(c, keys);
        signed_count += verdict != Verdict::unsigned_component ? 1 : 0;
        verified += verdict == Verdict::verified ? 1 : 0;
    }
    fflush(stdout);
    if (signed_count == 0) {
        return fail(std::string(argv[0]) + ": no component is signed");
    }
    if (verified != signed_count) {
        return fail(std::string(argv[0]) + ": " + std::to_string(signed_count - verified) + " of " +
                    std::to_string(signed_count) + " signed component" + (signed_count == 1 ? "" : "s") +
                    " did not verify");
    }
    printf("%s: %zu signed component%s verified\n", argv[0], verified, verified == 1 ? "" : "s");
    return 0;
}

// The 12 serial-number bytes from --serial TEXT (1 to 12 characters, the
// rest zero, as simboard stores it) or --serial-hex HEX (24 hex digits).
bool parse_serial(const std::string& option, const std::string& value, uint8_t serial[KEY_SERIAL_SIZE],
                  std::string* error) {
    memset(serial, 0, KEY_SERIAL_SIZE);
    if (option == "--serial") {
        if (value.empty() || value.size() > KEY_SERIAL_SIZE) {
            *error = "the serial number has 1 to 12 characters";
            return false;
        }
        memcpy(serial, value.data(), value.size());
        return true;
    }
    std::vector<uint8_t> bytes;
    if (option != "--serial-hex" || !parse_hex_bytes(value, &bytes) || bytes.size() != KEY_SERIAL_SIZE) {
        *error = "--serial-hex takes 24 hex digits (12 bytes)";
        return false;
    }
    memcpy(serial, bytes.data(), KEY_SERIAL_SIZE);
    return true;
}

std::string serial_text(const uint8_t serial[KEY_SERIAL_SIZE]) {
    std::string text;
    for (size_t i = 0; i < KEY_SERIAL_SIZE; i++) {
        char b[8];
        uint8_t c = serial[i];
        snprintf(b, sizeof b, c >= 0x20 && c < 0x7F && c != '\\' ? "%c" : "\\x%02x", c);
        text += b;
    }
    return text;
}

// Shows what a key file (from a switch's /user, or a simulated board's)
// decrypts to under a serial number, as the boot manager's key store loads
// it; or, with --create, makes one from a public key.
int cmd_keyfile(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        return usage();
    }
    uint8_t serial[KEY_SERIAL_SIZE];
    std::string error;
    if (!parse_serial(argv[1], argv[2], serial, &error)) {
        return fail(error);
    }
    if (argc == 5) {
        if (std::string(argv[3]) != "--create") {
            return usage();
        }
        std::vector<uint8_t> pem;
        if (!read_file(argv[4], &pem, &error)) {
            return fail(error);
        }
        pem.push_back(0);  // the key store encrypts the text with its NUL
        size_t length = 0;
        ByteBuffer cipher = imgsign_encrypt(serial, pem, &length);
        if (!cipher) {
            return fail("encryption failed");
        }
        if (!write_file(argv[0], std::vector<uint8_t>(cipher.get(), cipher.get() + length), &error)) {
            return fail(error);
        }
        printf("%s: %zu bytes, %s encrypted under serial \"%s\"\n", argv[0], length, argv[4],
               serial_text(serial).c_str());
        return 0;
    }
    std::vector<uint8_t> file;
    if (!read_file(argv[0], &file, &error)) {
        return fail(error);
    }
    printf("%s: %zu bytes, under serial \"%s\"\n", argv[0], file.size(), serial_text(serial).c_str());
    if (file.size() > KEY_FILE_MAX_SIZE) {
        return fail("longer than " + std::to_string(KEY_FILE_MAX_SIZE) +
                    " bytes: the boot manager refuses it and has no key");
    }
    if (file.size() % 16 != 0) {
        return fail("not a multiple of 16 bytes: the boot manager loads it as an empty key");
    }
    size_t length = 0;
    ByteBuffer plain = imgsign_decrypt(serial, file, &length);
    if (!plain) {
        return fail("decryption failed");
    }
    printf("decrypts to %zu bytes of key text:\n", length);
    std::string shown;
    for (size_t i = 0; i < length; i++) {
        uint8_t c = plain[i];
        char b[8];
        snprintf(b, sizeof b, (c >= 0x20 && c < 0x7F && c != '\\') || c == '\n' ? "%c" : "\\x%02x", c);
        shown += b;
    }
    fputs(shown.c_str(), stdout);
    if (shown.empty() || shown.back() != '\n') {
        putchar('\n');
    }
    CRYPTO_init();
    AsymmetricKey key = {0, nullptr};
    int32_t status = CA_MGMT_convertPublicKey(plain.get(), static_cast<uint32_t>(length), &key);
    uint32_t modulus_bytes = 0;
    if (status == 0) {
        VLONG_byteStringFromVlong(key.rsa->n, nullptr, &modulus_bytes);
    }
    KEY_release(&key);
    fflush(stdout);
    if (status != 0) {
        return fail("that is not a public key the boot manager can use (status " + std::to_string(status) +
                    "): signature checks with it fail; wrong serial number?");
    }
    printf("an RSA public key with a %u-bit modulus\n", modulus_bytes * 8);
    return 0;
}

int cmd_sample_os(int argc, char** argv) {
    if (argc < 1) {
        return usage();
    }
    SampleOsOptions options;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "--diags") {
            options.diags = true;
            continue;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        std::string value = argv[++i];
        if (opt == "--banner") {
            options.banner = value;
        } else if (opt == "--print") {
            options.print_variables.push_back(value);
        } else if (opt == "--env") {
            size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0 || value.find_first_of(" \t\n") != std::string::npos) {
                return fail("--env takes NAME=VALUE without blanks");
            }
            options.env_setup.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else if (opt == "--install-script") {
            std::vector<uint8_t> script;
            std::string error;
            if (!read_file(value, &script, &error)) {
                return fail(error);
            }
            options.install_script.assign(script.begin(), script.end());
        } else {
            return usage();
        }
    }
    if (!options.env_setup.empty() && options.install_script.empty()) {
        // The boot manager reads env-setup only after running install.sh.
        options.install_script = "# Nothing to install.\n";
    }
    std::vector<uint8_t> payload = image_sample_os_payload(options);
    std::string error;
    if (payload.empty()) {
        return fail("bad variable name for --print");
    }
    return write_file(argv[0], payload, &error) ? 0 : fail(error);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    std::string command = argv[1];
    if (command == "create") return cmd_create(argc - 2, argv + 2);
    if (command == "list") return cmd_list(argc - 2, argv + 2);
    if (command == "verify") return cmd_verify(argc - 2, argv + 2);
    if (command == "sample-os") return cmd_sample_os(argc - 2, argv + 2);
    if (command == "sample-gdb") {
        if (argc != 3) {
            return usage();
        }
        std::string error;
        return write_file(argv[2], image_sample_gdb_payload(), &error) ? 0 : fail(error);
    }
    if (command == "keyfile") return cmd_keyfile(argc - 2, argv + 2);
    return usage();
}
