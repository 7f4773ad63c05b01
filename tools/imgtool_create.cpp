// imgtool create: an image from component texts ("type=kernel,hdr=3,
// id=1.2.3.4,payload=FILE"), each component with its CRC, signed on request,
// and cut or padded as a transport would leave it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/image_build.h"
#include "tools/image_sign.h"
#include "tools/imgtool.h"
#include "tools/tool_text.h"

namespace {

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
    if (!imgtool_parse_uint(value, 0xFFFF, &v)) {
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
    if (colon == std::string::npos || !imgtool_parse_uint(value.substr(0, colon), 0xFFFF, &tag) ||
        !imgtool_parse_hex_bytes(value.substr(colon + 1), &body) || body.size() > 0xFFFF - 4) {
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
    if (value.empty() || !imgtool_parse_hex_bytes(value, &bytes)) {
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
    if (!imgtool_parse_uint(value, 0xFFFFFFFFu, &v)) {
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

}  // namespace

int imgtool_create(int argc, char** argv) {
    CreateTransport transport;
    while (argc >= 2 && (std::string(argv[0]) == "--cut" || std::string(argv[0]) == "--pad")) {
        const bool cut = std::string(argv[0]) == "--cut";
        unsigned long long v = 0;
        if (!imgtool_parse_uint(argv[1], cut ? 0xFFFFFFFFull : 0x100000ull, &v) || (!cut && v == 0)) {
            return imgtool_fail(std::string(argv[0]) + " takes a number" + (cut ? "" : " from 1 to 1048576"));
        }
        (cut ? transport.cut : transport.pad) = v;
        argc -= 2;
        argv += 2;
    }
    if (argc >= 1 && (strcmp(argv[0], "--cut") == 0 || strcmp(argv[0], "--pad") == 0)) {
        return imgtool_usage_error("create", std::string(argv[0]) + " needs a number");
    }
    if (argc < 1) {
        return imgtool_usage_error("create", "no OUT file given");
    }
    int exit_code = 0;
    for (int i = 0; i < argc; i++) {
        if (!imgtool_file_operand_ok("create", argv[i], &exit_code)) {
            return exit_code;
        }
    }
    if (argc < 2) {
        return imgtool_usage_error("create", "no COMPONENT given after " + std::string(argv[0]));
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
            return imgtool_fail("component " + std::to_string(i) + " (" + argv[i] + "): " + error);
        }
        recipes.push_back(std::move(recipe));
        lengths.push_back(create_length);
    }
    std::vector<uint8_t> image;
    std::vector<uint8_t> last;
    for (size_t i = 0; i < recipes.size(); i++) {
        std::string error;
        if (!image_build_component(recipes[i], &last, &error)) {
            return imgtool_fail("component " + std::to_string(i + 1) + ": " + error);
        }
        if (lengths[i].given) {
            be32_put(last.data() + 4, lengths[i].len);
            image_update_crc(last);
        }
        image.insert(image.end(), last.begin(), last.end());
    }
    if (transport.cut > image.size()) {
        return imgtool_fail("--cut " + std::to_string(transport.cut) + " is more than the " +
                            std::to_string(image.size()) + " bytes of the image");
    }
    image.resize(image.size() - transport.cut);
    while (transport.pad != 0 && image.size() % transport.pad != 0) {
        image.push_back(0x1A);
    }
    std::string error;
    if (!imgtool_write_file(argv[0], image, &error)) {
        return imgtool_fail(error);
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
