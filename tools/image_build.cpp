/*
 * Builds and inspects boot-manager images on the host. image_build_component turns a
 * ComponentRecipe into one component: it lays out a version 1, 2 or 3 header, fills the length
 * word, magic and id, appends the payload and writes the CRC last, because the CRC covers those
 * fields. image_build concatenates components. image_walk and image_walk_records read an image
 * back into ComponentInfo and explain in words why a walk stopped early. The tar and gzip helpers
 * package shell-script payloads for sample Application OS and debugger components.
 */
#include "tools/image_build.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Upper bound for 32-bit length words; sums are formed in 64 bits and compared with it so they
// cannot wrap before the check.
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kPaddingRecordTag = 0;  // filler when a header is longer than its records

// Returns false so callers can write `return set_error(...)` or `status == X || set_error(...)`; a
// null error pointer only drops the message.
bool set_error(std::string* error, const std::string& message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

// At least eight hex digits after 0x, e.g. 0x1234 becomes "0x00001234"; the 24-byte buffer also
// fits a full 64-bit value.
std::string hex32(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
    return b;
}

std::string at_offset(uint64_t offset) { return "component at offset " + hex32(offset); }

// Accepts only [A-Za-z_][A-Za-z0-9_]*, e.g. "PATH_2" passes but "2x" and "a-b" fail, because the
// name is spliced unquoted into ${...} in the generated script.
bool is_shell_name(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

// Single-quotes the text for sh; each embedded quote closes the string, adds an escaped quote and
// reopens, so "it's" becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

std::vector<uint8_t> text_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void put_octal(uint8_t* field, size_t width, uint64_t value) {
    // width - 1 octal digits and a NUL.
    snprintf(reinterpret_cast<char*>(field), width, "%0*llo", static_cast<int>(width - 1),
             static_cast<unsigned long long>(value));
}

// Least significant byte first, as the gzip trailer needs: 0x12345678 becomes 78 56 34 12.
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

}  // namespace

// Names are tried first: the eight candidates carry n from 1 to 8 in the top byte over the fixed
// low bits, e.g. n=3 gives 0x03513944.
bool image_type_from_text(std::string_view text, uint32_t* type) {
    for (uint32_t n = 1; n <= 8; n++) {
        uint32_t candidate = (n << 24) | 0x513944u;
        const char* name = image_type_name(candidate);
        if (name != nullptr && text == name) {
            *type = candidate;
            return true;
        }
    }
    std::string s(text);
    // strtoull would accept a sign and negate, turning "-1" into a huge value, so signs are
    // refused before parsing.
    if (s.empty() || s[0] == '-' || s[0] == '+') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    // The whole text must be a number in any C base, fit 32 bits and leave the version-2 magic bit
    // clear, since the builder sets that bit itself.
    if (errno != 0 || *end != '\0' || v > kMax32 || (v & IMAGE_MAGIC_V2_BIT) != 0) {
        return false;
    }
    *type = static_cast<uint32_t>(v);
    return true;
}

bool image_version_id_from_text(std::string_view text, uint32_t* id) {
    uint32_t value = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; part++) {
        size_t digits = 0;
        uint32_t n = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            n = n * 10 + static_cast<uint32_t>(text[pos] - '0');
            pos++;
            digits++;
        }
        if (digits == 0 || n > 255) {
            return false;
        }
        value = (value << 8) | n;
        if (part < 3) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            pos++;
        }
    }
    if (pos != text.size()) {
        return false;
    }
    *id = value;
    return true;
}

std::string image_version_id_text(uint32_t id) {
    char b[20];
    snprintf(b, sizeof b, "%u.%u.%u.%u", id >> 24, (id >> 16) & 0xFF, (id >> 8) & 0xFF, id & 0xFF);
    return b;
}

