// imgtool: makes and lists switch images. See README.md ("Image tool").
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/image_build.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  imgtool create OUT COMPONENT...\n"
    "      COMPONENT: type=NAME|NUMBER[,hdr=1|2|3][,id=A.B.C.D][,hdrlen=N][,v2bit]\n"
    "                 [,record=TAG:HEXBYTES]...[,payload=FILE]   (payload= takes the rest)\n"
    "      types: application uboot kernel rfs dft diags varc\n"
    "  imgtool list IMAGE\n"
    "  imgtool sample-os OUT [--diags] [--banner TEXT] [--print NAME]... [--env NAME=VALUE]...\n"
    "                        [--install-script FILE]\n";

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
    {"v2bit", key_v2bit},   {"record", key_record}, {"payload", key_payload},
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

int cmd_create(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    std::vector<ComponentRecipe> recipes;
    for (int i = 1; i < argc; i++) {
        ComponentRecipe recipe;
        std::string error;
        if (!parse_component(argv[i], &recipe, &error)) {
            return fail("component " + std::to_string(i) + " (" + argv[i] + "): " + error);
        }
        recipes.push_back(std::move(recipe));
    }
    std::vector<uint8_t> image;
    std::string error;
    if (!image_build(recipes, &image, &error) || !write_file(argv[0], image, &error)) {
        return fail(error);
    }
    std::vector<uint8_t> last;
    image_build_component(recipes.back(), &last, nullptr);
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

void print_component(const ComponentInfo& c) {
    const char* name = image_type_name(c.type);
    char type[16];
    snprintf(type, sizeof type, "0x%08x", c.type);
    printf("0x%08llx  %-12s v%u  %7u  %10u  %10llu  %-15s 0x%08x %s\n", static_cast<unsigned long long>(c.offset),
           name != nullptr ? name : type, c.parsed.version, c.parsed.header_length, c.parsed.payload_length,
           static_cast<unsigned long long>(c.total_length), image_version_id_text(c.header.id).c_str(),
           c.header.crc, c.crc_ok ? "ok" : "BAD");
    for (const HeaderRecordInfo& r : c.records) {
        printf("            record tag %u at header offset %u, length %u%s\n", r.tag, r.offset, r.length,
               r.tag == HDR_REC_SIGNATURE ? " (signature)" : "");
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
    if (command == "sample-os") return cmd_sample_os(argc - 2, argv + 2);
    return usage();
}
