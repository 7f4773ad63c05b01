// imgtool's images as transports leave them: padded by an XMODEM receiver,
// cut short, or with a header that lies about its length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/image_format.h"
#include "tests/install/install_test_util.h"
#include "tests/support/temp_board.h"

namespace {

TEST(ImgtoolTransport, PadCutAndLenChangeOnlyWhatTheySay) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<TestComponent> parts = {{"kernel", test_pattern(1000, 1), "hdr=1"},
                                              {"application", test_pattern(301, 2), "hdr=2"}};
    const std::vector<uint8_t> plain = build_image(dir, parts);
    ASSERT_EQ(plain.size(), 16 + 1000 + 24 + 301u);

    // 1341 is the plain size itself, so that block adds no pad; 128 rounds up to 1408 (67 pad
    // bytes) and 1024 to 2048 (707 pad bytes).
    for (size_t block : {128u, 1024u, 1341u}) {
        SCOPED_TRACE(block);
        const std::vector<uint8_t> padded = build_image(dir, parts, {"--pad", std::to_string(block)});
        ASSERT_EQ(padded.size() % block, 0u);
        EXPECT_LT(padded.size() - plain.size(), block);
        EXPECT_EQ(std::vector<uint8_t>(padded.begin(), padded.begin() + static_cast<long>(plain.size())), plain);
        // The pad is all 0x1A bytes; the bytes before it must equal the plain image exactly.
        for (size_t i = plain.size(); i < padded.size(); i++) {
            ASSERT_EQ(padded[i], 0x1A) << i;
        }
    }

    const std::vector<uint8_t> cut = build_image(dir, parts, {"--cut", "300"});
    // A cut of 300 drops only the tail: 1341 bytes become the first 1041.
    EXPECT_EQ(cut, std::vector<uint8_t>(plain.begin(), plain.end() - 300));

    const std::vector<uint8_t> lying = build_image(dir, {{"kernel", test_pattern(1000, 1), "hdr=1,len=0xFFFFFFF8"}});
    // The false length changes no size: 16 header bytes plus the 1000-byte payload.
    ASSERT_EQ(lying.size(), 1016u);
    EXPECT_EQ(be32_get(lying.data() + 4), 0xFFFFFFF8u);
    // The header's CRC still matches the bytes as written, so the length field is the only thing
    // that lies.
    EXPECT_EQ(be32_get(lying.data()), crc_after_field(lying, 0, lying.size()));

    // A cut of 2000 bytes, a pad block of zero, and a length over 32 bits must each fail with
    // status 1 and an imgtool message.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"create", "--cut", "2000", dir.file("x.img"), "type=kernel"},
             {"create", "--pad", "0", dir.file("x.img"), "type=kernel"},
             {"create", dir.file("x.img"), "type=kernel,len=0x100000000"}}) {
        RunResult r = run_imgtool(bad);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("imgtool: "), std::string::npos);
    }
}

}  // namespace
