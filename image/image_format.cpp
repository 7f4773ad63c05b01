#include "image/image_format.h"

#include <array>

namespace {

// CRC tables for the reflected polynomial 0xEDB88320, built at compile time.
// Words are assembled from bytes least significant first, so the results do
// not depend on the processor's byte order.
//
// advance(c) moves a CRC register past one zero byte. kCrcTables[s][i] is
// byte value i advanced past s further bytes (slice-by-8), and
// kBraidTables[k][i] byte value i at offset k of an 8-byte word advanced to
// the same braid's next word, kBraids words later.
constexpr int kBraids = 5;
constexpr size_t kBraidBlock = 8 * kBraids;

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr uint32_t crc_byte_table_entry(uint32_t i) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) {
        c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c;
}

constexpr uint32_t crc_advance(uint32_t c) { return (c >> 8) ^ crc_byte_table_entry(c & 0xFF); }

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; i++) {
        t[0][i] = crc_byte_table_entry(i);
    }
    for (uint32_t i = 0; i < 256; i++) {
        for (size_t s = 1; s < 8; s++) {
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
        }
    }
    return t;
}

constexpr auto kCrcTables = make_crc_tables();

constexpr CrcTables make_braid_tables() {
    CrcTables b{};
    for (uint32_t i = 0; i < 256; i++) {
        for (size_t k = 0; k < 8; k++) {
            uint32_t c = kCrcTables[0][i];
            for (size_t s = 0; s + 1 + k < kBraidBlock; s++) {
                c = (c >> 8) ^ kCrcTables[0][c & 0xFF];
            }
            b[k][i] = c;
        }
    }
    return b;
}

constexpr auto kBraidTables = make_braid_tables();
static_assert(crc_advance(kCrcTables[0][1]) == kCrcTables[1][1]);

inline uint64_t load_le64(const uint8_t* p) {
    return uint64_t{p[0]} | (uint64_t{p[1]} << 8) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 24) |
           (uint64_t{p[4]} << 32) | (uint64_t{p[5]} << 40) | (uint64_t{p[6]} << 48) | (uint64_t{p[7]} << 56);
}

// The register after 8 bytes (w, least significant byte first) from zero.
inline uint32_t crc_word(uint64_t w) {
    const auto& t = kCrcTables;
    return t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
           t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
}

inline uint32_t crc_braid(uint64_t w) {
    const auto& b = kBraidTables;
    return b[0][w & 0xFF] ^ b[1][(w >> 8) & 0xFF] ^ b[2][(w >> 16) & 0xFF] ^ b[3][(w >> 24) & 0xFF] ^
           b[4][(w >> 32) & 0xFF] ^ b[5][(w >> 40) & 0xFF] ^ b[6][(w >> 48) & 0xFF] ^ b[7][w >> 56];
}

}  // namespace

// Long inputs run as five interleaved CRCs ("braids", one per 8-byte word
// of each 40-byte block), which keeps the processor busy on independent
// table look-ups; the last block folds the braids back into one register.
uint32_t image_crc32(const uint8_t* data, size_t length, uint32_t crc) {
    if (length >= 2 * kBraidBlock) {
        const size_t blocks = length / kBraidBlock;
        uint32_t c0 = crc, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
        for (size_t b = 1; b < blocks; b++) {
            uint64_t w0 = c0 ^ load_le64(data);
            uint64_t w1 = c1 ^ load_le64(data + 8);
            uint64_t w2 = c2 ^ load_le64(data + 16);
            uint64_t w3 = c3 ^ load_le64(data + 24);
            uint64_t w4 = c4 ^ load_le64(data + 32);
            c0 = crc_braid(w0);
            c1 = crc_braid(w1);
            c2 = crc_braid(w2);
            c3 = crc_braid(w3);
            c4 = crc_braid(w4);
            data += kBraidBlock;
        }
        crc = crc_word(c0 ^ load_le64(data));
        crc = crc_word(c1 ^ crc ^ load_le64(data + 8));
        crc = crc_word(c2 ^ crc ^ load_le64(data + 16));
        crc = crc_word(c3 ^ crc ^ load_le64(data + 24));
        crc = crc_word(c4 ^ crc ^ load_le64(data + 32));
        data += kBraidBlock;
        length -= blocks * kBraidBlock;
    }
    while (length >= 8) {
        crc = crc_word(crc ^ load_le64(data));
        data += 8;
        length -= 8;
    }
    const auto& t = kCrcTables;
    while (length-- > 0) {
        crc = (crc >> 8) ^ t[0][(crc ^ *data++) & 0xFF];
    }
    return crc;
}

ImageHeader image_header_decode(const uint8_t* bytes) {
    return ImageHeader{be32_get(bytes), be32_get(bytes + 4), be32_get(bytes + 8), be32_get(bytes + 12)};
}

ParsedHeader parse_image_header(const uint8_t* first24) {
    ParsedHeader h{};
    h.magic = be32_get(first24 + 8);
    uint32_t len = be32_get(first24 + 4);
    if (be32_get(first24 + 16) == IMAGE_HDR3_MARKER) {
        h.version = 3;
        h.header_length = be16_get(first24 + 22);
        // len + 16 - header length, in 32-bit unsigned arithmetic as stored;
        // parsed_header_is_sane rejects the cases that wrap.
        h.payload_length = len + 16 - h.header_length;
    } else if (h.magic & IMAGE_MAGIC_V2_BIT) {
        h.version = 2;
        h.header_length = be16_get(first24 + 18);
        h.payload_length = len;
    } else {
        h.version = 1;
        h.header_length = IMAGE_HEADER_SIZE;
        h.payload_length = len;
    }
    return h;
}

bool parsed_header_is_sane(const ParsedHeader& h) {
    switch (h.version) {
    case 1:
        return parsed_header_total(h) <= UINT32_MAX;
    case 2:
        return h.header_length >= 20 && parsed_header_total(h) <= UINT32_MAX;
    case 3: {
        // Total length is len + 16; the header must fit inside it. The
        // payload length was derived modulo 2^32, so recompute from the
        // total: payload = total - header, valid only when total >= header.
        if (h.header_length < IMAGE_PROBE_SIZE) {
            return false;
        }
        uint64_t total = parsed_header_total(h);
        return total <= UINT32_MAX && h.payload_length <= UINT32_MAX - h.header_length &&
               uint64_t{h.payload_length} + h.header_length == total;
    }
    default:
        return false;
    }
}

int image_crc_mismatch(const uint8_t* bytes, size_t length, uint32_t crc) {
    return image_crc32(bytes, length, 0xFFFFFFFFu) != crc;
}

bool image_component_crc_ok(std::span<const uint8_t> component) {
    if (component.size() < IMAGE_HEADER_SIZE) {
        return false;
    }
    return image_crc_mismatch(component.data() + 4, component.size() - 4, be32_get(component.data())) == 0;
}

const char* image_type_name(uint32_t type) {
    switch (type) {
    case IMAGE_TYPE_APPLICATION: return "application";
    case IMAGE_TYPE_UBOOT: return "uboot";
    case IMAGE_TYPE_KERNEL: return "kernel";
    case IMAGE_TYPE_RFS: return "rfs";
    case IMAGE_TYPE_DFT: return "dft";
    case IMAGE_TYPE_DIAGS: return "diags";
    case IMAGE_TYPE_VARC: return "varc";
    default: return nullptr;
    }
}