// Record layout: 16-bit tag, then a 16-bit length that counts the 4-byte record head plus the
// body, then the body.
std::vector<uint8_t> image_header_record(uint16_t tag, std::span<const uint8_t> body) {
    std::vector<uint8_t> r(4);
    be16_put(r.data(), tag);
    be16_put(r.data() + 2, static_cast<uint16_t>(4 + body.size()));
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

bool image_build_component(const ComponentRecipe& recipe, std::vector<uint8_t>* out, std::string* error) {
    // Bit 31 of the magic marks a version-2 style header, so a type that already carried it would
    // be ambiguous.
    if ((recipe.type & IMAGE_MAGIC_V2_BIT) != 0) {
        return set_error(error, "component type " + hex32(recipe.type) + " has bit 31 set");
    }
    const uint64_t payload = recipe.payload.size();
    std::vector<uint8_t> header;
    uint32_t magic = recipe.type;
    uint64_t len = 0;
    switch (recipe.header_version) {
    case 1:
        // Version 1 is the fixed 16-byte header whose length word counts only the payload.
        if (recipe.header_length != 0 && recipe.header_length != IMAGE_HEADER_SIZE) {
            return set_error(error, "a version-1 header is always 16 bytes");
        }
        header.assign(IMAGE_HEADER_SIZE, 0);
        len = payload;
        break;
    case 2: {
        // Version 2 defaults to 24 bytes; the header length itself is stored at offset 18, so it
        // can be no shorter than 20 bytes, which still holds that field.
        uint32_t hl = recipe.header_length == 0 ? 24 : recipe.header_length;
        if (hl < 20 || hl > 0xFFFF) {
            return set_error(error, "a version-2 header length is 20 to 65535 bytes");
        }
        header.assign(hl, 0);
        be16_put(header.data() + 18, static_cast<uint16_t>(hl));
        magic |= IMAGE_MAGIC_V2_BIT;
        len = payload;
        break;
    }
    case 3: {
        // Version 3 needs the 24-byte probe header (marker at 16, header length at 22) followed
        // directly by the caller's encoded records.
        uint64_t least = IMAGE_PROBE_SIZE + recipe.records.size();
        uint64_t hl = recipe.header_length == 0 ? least : recipe.header_length;
        if (hl < least || hl > 0xFFFF) {
            return set_error(error, "the version-3 header (24 bytes and " + std::to_string(recipe.records.size()) +
                                        " bytes of records) needs a header length of " + std::to_string(least) +
                                        " to 65535 bytes");
        }
        // Any extra header length is filled by one padding record. A gap of 1 to 3 bytes cannot
        // hold its 4-byte head; e.g. records of 16 bytes give least 40, and header length 48 adds
        // a padding record with 4 zero body bytes.
        uint64_t gap = hl - least;
        if (gap > 0 && gap < 4) {
            return set_error(error, "a version-3 header can only grow by a padding record of 4 bytes or more");
        }
        header.assign(IMAGE_PROBE_SIZE, 0);
        be32_put(header.data() + 16, IMAGE_HDR3_MARKER);
        be16_put(header.data() + 22, static_cast<uint16_t>(hl));
        header.insert(header.end(), recipe.records.begin(), recipe.records.end());
        if (gap > 0) {
            std::vector<uint8_t> filler(static_cast<size_t>(gap) - 4, 0);
            std::vector<uint8_t> rec = image_header_record(kPaddingRecordTag, filler);
            header.insert(header.end(), rec.begin(), rec.end());
        }
        if (recipe.v3_with_v2_bit) {
            magic |= IMAGE_MAGIC_V2_BIT;
        }
        // The version-3 length word counts everything after the first 16 bytes: a 48-byte header
        // with a 100-byte payload gives 48 - 16 + 100 = 132.
        len = hl - IMAGE_HEADER_SIZE + payload;
        break;
    }
    default:
        return set_error(error, "header version " + std::to_string(recipe.header_version) + " is not 1, 2 or 3");
    }
    // Checked in 64 bits before the narrowing stores below.
    if (len > kMax32 || header.size() + payload > kMax32) {
        return set_error(error, "the component would be longer than 4 GiB");
    }
    be32_put(header.data() + 4, static_cast<uint32_t>(len));
    be32_put(header.data() + 8, magic);
    be32_put(header.data() + 12, recipe.id);
    out->clear();
    out->reserve(header.size() + recipe.payload.size());
    out->insert(out->end(), header.begin(), header.end());
    out->insert(out->end(), recipe.payload.begin(), recipe.payload.end());
    // Last, because the CRC covers the length, magic and id words just written.
    image_update_crc(*out);
    return true;
}

// Components are appended in recipe order with no padding between them. On the first failure the
// message gains a 1-based index, e.g. "component 2: header version 4 is not 1, 2 or 3", and out
// keeps the components built before it.
bool image_build(std::span<const ComponentRecipe> recipes, std::vector<uint8_t>* out, std::string* error) {
    out->clear();
    std::vector<uint8_t> one;
    for (size_t i = 0; i < recipes.size(); i++) {
        if (!image_build_component(recipes[i], &one, error)) {
            if (error != nullptr) {
                *error = "component " + std::to_string(i + 1) + ": " + *error;
            }
            return false;
        }
        out->insert(out->end(), one.begin(), one.end());
    }
    return true;
}

// Any build failure yields an empty vector; the reason is discarded.
std::vector<uint8_t> image_component(const ComponentRecipe& recipe) {
    std::vector<uint8_t> out;
    if (!image_build_component(recipe, &out, nullptr)) {
        out.clear();
    }
    return out;
}

// The CRC runs over every byte from offset 4 to the end, seeded with 0xFFFFFFFF, and is stored in
// the first word; anything shorter than a 16-byte header is left untouched.
void image_update_crc(std::span<uint8_t> component) {
    if (component.size() < IMAGE_HEADER_SIZE) {
        return;
    }
    be32_put(component.data(), image_crc32(component.data() + 4, component.size() - 4, 0xFFFFFFFFu));
}

namespace {

// Causes are tested in order so that the most basic one is reported: header under 24 bytes, fewer
// than 4 bytes left for a record head, a record length under 4, and otherwise a record overrunning
// the header.
std::string record_error(const HeaderRecordWalk& walk, const HeaderRecord& record) {
    const std::string at = "header record at offset " + std::to_string(record.offset);
    const std::string header_length = std::to_string(walk.header.size());
    if (walk.header.size() < IMAGE_PROBE_SIZE) {
        return "the header is shorter than 24 bytes";
    }
    if (walk.header.size() - record.offset < 4) {
        return at + " runs past the header length " + header_length;
    }
    if (record.length < 4) {
        return at + " has length " + std::to_string(record.length) + " (less than 4)";
    }
    return at + " (length " + std::to_string(record.length) + ") runs past the header length " + header_length;
}

// Why the walk found a header malformed, in the terms of its version.
std::string malformed_reason(const ImageComponent& c) {
    const ParsedHeader& h = c.parsed;
    const std::string where = at_offset(c.offset) + " (header version " + std::to_string(h.version) + ")";
    if (h.version == 2 && h.header_length < 20) {
        return where + ": header length " + std::to_string(h.header_length) + " is shorter than the 20 bytes that hold it";
    }
    if (h.version == 3) {
        // Computed in 64 bits, so a length word of 0xFFFFFFF0 plus 16 shows as past 4 GiB instead
        // of wrapping to zero.
        const uint64_t total = uint64_t{c.header.len} + IMAGE_HEADER_SIZE;
        if (h.header_length < IMAGE_PROBE_SIZE) {
            return where + ": header length " + std::to_string(h.header_length) +
                   " is shorter than the 24 bytes that hold it";
        }
        if (total > kMax32) {
            return where + ": length word " + hex32(c.header.len) + " makes the total length wrap past 4 GiB";
        }
        if (h.header_length > total) {
            return where + ": header length " + std::to_string(h.header_length) + " exceeds the total length " +
                   std::to_string(total);
        }
    }
    // Fallback for every malformed case the version checks above do not name.
    return where + ": header length " + std::to_string(h.header_length) + " and payload length " +
           std::to_string(h.payload_length) + " are inconsistent (total past 4 GiB)";
}

// Why the walk stopped before the end of the image.
std::string walk_end_reason(ImageWalkStatus status, const ImageComponent& c, uint64_t image_size) {
    // Bytes from the failing component's offset to the end of the image, used by the trailing and
    // truncated messages.
    const uint64_t remaining = image_size - c.offset;
    switch (status) {
    case IMAGE_WALK_TRAILING_BYTES:
        // Trailing bytes at offset 0 mean the whole image is shorter than one header.
        if (c.offset == 0) {
            return "the image is only " + std::to_string(remaining) +
                   " bytes long, less than a component header (24 bytes)";
        }
        return std::to_string(remaining) + " trailing bytes at offset " + hex32(c.offset) +
               " are too few for a component header (24 bytes); the boot manager does not see them";
    case IMAGE_WALK_TRUNCATED:
        return at_offset(c.offset) + " is truncated: its total length is " + std::to_string(c.total_length) +
               " bytes but only " + std::to_string(remaining) + " remain";
    case IMAGE_WALK_MALFORMED:
        return malformed_reason(c);
    default:
        return at_offset(c.offset) + " cannot be read";
    }
}

}  // namespace

// Only version 3 carries records; other versions succeed with an empty list. The walk sees just
// the first header_length bytes, stops at the first non-OK status, and treats END as success; any
// other status is explained from the last record read.
bool image_walk_records(std::span<const uint8_t> component, const ParsedHeader& parsed,
                        std::vector<HeaderRecordInfo>* records, std::string* error) {
    records->clear();
    if (parsed.version != 3) {
        return true;
    }
    if (parsed.header_length < IMAGE_PROBE_SIZE || component.size() < parsed.header_length) {
        return set_error(error, "the header is not all there");
    }
    HeaderRecordWalk walk = header_records_begin(component.first(parsed.header_length));
    HeaderRecord r;
    HeaderRecordStatus status;
    while ((status = header_records_next(&walk, &r)) == HEADER_RECORD_OK) {
        records->push_back(HeaderRecordInfo{r.offset, r.tag, r.length});
    }
    return status == HEADER_RECORD_END || set_error(error, record_error(walk, r));
}

// For each component, copies the parsed header fields, takes its bytes from the slice that starts
// at its offset, and then walks its records. A bad CRC is only recorded in crc_ok, while a record
// error aborts the whole walk. A walk ending with anything but END is explained from the last
// component read.
bool image_walk(std::span<const uint8_t> image, std::vector<ComponentInfo>* components, std::string* error) {
    components->clear();
    if (image.empty()) {
        return set_error(error, "the image is empty");
    }
    ImageWalk walk = image_walk_begin(image_reader_memory(image));
    ImageComponent c;
    ImageWalkStatus status;
    while ((status = image_walk_next(&walk, &c)) == IMAGE_WALK_COMPONENT) {
        ComponentInfo info{};
        info.offset = c.offset;
        info.header = c.header;
        info.parsed = c.parsed;
        info.type = c.type;
        info.total_length = c.total_length;
        ImageComponent same;
        image_component_in_memory(image.subspan(c.offset), &same, &info.bytes);
        info.crc_ok = image_component_crc_ok(info.bytes.whole);
        std::string record_error;
        if (!image_walk_records(info.bytes.whole, c.parsed, &info.records, &record_error)) {
            return set_error(error, at_offset(c.offset) + ": " + record_error);
        }
        components->push_back(std::move(info));
    }
    return status == IMAGE_WALK_END || set_error(error, walk_end_reason(status, c, image.size()));
}

// Each entry gets a 512-byte ustar header with owner root and uid and gid 0. A name ending in '/'
// becomes a directory (type '5', size 0, no data); files are followed by their data padded to a
// multiple of 512. An empty name or one over 100 bytes makes the whole result empty.
std::vector<uint8_t> image_tar(std::span<const TarEntry> entries) {
    constexpr uint64_t kMtime = 1767225600;  // 2026-01-01
    std::vector<uint8_t> out;
    for (const TarEntry& e : entries) {
        if (e.name.empty() || e.name.size() > 100) {
            return {};
        }
        const bool dir = e.name.back() == '/';
        uint8_t h[512] = {0};
        memcpy(h, e.name.data(), e.name.size());
        put_octal(h + 100, 8, e.mode & 07777);
        put_octal(h + 108, 8, 0);
        put_octal(h + 116, 8, 0);
        put_octal(h + 124, 12, dir ? 0 : e.data.size());
        put_octal(h + 136, 12, kMtime);
        h[156] = dir ? '5' : '0';
        memcpy(h + 257, "ustar", 6);
        memcpy(h + 263, "00", 2);
        memcpy(h + 265, "root", 4);
        memcpy(h + 297, "root", 4);
        // The ustar checksum sums the header with its own field taken as eight spaces, then stores
        // six octal digits, a NUL and a space.
        memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (uint8_t b : h) {
            sum += b;
        }
        snprintf(reinterpret_cast<char*>(h + 148), 7, "%06o", sum);
        h[155] = ' ';
        out.insert(out.end(), h, h + 512);
        if (!dir) {
            out.insert(out.end(), e.data.begin(), e.data.end());
            out.resize((out.size() + 511) / 512 * 512, 0);
        }
    }
    out.resize(out.size() + 1024, 0);  // two zero blocks end the archive
    return out;
}

// Emits only stored deflate blocks of up to 65535 bytes, each with LEN and its one's complement
// NLEN, least significant byte first. The do-while still writes one final empty block for empty
// input. The trailer holds the CRC-32, then the size modulo 2^32.
std::vector<uint8_t> image_gzip(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};  // deflate, no name, mtime 0, Unix
    size_t pos = 0;
    do {
        size_t n = std::min<size_t>(bytes.size() - pos, 0xFFFF);
        bool last = pos + n == bytes.size();
        out.push_back(last ? 1 : 0);  // BFINAL, stored block, padded to the byte
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(~n));
        out.push_back(static_cast<uint8_t>(~n >> 8));
        out.insert(out.end(), bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos + n));
        pos += n;
    } while (pos < bytes.size());
    // gzip's CRC-32 is the complement of the image CRC.
    put_le32(out, ~image_crc32(bytes.data(), bytes.size(), 0xFFFFFFFFu));
    put_le32(out, static_cast<uint32_t>(bytes.size()));
    return out;
}

