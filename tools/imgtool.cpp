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
#include "tools/tool_text.h"

namespace {

#ifndef BOOTMGR_SOURCE_VERSION
#define BOOTMGR_SOURCE_VERSION "unknown"
#endif

// One command: its name, the usage lines after its name, and what it does.
using CommandHelp = ToolCommand;

constexpr CommandHelp kCommands[] = {
    {"create",
     "[--cut N] [--pad BLOCK] OUT COMPONENT...\n"
     "    COMPONENT: type=NAME|NUMBER[,hdr=1|2|3][,id=A.B.C.D][,hdrlen=N][,v2bit][,len=N]\n"
     "               [,record=TAG:HEXBYTES]...[,rawrecord=HEXBYTES]...[,sign=PRIVATE.pem|pkcs11:URI]...\n"
     "               [,payload=FILE]   (payload= takes the rest)\n"
     "    types: application uboot kernel rfs dft diags varc\n",
     "Writes an image: the components in the order given, each with its CRC.\n"
     "sign= adds a signature record (RSASSA-PKCS1-v1_5, SHA-256) made with a PEM\n"
     "private key or a key in a PKCS#11 token. --cut N drops the last N bytes,\n"
     "--pad BLOCK fills up with 0x1A to a multiple of BLOCK bytes (as XMODEM\n"
     "stores the last block).\n"},
    {"list", "[--json] IMAGE\n",
     "Lists the components of IMAGE: offset, type, header version and length,\n"
     "payload and total length, version id, stored CRC and its verdict (with the\n"
     "computed CRC when they differ), the header records and signatures.\n"
     "Exit 1 on a malformed image or a bad CRC. --json: one JSON object\n"
     "(tools/README.md).\n"},
    {"verify", "[--json] IMAGE --key PUBLIC.pem [--key PUBLIC.pem]...\n",
     "Checks the signature of every signed component with the boot manager's own\n"
     "crypto toolkit against each key in turn. Exit 0 only when a component is\n"
     "signed and every signed component verifies with one of the keys. --json:\n"
     "one JSON object (tools/README.md).\n"},
    {"keyfile", "KEYFILE --serial TEXT|--serial-hex HEX [--create PUBLIC.pem]\n",
     "Shows what a key file of a switch's /user decrypts to under a serial number\n"
     "(12 characters, or 24 hex digits), and whether the boot manager can use it;\n"
     "with --create, makes such a file from a public key.\n"},
    {"sample-os",
     "OUT [--diags] [--banner TEXT] [--print NAME]... [--env NAME=VALUE]...\n"
     "                    [--install-script FILE]\n",
     "Writes the Application OS stand-in: a gzip tar archive to use as the\n"
     "payload of an application (or, with --diags, diags) component.\n"},
    {"sample-gdb", "OUT\n",
     "Writes the gzip payload of the simulated board's debugger stand-in.\n"},
};

const CommandHelp* find_command(const std::string& name) { return tool_find_command(kCommands, name); }

void print_usage(FILE* out) { tool_print_usage(out, "imgtool", kCommands); }

int usage() {
    print_usage(stderr);
    return 2;
}

// A usage error of one command: what was wrong, then that command's usage.
int usage_error(const char* command, const std::string& message) {
    fprintf(stderr, "imgtool %s: %s\nusage: imgtool %s %s", command, message.c_str(), command,
            find_command(command)->usage);
    return 2;
}

int command_help(const CommandHelp& c) {
    printf("usage: imgtool %s %s\n%s", c.name, c.usage, c.help);
    return 0;
}

bool is_help(const char* arg) { return tool_is_help(arg); }

// A file operand: never an option-like word (an unknown option, or a
// mistyped one, is not taken for a file name).
bool file_operand_ok(const char* command, const char* arg, int* exit_code) {
    if (arg[0] == '-') {
        *exit_code = usage_error(command, std::string("unknown option '") + arg + "' (a file named so: ./" + arg + ")");
        return false;
    }
    return true;
}

int fail(const std::string& message) {
    fprintf(stderr, "imgtool: %s\n", message.c_str());
    return 1;
}


bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    errno = 0;
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int write_errno = errno;
    if (fclose(f) != 0) {
        ok = false;
        write_errno = write_errno != 0 ? write_errno : errno;
    }
    if (!ok) {
        *error = "cannot write " + path + ": " + strerror(write_errno != 0 ? write_errno : EIO);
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
    return tool_read_file(value, &recipe->payload, error);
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
    if (argc >= 1 && (strcmp(argv[0], "--cut") == 0 || strcmp(argv[0], "--pad") == 0)) {
        return usage_error("create", std::string(argv[0]) + " needs a number");
    }
    if (argc < 1) {
        return usage_error("create", "no OUT file given");
    }
    int exit_code = 0;
    for (int i = 0; i < argc; i++) {
        if (!file_operand_ok("create", argv[i], &exit_code)) {
            return exit_code;
        }
    }
    if (argc < 2) {
        return usage_error("create", "no COMPONENT given after " + std::string(argv[0]));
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


std::string hex32(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// The CRC of a component's bytes from offset 4, as its first word should
// hold it.
uint32_t computed_crc(const ComponentInfo& c) {
    std::span<const uint8_t> whole = c.bytes.whole;
    return whole.size() < 4 ? 0 : image_crc32(whole.data() + 4, whole.size() - 4, 0xFFFFFFFFu);
}

void print_component(const ComponentInfo& c) {
    printf("0x%08llx  %-12s v%u  %7u  %10u  %10llu  %-15s 0x%08x %s", static_cast<unsigned long long>(c.offset),
           type_text(c.type).c_str(), c.parsed.version, c.parsed.header_length, c.parsed.payload_length,
           static_cast<unsigned long long>(c.total_length), image_version_id_text(c.header.id).c_str(),
           c.header.crc, c.crc_ok ? "ok" : "BAD");
    if (!c.crc_ok) {
        printf(" (computed 0x%08x)", computed_crc(c));
    }
    putchar('\n');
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

std::string component_json(const ComponentInfo& c) {
    std::string j = "{\"offset\": " + std::to_string(c.offset) + ", \"type\": " + tool_json_string(type_text(c.type)) +
                    ", \"type_number\": " + std::to_string(c.type) +
                    ", \"header_version\": " + std::to_string(c.parsed.version) +
                    ", \"header_length\": " + std::to_string(c.parsed.header_length) +
                    ", \"payload_length\": " + std::to_string(c.parsed.payload_length) +
                    ", \"total_length\": " + std::to_string(c.total_length) +
                    ", \"id\": " + tool_json_string(image_version_id_text(c.header.id)) +
                    ", \"crc_stored\": " + tool_json_string(hex32(c.header.crc)) +
                    ", \"crc_computed\": " + tool_json_string(hex32(computed_crc(c))) +
                    ", \"crc_ok\": " + (c.crc_ok ? "true" : "false") + ", \"records\": [";
    for (size_t i = 0; i < c.records.size(); i++) {
        const HeaderRecordInfo& r = c.records[i];
        j += (i == 0 ? "" : ", ") + std::string("{\"tag\": ") + std::to_string(r.tag) +
             ", \"offset\": " + std::to_string(r.offset) + ", \"length\": " + std::to_string(r.length) + "}";
    }
    j += "], \"signature\": ";
    std::span<const uint8_t> signature;
    std::string error;
    if (image_find_signature(c.bytes.whole, c, &signature, &error)) {
        j += "{\"length\": " + std::to_string(signature.size()) + "}";
    } else if (!error.empty()) {
        j += "{\"malformed\": " + tool_json_string(error) + "}";
    } else {
        j += "null";
    }
    return j + "}";
}

// "--json IMAGE" or "IMAGE --json", and for verify its --key pairs.
struct ImageArgs {
    bool json = false;
    const char* image = nullptr;
    std::vector<const char*> keys;
};

bool parse_image_args(const char* command, int argc, char** argv, bool with_keys, ImageArgs* args, int* exit_code) {
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--json") == 0) {
            args->json = true;
        } else if (with_keys && strcmp(argv[i], "--key") == 0) {
            if (i + 1 >= argc) {
                *exit_code = usage_error(command, "--key needs a PUBLIC.pem file");
                return false;
            }
            if (!file_operand_ok(command, argv[i + 1], exit_code)) {
                return false;
            }
            args->keys.push_back(argv[++i]);
        } else if (!file_operand_ok(command, argv[i], exit_code)) {
            return false;
        } else if (args->image != nullptr) {
            *exit_code = usage_error(command, std::string("unexpected argument '") + argv[i] + "' after IMAGE " +
                                                  args->image);
            return false;
        } else {
            args->image = argv[i];
        }
    }
    if (args->image == nullptr) {
        *exit_code = usage_error(command, "no IMAGE given");
        return false;
    }
    if (with_keys && args->keys.empty()) {
        *exit_code = usage_error(command, "no --key PUBLIC.pem given");
        return false;
    }
    return true;
}

int cmd_list(int argc, char** argv) {
    ImageArgs args;
    int exit_code = 0;
    if (!parse_image_args("list", argc, argv, false, &args, &exit_code)) {
        return exit_code;
    }
    std::vector<uint8_t> image;
    std::string error;
    if (!tool_read_file(args.image, &image, &error)) {
        return fail(error);
    }
    std::vector<ComponentInfo> components;
    bool well_formed = image_walk(image, &components, &error);
    size_t bad = 0;
    for (const ComponentInfo& c : components) {
        bad += c.crc_ok ? 0 : 1;
    }
    if (args.json) {
        std::string j = "{\"file\": " + tool_json_string(args.image) + ", \"size\": " + std::to_string(image.size()) +
                        ", \"well_formed\": " + (well_formed ? "true" : "false") +
                        ", \"error\": " + (well_formed ? std::string("null") : tool_json_string(error)) +
                        ", \"bad_crcs\": " + std::to_string(bad) + ", \"components\": [";
        for (size_t i = 0; i < components.size(); i++) {
            j += (i == 0 ? "\n  " : ",\n  ") + component_json(components[i]);
        }
        printf("%s\n]}\n", j.c_str());
    } else {
        printf("%s: %zu bytes\n", args.image, image.size());
        printf("offset      type         hdr  hdrlen     payload       total  id              crc\n");
        for (const ComponentInfo& c : components) {
            print_component(c);
        }
    }
    fflush(stdout);
    if (!well_formed) {
        return fail(std::string(args.image) + ": malformed image: " + error);
    }
    if (bad > 0) {
        return fail(std::string(args.image) + ": " + std::to_string(bad) + " component" + (bad == 1 ? "" : "s") +
                    " with a bad CRC");
    }
    return 0;
}

// What a status of the boot manager's crypto toolkit means, in words.
std::string crypto_status_text(int32_t status) {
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
    default:
        return "the crypto toolkit's status " + std::to_string(status);
    }
}

bool looks_like_private_key(const std::vector<uint8_t>& text) {
    const std::string s(text.begin(), text.end());
    return s.find("PRIVATE KEY-----") != std::string::npos;
}

struct VerifyKey {
    std::string path;
    std::vector<uint8_t> text;
};

// Reads the --key files and checks each is a public key the boot manager's
// toolkit reads. False with *exit_code set when one is not.
bool read_verify_keys(const ImageArgs& args, std::vector<VerifyKey>* keys, int* exit_code) {
    for (const char* path : args.keys) {
        VerifyKey key{path, {}};
        std::string error;
        if (!tool_read_file(key.path, &key.text, &error)) {
            *exit_code = fail(error);
            return false;
        }
        if (looks_like_private_key(key.text)) {
            *exit_code = fail(key.path + " is a private key: give its public half (openssl pkey -in " + key.path +
                              " -pubout -out PUBLIC.pem)");
            return false;
        }
        if (key.text.size() > 0xFFFF) {
            *exit_code = fail(key.path + " is too long for a public key");
            return false;
        }
        AsymmetricKey parsed = {0, nullptr};
        int32_t status = CA_MGMT_convertPublicKey(key.text.data(), static_cast<uint32_t>(key.text.size()), &parsed);
        KEY_release(&parsed);
        if (status != 0) {
            *exit_code = fail(key.path + " is not a public key the boot manager reads: " + crypto_status_text(status));
            return false;
        }
        keys->push_back(std::move(key));
    }
    return true;
}

enum class Verdict { unsigned_component, verified, not_verified };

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
    if (!image_find_signature(c.bytes.whole, c, &signature, &record_error)) {
        if (!record_error.empty()) {
            result.verdict = Verdict::not_verified;
            result.reason = record_error;
        }
        return result;
    }
    result.verdict = Verdict::not_verified;
    uint8_t digest[32];
    uint32_t digest_length = 0;
    int32_t status = IMGSIGN_computeSHA256(c.bytes.payload.data(), c.bytes.payload.size(), digest, &digest_length);
    if (status != 0) {
        result.reason = "hashing failed: " + crypto_status_text(status);
        return result;
    }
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
        result.reason += (result.reason.empty() ? "" : "; ") + key.path + ": " + crypto_status_text(status);
    }
    return result;
}

