// The image and component format shared by slot files, USB images, rescue
// downloads and the flash partitions: a plain sequence of components, each a
// big-endian header followed by its payload, protected by a CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Component types (magic with bit 31 cleared): 0x0N513944, N the type number
// and "Q9D" the tag of this switch type.
constexpr uint32_t IMAGE_TYPE_APPLICATION = 0x01513944;
constexpr uint32_t IMAGE_TYPE_UBOOT = 0x02513944;
constexpr uint32_t IMAGE_TYPE_KERNEL = 0x03513944;
constexpr uint32_t IMAGE_TYPE_RFS = 0x04513944;
constexpr uint32_t IMAGE_TYPE_DFT = 0x05513944;
constexpr uint32_t IMAGE_TYPE_DIAGS = 0x06513944;
constexpr uint32_t IMAGE_TYPE_VARC = 0x08513944;

constexpr uint32_t IMAGE_MAGIC_V2_BIT = 0x80000000u;
constexpr uint32_t IMAGE_HDR3_MARKER = 0x48445233;  // "HDR3"
constexpr size_t IMAGE_HEADER_SIZE = 16;            // the ImageHeader itself
constexpr size_t IMAGE_PROBE_SIZE = 24;             // bytes a reader fetches first
constexpr uint16_t HDR_REC_SIGNATURE = 3;

// The 16 bytes that begin every component, decoded from big-endian.
struct ImageHeader {
    uint32_t crc;
    uint32_t len;
    uint32_t magic;
    uint32_t id;
};

// What parse_image_header derives from the first 24 bytes of a component.
struct ParsedHeader {
    uint32_t magic;           // as stored, bit 31 included
    uint32_t version;         // 1, 2 or 3
    uint32_t header_length;   // whole header, extended part included
    uint32_t payload_length;
};

// Big-endian field access, byte by byte.
constexpr uint32_t be32_get(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
constexpr uint16_t be16_get(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
constexpr void be32_put(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
constexpr void be16_put(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// CRC-32/JAMCRC (reflected 0xEDB88320, no final complement). Callers pass
// 0xFFFFFFFF as the initial value; the result can be fed back in to continue.
uint32_t image_crc32(const uint8_t* data, size_t length, uint32_t crc);

// Decodes the 16-byte head of a component.
ImageHeader image_header_decode(const uint8_t* bytes);

// Derives version and lengths from the first 24 bytes of a component.
// Cannot fail; see parsed_header_total and parsed_header_is_sane.
ParsedHeader parse_image_header(const uint8_t* first24);

// Total length header_length + payload_length, in 64 bits so that a
// malformed header cannot wrap.
constexpr uint64_t parsed_header_total(const ParsedHeader& h) {
    return uint64_t{h.header_length} + h.payload_length;
}

// A component is well formed when its header is at least 16 bytes (24 for
// versions 2 and 3, which keep their header length in the first 24 bytes),
// its total length fits in 32 bits and is not shorter than the header.
bool parsed_header_is_sane(const ParsedHeader& h);

// The type of a component: magic with bit 31 cleared.
constexpr uint32_t image_type(uint32_t magic) { return magic & ~IMAGE_MAGIC_V2_BIT; }

// Non-zero when image_crc32 over the bytes, from the initial value
// 0xFFFFFFFF, differs from crc.
int image_crc_mismatch(const uint8_t* bytes, size_t length, uint32_t crc);

// True when the whole component (header and payload, total length bytes)
// carries the CRC of its bytes 4 onwards in its first four bytes.
bool image_component_crc_ok(std::span<const uint8_t> component);

// Name of a component type for messages and tools ("application", "kernel",
// ...), or nullptr for an unknown type.
const char* image_type_name(uint32_t type);
