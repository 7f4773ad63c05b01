// The component format: CRC, header parsing and the sanity rules.
#include <gtest/gtest.h>
#if BOOTMGR_HAVE_ORACLES
#include <zlib.h>
#endif

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "image/image_format.h"

namespace {

// The first 24 bytes of a component.
std::array<uint8_t, 24> probe(uint32_t len, uint32_t magic, uint32_t id = 0) {
    // Bytes 0 to 3 (the crc field) and 16 to 23 stay zero; len, magic and id go in big-endian at
    // offsets 4, 8 and 12, the places DecodesTheHeadBigEndian reads them back from.
    std::array<uint8_t, 24> p{};
    be32_put(p.data() + 4, len);
    be32_put(p.data() + 8, magic);
    be32_put(p.data() + 12, id);
    return p;
}

std::array<uint8_t, 24> probe_v2(uint32_t len, uint32_t magic, uint16_t header_length) {
    // A version-2 head sets bit 31 of magic and puts a 16-bit header length at offset 18; the
    // cases below show its total is header_length + len, for example 32 + 100 = 132.
    auto p = probe(len, magic | IMAGE_MAGIC_V2_BIT);
    be16_put(p.data() + 18, header_length);
    return p;
}

std::array<uint8_t, 24> probe_v3(uint32_t len, uint32_t magic, uint16_t header_length) {
    // A version-3 head is marked by IMAGE_HDR3_MARKER at offset 16, with a 16-bit header length at
    // 22; its total is len + 16 and the payload is what is left after the header, for example 200
    // + 16 = 216 and 216 - 40 = 176.
    auto p = probe(len, magic);
    be32_put(p.data() + 16, IMAGE_HDR3_MARKER);
    be16_put(p.data() + 22, header_length);
    return p;
}

#if BOOTMGR_HAVE_ORACLES
uint32_t zlib_crc(const uint8_t* data, size_t length) {
    // zlib's crc32 starts from 0 and inverts its result, so the tests compare it with the
    // complement of image_crc32 seeded with 0xFFFFFFFF.
    return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(length)));
}

#endif