// Builds a shell script that echoes the quoted banner and each named variable, then appends the
// extra script with a closing newline. It goes to mpdiag.elf.strip at the archive root when diags
// is set, else to home/bin/mp.elf.strip, next to an optional install.sh and an env-setup holding
// one "name value" line per pair. An invalid variable name returns an empty payload; otherwise the
// result is the tar archive, gzipped.
std::vector<uint8_t> image_sample_os_payload(const SampleOsOptions& options) {
    std::string program = "# Application OS stand-in of the simulated board.\n";
    program += "echo " + shell_quote(options.banner) + "\n";
    for (const std::string& name : options.print_variables) {
        if (!is_shell_name(name)) {
            return {};
        }
        program += "echo \"" + name + "=${" + name + "}\"\n";
    }
    program += options.extra_script;
    if (!program.empty() && program.back() != '\n') {
        program += '\n';
    }

    std::vector<TarEntry> entries;
    entries.push_back(TarEntry{"home/", {}, 0755});
    entries.push_back(TarEntry{"home/bin/", {}, 0755});
    if (options.diags) {
        entries.push_back(TarEntry{"mpdiag.elf.strip", text_bytes(program), 0755});
    } else {
        entries.push_back(TarEntry{"home/bin/mp.elf.strip", text_bytes(program), 0755});
    }
    if (!options.install_script.empty()) {
        entries.push_back(TarEntry{"home/bin/install.sh", text_bytes(options.install_script), 0755});
    }
    if (!options.env_setup.empty()) {
        std::string text;
        for (const auto& [name, value] : options.env_setup) {
            text += name + " " + value + "\n";
        }
        entries.push_back(TarEntry{"home/bin/env-setup", text_bytes(text), 0644});
    }
    std::vector<uint8_t> tar = image_tar(entries);
    return tar.empty() ? tar : image_gzip(tar);
}

