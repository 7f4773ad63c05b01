#include "image/image_format.h"

#include <array>

namespace {

// Slice-by-8 tables for the reflected polynomial 0xEDB88320, built at compile
// time. Bytes are combined one by one, so the result does not depend on the
// processor's byte order.
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc_tables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) {
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++) {
        for (size_t s = 1; s < 8; s++) {
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
        }
    }
    return t;
}

constexpr auto kCrcTables = make_crc_tables();

}  // namespace

uint32_t image_crc32(const uint8_t* data, size_t length, uint32_t crc) {
    const auto& t = kCrcTables;
    while (length >= 8) {
        uint32_t lo = crc ^ (uint32_t{data[0]} | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16) |
                             (uint32_t{data[3]} << 24));
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
        data += 8;
        length -= 8;
    }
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

bool image_component_crc_ok(std::span<const uint8_t> component) {
    if (component.size() < IMAGE_HEADER_SIZE) {
        return false;
    }
    uint32_t stored = be32_get(component.data());
    return image_crc32(component.data() + 4, component.size() - 4, 0xFFFFFFFFu) == stored;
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