TEST(ImageCrc, CheckValueOverDigits) {
    const char* digits = "123456789";
    // The seeded register is returned without the final inversion: 0x340BC6D9 is the complement of
    // the standard CRC-32 check value 0xCBF43926.
    EXPECT_EQ(image_crc32(reinterpret_cast<const uint8_t*>(digits), 9, 0xFFFFFFFFu), 0x340BC6D9u);
    // An empty range returns the seed unchanged, even with a null pointer.
    EXPECT_EQ(image_crc32(nullptr, 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

#if BOOTMGR_HAVE_ORACLES
TEST(ImageCrc, IsTheComplementOfZlibCrc32) {
    // A fixed seed keeps the buffer, and so any failing start and length, the same from run to
    // run.
    std::mt19937 rng(12345);
    std::vector<uint8_t> buf(1 << 20);
    for (auto& b : buf) {
        b = static_cast<uint8_t>(rng());
    }
    // Every start alignment and short length, across the 8-byte steps and
    // the 40-byte blocks of the interleaved loop (used from 80 bytes on).
    for (size_t start = 0; start < 8; start++) {
        for (size_t length = 0; length <= 200; length++) {
            const uint8_t* p = buf.data() + start;
            ASSERT_EQ(image_crc32(p, length, 0xFFFFFFFFu), ~zlib_crc(p, length))
                << "start " << start << " length " << length;
        }
    }
    // Longer runs from the odd offset 3, the last nearly the whole 1 MiB buffer.
    for (size_t length : {size_t{1000}, size_t{65537}, buf.size() - 3}) {
        EXPECT_EQ(image_crc32(buf.data() + 3, length, 0xFFFFFFFFu), ~zlib_crc(buf.data() + 3, length));
    }
}

#endif

TEST(ImageCrc, ContinuesAcrossPieces) {
    // 4099 bytes is not a multiple of 8, so the tail handling is exercised.
    std::vector<uint8_t> buf(4099);
    for (size_t i = 0; i < buf.size(); i++) {
        buf[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    uint32_t whole = image_crc32(buf.data(), buf.size(), 0xFFFFFFFFu);
    // The CRC of a first piece, passed as the seed for the rest, must give the CRC of the whole;
    // cut 0 makes the first piece empty, and 7, 8 and 13 fall on and off 8-byte steps.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{13}, size_t{4098}}) {
        uint32_t part = image_crc32(buf.data(), cut, 0xFFFFFFFFu);
        EXPECT_EQ(image_crc32(buf.data() + cut, buf.size() - cut, part), whole) << "cut " << cut;
    }
}

struct ParseCase {
    const char* name;
    std::array<uint8_t, 24> bytes;
    uint32_t version, header_length, payload_length;
    uint64_t total;
    bool sane;
};

TEST(ImageHeader, ParsesTheThreeVersionsAndJudgesSanity) {
    // Worked case "v3 header beyond total": len 20 gives a total of 36, and 36 - 40 wraps in 32
    // bits to a payload of 0xFFFFFFFC; 40 + 0xFFFFFFFC is then 0x100000024, which is not sane. In
    // "v3 total wraps", len + 16 wraps to 8, and 8 - 24 gives 0xFFFFFFF0.
    const ParseCase cases[] = {
        {"v1", probe(100, IMAGE_TYPE_KERNEL), 1, 16, 100, 116, true},
        {"v1 empty payload", probe(0, IMAGE_TYPE_KERNEL), 1, 16, 0, 16, true},
        {"v1 largest", probe(0xFFFFFFEF, IMAGE_TYPE_RFS), 1, 16, 0xFFFFFFEF, 0xFFFFFFFF, true},
        {"v1 total past 4 GiB", probe(0xFFFFFFF0, IMAGE_TYPE_RFS), 1, 16, 0xFFFFFFF0, 0x100000000, false},
        {"v2", probe_v2(100, IMAGE_TYPE_DFT, 32), 2, 32, 100, 132, true},
        {"v2 least header", probe_v2(0, IMAGE_TYPE_DFT, 20), 2, 20, 0, 20, true},
        {"v2 header too short", probe_v2(100, IMAGE_TYPE_DFT, 19), 2, 19, 100, 119, false},
        {"v2 total past 4 GiB", probe_v2(0xFFFFFFF0, IMAGE_TYPE_DFT, 32), 2, 32, 0xFFFFFFF0, 0x100000010, false},
        {"v3", probe_v3(200, IMAGE_TYPE_APPLICATION, 40), 3, 40, 176, 216, true},
        {"v3 empty payload", probe_v3(24, IMAGE_TYPE_APPLICATION, 40), 3, 40, 0, 40, true},
        {"v3 with bit 31", probe_v3(200, IMAGE_TYPE_APPLICATION | IMAGE_MAGIC_V2_BIT, 40), 3, 40, 176, 216, true},
        {"v3 header too short", probe_v3(200, IMAGE_TYPE_APPLICATION, 23), 3, 23, 193, 216, false},
        {"v3 header beyond total", probe_v3(20, IMAGE_TYPE_APPLICATION, 40), 3, 40, 0xFFFFFFFC, 0x100000024, false},
        {"v3 total wraps", probe_v3(0xFFFFFFF8, IMAGE_TYPE_APPLICATION, 24), 3, 24, 0xFFFFFFF0, 0x100000008, false},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedHeader h = parse_image_header(c.bytes.data());
        EXPECT_EQ(h.magic, be32_get(c.bytes.data() + 8));
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.header_length, c.header_length);
        EXPECT_EQ(h.payload_length, c.payload_length);
        // The total is 64-bit, so a sum past 4 GiB shows as such rather than wrapping.
        EXPECT_EQ(parsed_header_total(h), c.total);
        EXPECT_EQ(parsed_header_is_sane(h), c.sane);
    }
}

TEST(ImageHeader, TypeIgnoresBit31AndNamesTheKnownTypes) {
    // The HDR3 marker makes this version 3 even with bit 31 of magic set.
    ParsedHeader h = parse_image_header(probe_v3(24, IMAGE_TYPE_KERNEL | IMAGE_MAGIC_V2_BIT, 24).data());
    EXPECT_EQ(h.version, 3u);
    // image_type drops bit 31 from the magic.
    EXPECT_EQ(image_type(h.magic), IMAGE_TYPE_KERNEL);
    EXPECT_STREQ(image_type_name(IMAGE_TYPE_VARC), "varc");
    EXPECT_EQ(image_type_name(0x07513944), nullptr);
    EXPECT_EQ(image_type_name(0x01513945), nullptr);  // another switch type's tag
}

TEST(ImageHeader, DecodesTheHeadBigEndian) {
    // Every byte in each field is distinct, so a wrong byte order would show.
    auto p = probe(0x01020304, 0x05060708, 0x0A000102);
    be32_put(p.data(), 0xDEADBEEF);
    ImageHeader h = image_header_decode(p.data());
    EXPECT_EQ(h.crc, 0xDEADBEEFu);
    EXPECT_EQ(h.len, 0x01020304u);
    EXPECT_EQ(h.magic, 0x05060708u);
    EXPECT_EQ(h.id, 0x0A000102u);
}

TEST(ImageComponentCrc, CoversEveryByteFromOffsetFour) {
    // A version-1 header with len 0: 16 bytes, the CRC covers 12.
    std::vector<uint8_t> empty(16, 0);
    // The crc field at offset 0 is filled in last, from the 12 bytes after it.
    be32_put(empty.data() + 8, IMAGE_TYPE_KERNEL);
    be32_put(empty.data(), image_crc32(empty.data() + 4, 12, 0xFFFFFFFFu));
    EXPECT_TRUE(image_component_crc_ok(empty));

    std::vector<uint8_t> c(64);
    for (size_t i = 0; i < c.size(); i++) {
        c[i] = static_cast<uint8_t>(i);
    }
    // len 48 plus the 16-byte head is exactly the 64 bytes of the vector.
    be32_put(c.data() + 4, 48);
    be32_put(c.data(), image_crc32(c.data() + 4, c.size() - 4, 0xFFFFFFFFu));
    ASSERT_TRUE(image_component_crc_ok(c));
    const uint32_t computed = image_crc32(c.data() + 4, c.size() - 4, 0xFFFFFFFFu);
    for (size_t i = 0; i < c.size(); i++) {
        std::vector<uint8_t> changed = c;
        changed[i] ^= 0x01;
        // Each single-bit change fails, in the crc field as well, because the stored value then no
        // longer matches.
        EXPECT_FALSE(image_component_crc_ok(changed)) << "byte " << i;
        if (i < 4) {
            // The crc field is not covered: the computed CRC is unchanged.
            EXPECT_EQ(image_crc32(changed.data() + 4, changed.size() - 4, 0xFFFFFFFFu), computed);
        }
    }
    // Fewer than 16 bytes cannot hold a head and are refused.
    EXPECT_FALSE(image_component_crc_ok(std::span<const uint8_t>(c.data(), 15)));
}

}  // namespace
