// imgtool list: the components of an image, as text or JSON.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "tools/image_build.h"
#include "tools/image_sign.h"
#include "tools/imgtool.h"
#include "tools/tool_text.h"

namespace {

// Always eight zero-padded digits; for example, 26 gives "0x0000001a".
std::string hex32(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// The CRC of a component's bytes from offset 4, as its first word should
// hold it.
uint32_t computed_crc(const ComponentInfo& c) {
    // Components shorter than the CRC word give 0; otherwise the CRC starts from 0xFFFFFFFF and
    // covers every byte after the first word.
    std::span<const uint8_t> whole = c.bytes.whole;
    return whole.size() < 4 ? 0 : image_crc32(whole.data() + 4, whole.size() - 4, 0xFFFFFFFFu);
}

void print_component(const ComponentInfo& c) {
    // One row per component, in the column order of the heading printed by imgtool_list.
    printf("0x%08llx  %-12s v%u  %7u  %10u  %10llu  %-15s 0x%08x %s", static_cast<unsigned long long>(c.offset),
           imgtool_type_text(c.type).c_str(), c.parsed.version, c.parsed.header_length, c.parsed.payload_length,
           static_cast<unsigned long long>(c.total_length), image_version_id_text(c.header.id).c_str(),
           c.header.crc, c.crc_ok ? "ok" : "BAD");
    // The computed CRC is shown only on a mismatch; the JSON form always carries it.
    if (!c.crc_ok) {
        printf(" (computed 0x%08x)", computed_crc(c));
    }
    putchar('\n');
    // Each record is printed on its own indented line, with its offset inside the header.
    for (const HeaderRecordInfo& r : c.records) {
        printf("            record tag %u at header offset %u, length %u%s\n", r.tag, r.offset, r.length,
               r.tag == HDR_REC_SIGNATURE ? " (signature)" : "");
    }
    std::span<const uint8_t> signature;
    std::string error;
    // There are three outcomes: found, a malformed record (false with an error), or unsigned
    // (false with no error), which prints nothing.
    if (image_find_signature(c.bytes.whole, c, &signature, &error)) {
        printf("            signed: %zu-byte signature over the SHA-256 of the payload\n", signature.size());
    } else if (!error.empty()) {
        printf("            signed, but the signature record is malformed: %s\n", error.c_str());
    }
}

// Builds the same fields as the text row as a single JSON object, with tag, offset and length for
// each record.
std::string component_json(const ComponentInfo& c) {
    std::string j = "{\"offset\": " + std::to_string(c.offset) +
                    ", \"type\": " + tool_json_string(imgtool_type_text(c.type)) +
                    ", \"type_number\": " + std::to_string(c.type) +
                    ", \"header_version\": " + std::to_string(c.parsed.version) +
                    ", \"header_length\": " + std::to_string(c.parsed.header_length) +
                    ", \"payload_length\": " + std::to_string(c.parsed.payload_length) +
                    ", \"total_length\": " + std::to_string(c.total_length) +
                    ", \"id\": " + tool_json_string(image_version_id_text(c.header.id)) +
                    ", \"crc_stored\": " + tool_json_string(hex32(c.header.crc)) +
                    ", \"crc_computed\": " + tool_json_string(hex32(computed_crc(c))) +
                    ", \"crc_ok\": " + (c.crc_ok ? "true" : "false") + ", \"records\": [";
    // Records are comma-separated, with no comma before the first.
    for (size_t i = 0; i < c.records.size(); i++) {
        const HeaderRecordInfo& r = c.records[i];
        j += (i == 0 ? "" : ", ") + std::string("{\"tag\": ") + std::to_string(r.tag) +
             ", \"offset\": " + std::to_string(r.offset) + ", \"length\": " + std::to_string(r.length) + "}";
    }
    j += "], \"signature\": ";
    std::span<const uint8_t> signature;
    std::string error;
    // The signature is an object holding its length, an object holding the malformed-record error,
    // or null when the component is unsigned.
    if (image_find_signature(c.bytes.whole, c, &signature, &error)) {
        j += "{\"length\": " + std::to_string(signature.size()) + "}";
    } else if (!error.empty()) {
        j += "{\"malformed\": " + tool_json_string(error) + "}";
    } else {
        j += "null";
    }
    return j + "}";
}

}  // namespace

int imgtool_list(int argc, char** argv) {
    ImgtoolImageArgs args;
    int exit_code = 0;
    if (!imgtool_parse_image_args("list", argc, argv, false, &args, &exit_code)) {
        return exit_code;
    }
    std::vector<uint8_t> image;
    std::string error;
    if (!tool_read_file(args.image, &image, &error)) {
        return imgtool_fail(error);
    }
    std::vector<ComponentInfo> components;
    // The walk's result is kept and not acted on here; whatever components it gathered are still
    // printed below.
    bool well_formed = image_walk(image, &components, &error);
    // Bad CRCs are counted before output, because the JSON header carries the total ahead of the
    // components.
    size_t bad = 0;
    for (const ComponentInfo& c : components) {
        bad += c.crc_ok ? 0 : 1;
    }
    if (args.json) {
        std::string j = "{\"file\": " + tool_json_string(args.image) + ", \"size\": " + std::to_string(image.size()) +
                        ", \"well_formed\": " + (well_formed ? "true" : "false") +
                        ", \"error\": " + (well_formed ? std::string("null") : tool_json_string(error)) +
                        ", \"bad_crcs\": " + std::to_string(bad) + ", \"components\": [";
        // Each component goes on its own line of the array.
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
    // Output is flushed before the failure messages.
    fflush(stdout);
    // A malformed image is reported in preference to bad CRCs; either gives a failing exit, after
    // the listing has been printed.
    if (!well_formed) {
        return imgtool_fail(std::string(args.image) + ": malformed image: " + error);
    }
    if (bad > 0) {
        return imgtool_fail(std::string(args.image) + ": " + std::to_string(bad) + " component" +
                            (bad == 1 ? "" : "s") + " with a bad CRC");
    }
    return 0;
}