const char* verdict_name(Verdict v) {
    return v == Verdict::verified ? "verified" : v == Verdict::not_verified ? "not_verified" : "not_signed";
}

// Checks every signed component with the boot manager's toolkit against each
// key in turn. Exit 0 only when at least one component is signed and every
// signed component verifies with one of the keys.
int cmd_verify(int argc, char** argv) {
    ImageArgs args;
    int exit_code = 0;
    if (!parse_image_args("verify", argc, argv, true, &args, &exit_code)) {
        return exit_code;
    }
    CRYPTO_init();
    std::vector<VerifyKey> keys;
    if (!read_verify_keys(args, &keys, &exit_code)) {
        return exit_code;
    }
    std::vector<uint8_t> image;
    std::vector<ComponentInfo> components;
    std::string error;
    if (!tool_read_file(args.image, &image, &error)) {
        return fail(error);
    }
    if (!image_walk(image, &components, &error)) {
        return fail(std::string(args.image) + ": malformed image: " + error);
    }
    size_t signed_count = 0, verified = 0;
    std::string json;
    for (const ComponentInfo& c : components) {
        const VerifyResult r = verify_component(c, keys);
        signed_count += r.verdict != Verdict::unsigned_component ? 1 : 0;
        verified += r.verdict == Verdict::verified ? 1 : 0;
        if (args.json) {
            json += (json.empty() ? "\n  " : ",\n  ") + std::string("{\"offset\": ") + std::to_string(c.offset) +
                    ", \"type\": " + tool_json_string(type_text(c.type)) + ", \"verdict\": \"" + verdict_name(r.verdict) +
                    "\", \"key\": " + (r.key.empty() ? std::string("null") : tool_json_string(r.key)) +
                    ", \"reason\": " + (r.reason.empty() ? std::string("null") : tool_json_string(r.reason)) +
                    ", \"failures\": [";
            for (size_t i = 0; i < r.failures.size(); i++) {
                json += (i == 0 ? "" : ", ") + std::string("{\"key\": ") + tool_json_string(r.failures[i].key) +
                        ", \"status\": " + std::to_string(r.failures[i].status) +
                        ", \"reason\": " + tool_json_string(crypto_status_text(r.failures[i].status)) + "}";
            }
            json += "]}";
            continue;
        }
        printf("0x%08llx  %-12s ", static_cast<unsigned long long>(c.offset), type_text(c.type).c_str());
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
    const bool ok = signed_count > 0 && verified == signed_count;
    if (args.json) {
        printf("{\"file\": %s, \"signed\": %zu, \"verified\": %zu, \"ok\": %s, \"components\": [%s\n]}\n",
               tool_json_string(args.image).c_str(), signed_count, verified, ok ? "true" : "false", json.c_str());
    }
    fflush(stdout);
    if (signed_count == 0) {
        return fail(std::string(args.image) + ": no component is signed");
    }
    if (!ok) {
        return fail(std::string(args.image) + ": " + std::to_string(signed_count - verified) + " of " +
                    std::to_string(signed_count) + " signed component" + (signed_count == 1 ? "" : "s") +
                    " did not verify");
    }
    if (!args.json) {
        printf("%s: %zu signed component%s verified\n", args.image, verified, verified == 1 ? "" : "s");
    }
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
    return tool_printable_bytes(serial, KEY_SERIAL_SIZE);
}

// Shows what a key file (from a switch's /user, or a simulated board's)
// decrypts to under a serial number, as the boot manager's key store loads
// it; or, with --create, makes one from a public key.
int cmd_keyfile(int argc, char** argv) {
    const char* keyfile = nullptr;
    const char* serial_option = nullptr;
    const char* serial_value = nullptr;
    const char* create = nullptr;
    int exit_code = 0;
    for (int i = 0; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--serial" || arg == "--serial-hex" || arg == "--create") {
            if (i + 1 >= argc) {
                return usage_error("keyfile", arg + (arg == "--create" ? " needs a PUBLIC.pem file" : " needs a value"));
            }
            if (arg == "--create") {
                if (!file_operand_ok("keyfile", argv[i + 1], &exit_code)) {
                    return exit_code;
                }
                create = argv[++i];
            } else {
                serial_option = argv[i];
                serial_value = argv[++i];
            }
        } else if (!file_operand_ok("keyfile", argv[i], &exit_code)) {
            return exit_code;
        } else if (keyfile != nullptr) {
            return usage_error("keyfile", "unexpected argument '" + arg + "' after KEYFILE " + keyfile);
        } else {
            keyfile = argv[i];
        }
    }
    if (keyfile == nullptr) {
        return usage_error("keyfile", "no KEYFILE given");
    }
    if (serial_option == nullptr) {
        return usage_error("keyfile", "no --serial TEXT or --serial-hex HEX given");
    }
    uint8_t serial[KEY_SERIAL_SIZE];
    std::string error;
    if (!parse_serial(serial_option, serial_value, serial, &error)) {
        return fail(error);
    }
    if (create != nullptr) {
        std::vector<uint8_t> pem;
        if (!tool_read_file(create, &pem, &error)) {
            return fail(error);
        }
        if (looks_like_private_key(pem)) {
            return fail(std::string(create) + " is a private key: give its public half (openssl pkey -in " + create +
                        " -pubout -out PUBLIC.pem)");
        }
        pem.push_back(0);  // the key store encrypts the text with its NUL
        size_t length = 0;
        ByteBuffer cipher = imgsign_encrypt(serial, pem, &length);
        if (!cipher) {
            return fail("encryption failed");
        }
        if (!write_file(keyfile, std::vector<uint8_t>(cipher.get(), cipher.get() + length), &error)) {
            return fail(error);
        }
        printf("%s: %zu bytes, %s encrypted under serial \"%s\"\n", keyfile, length, create,
               serial_text(serial).c_str());
        return 0;
    }
    std::vector<uint8_t> file;
    if (!tool_read_file(keyfile, &file, &error)) {
        return fail(error);
    }
    printf("%s: %zu bytes, under serial \"%s\"\n", keyfile, file.size(), serial_text(serial).c_str());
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
        return fail("that is not a public key the boot manager can use (" + crypto_status_text(status) +
                    "): signature checks with it fail; wrong serial number?");
    }
    printf("an RSA public key with a %u-bit modulus\n", modulus_bytes * 8);
    return 0;
}

