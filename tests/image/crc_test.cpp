// The image CRC against zlib's CRC-32 (the image CRC is its register without
// the final complement).
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "image/image_format.h"

namespace {

uint32_t reference(const uint8_t* data, size_t n) {
    return static_cast<uint32_t>(crc32_z(0, data, n)) ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> random_data(size_t n) {
    std::mt19937 gen(7);
    std::vector<uint8_t> d(n);
    for (auto& b : d) b = static_cast<uint8_t>(gen());
    return d;
}

TEST(ImageCrc, CheckValue) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(image_crc32(digits, sizeof digits, 0xFFFFFFFFu), 0x340BC6D9u);
    EXPECT_EQ(image_crc32(digits, 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(ImageCrc, MatchesZlibAtEveryLengthAndAlignment) {
    const std::vector<uint8_t> d = random_data(70000);
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t n = 0; n <= 400; n++) {
            ASSERT_EQ(image_crc32(d.data() + offset, n, 0xFFFFFFFFu), reference(d.data() + offset, n))
                << "offset " << offset << " length " << n;
        }
        for (size_t n : {size_t{4095}, size_t{4096}, size_t{4097}, size_t{65536 + 39}}) {
            ASSERT_EQ(image_crc32(d.data() + offset, n, 0xFFFFFFFFu), reference(d.data() + offset, n))
                << "offset " << offset << " length " << n;
        }
    }
}

TEST(ImageCrc, ContinuesAcrossCalls) {
    const std::vector<uint8_t> d = random_data(10000);
    const uint32_t whole = image_crc32(d.data(), d.size(), 0xFFFFFFFFu);
    for (size_t split : {size_t{1}, size_t{79}, size_t{80}, size_t{81}, size_t{5003}, size_t{9999}}) {
        uint32_t crc = image_crc32(d.data(), split, 0xFFFFFFFFu);
        EXPECT_EQ(image_crc32(d.data() + split, d.size() - split, crc), whole) << split;
    }
}

}  // namespace