// An empty payload from a bad variable name still builds, as a component with no payload bytes.
std::vector<uint8_t> image_sample_os_component(const SampleOsOptions& options, uint32_t type, int header_version,
                                               uint32_t id) {
    ComponentRecipe recipe;
    recipe.type = type;
    recipe.header_version = header_version;
    recipe.id = id;
    recipe.payload = image_sample_os_payload(options);
    return image_component(recipe);
}

// The script appends its command line to sim/commands.log under the board root (BOOTMGR_SIM_ROOT,
// else /), prefixed with LD_PRELOAD when that is set and with the root path removed, then runs its
// first argument with sh. It is gzipped directly, without a tar archive.
std::vector<uint8_t> image_sample_gdb_payload() {
    const std::string program =
        "# Debugger stand-in of the simulated board: records how it was started\n"
        "# and runs the program it was given.\n"
        "board=$(cd \"${BOOTMGR_SIM_ROOT:-/}\" && pwd -P)\n"
        "line=\"gdb $*\"\n"
        "[ -n \"$LD_PRELOAD\" ] && line=\"LD_PRELOAD=$LD_PRELOAD $line\"\n"
        "line=${line//\"$board\"/}\n"
        "printf '%s\\n' \"$line\" >> \"$board/sim/commands.log\"\n"
        "echo \"gdb stand-in: running ${1//\"$board\"/}\"\n"
        "exec sh \"$1\"\n";
    return image_gzip(text_bytes(program));
}