int cmd_sample_os(int argc, char** argv) {
    SampleOsOptions options;
    const char* out = nullptr;
    int exit_code = 0;
    for (int i = 0; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "--diags") {
            options.diags = true;
            continue;
        }
        if (opt[0] != '-' || opt == "-") {
            if (!file_operand_ok("sample-os", argv[i], &exit_code)) {
                return exit_code;
            }
            if (out != nullptr) {
                return usage_error("sample-os", "unexpected argument '" + opt + "' after OUT " + out);
            }
            out = argv[i];
            continue;
        }
        if (opt != "--banner" && opt != "--print" && opt != "--env" && opt != "--install-script") {
            return usage_error("sample-os", "unknown option '" + opt + "'");
        }
        if (i + 1 >= argc) {
            return usage_error("sample-os", opt + " needs a value");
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
        } else {
            if (!file_operand_ok("sample-os", value.c_str(), &exit_code)) {
                return exit_code;
            }
            std::vector<uint8_t> script;
            std::string error;
            if (!tool_read_file(value, &script, &error)) {
                return fail(error);
            }
            options.install_script.assign(script.begin(), script.end());
        }
    }
    if (out == nullptr) {
        return usage_error("sample-os", "no OUT file given");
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
    return write_file(out, payload, &error) ? 0 : fail(error);
}

int cmd_sample_gdb(int argc, char** argv) {
    int exit_code = 0;
    if (argc < 1) {
        return usage_error("sample-gdb", "no OUT file given");
    }
    if (!file_operand_ok("sample-gdb", argv[0], &exit_code)) {
        return exit_code;
    }
    if (argc > 1) {
        return usage_error("sample-gdb", std::string("unexpected argument '") + argv[1] + "'");
    }
    std::string error;
    return write_file(argv[0], image_sample_gdb_payload(), &error) ? 0 : fail(error);
}


using CommandRun = int (*)(int argc, char** argv);

struct CommandEntry {
    const char* name;
    CommandRun run;
};

constexpr CommandEntry kCommandRuns[] = {
    {"create", cmd_create},   {"list", cmd_list},           {"verify", cmd_verify},
    {"keyfile", cmd_keyfile}, {"sample-os", cmd_sample_os}, {"sample-gdb", cmd_sample_gdb},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string first = argv[1];
    if (is_help(argv[1]) || first == "help") {
        if (argc >= 3 && find_command(argv[2]) != nullptr) {
            return command_help(*find_command(argv[2]));
        }
        printf("imgtool: makes, lists and verifies images of the Q9D switch.\n");
        print_usage(stdout);
        printf("Exit status: 0 done, 1 refused or failed (with a message), 2 usage.\n");
        return 0;
    }
    if (first == "--version") {
        printf("imgtool (bootmgr) %s\n", BOOTMGR_SOURCE_VERSION);
        return 0;
    }
    for (const CommandEntry& c : kCommandRuns) {
        if (first != c.name) {
            continue;
        }
        for (int i = 2; i < argc; i++) {
            if (is_help(argv[i])) {
                return command_help(*find_command(c.name));
            }
        }
        return c.run(argc - 2, argv + 2);
    }
    fprintf(stderr, "imgtool: unknown command '%s'\n", argv[1]);
    return usage();
}
