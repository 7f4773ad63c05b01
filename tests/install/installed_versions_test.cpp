// Installed headers: where each type's installed copy is read, what counts
// as the same version, and the version report.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "image/image_format.h"
#include "install/installed_versions.h"
#include "tests/install/install_test_util.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"

namespace {

std::vector<uint8_t> header_bytes(uint32_t crc, uint32_t len, uint32_t magic, uint32_t id) {
    std::vector<uint8_t> h(IMAGE_HEADER_SIZE);
    be32_put(h.data(), crc);
    be32_put(h.data() + 4, len);
    be32_put(h.data() + 8, magic);
    be32_put(h.data() + 12, id);
    return h;
}

ImageHeader header_of(const std::vector<uint8_t>& bytes) { return image_header_decode(bytes.data()); }

// A partition's content: the bytes at the offset, erased flash around them.
void put_flash(const TempBoard& board, const std::string& path, uint32_t offset, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> content(offset, 0xFF);
    content.insert(content.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(board_write_file(board.root(), path, content));
}

class InstalledVersionsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(board.ok()) << board.error(); }
    void TearDown() override { unit_close_devices(); }

    TempBoard board;
};

TEST_F(InstalledVersionsTest, ReportShowsEachSourceAndZerosForWhatIsMissing) {
    put_flash(board, "/dev/mtd-uboot", 0xF0, header_bytes(1, 2, IMAGE_TYPE_UBOOT, 0x07080900));
    put_flash(board, "/dev/mtd-rfs", 0, header_bytes(1, 2, IMAGE_TYPE_RFS, 0x01020304));
    put_flash(board, "/dev/mtd-kernel", 0, header_bytes(1, 2, IMAGE_TYPE_KERNEL, 0xFF000A01));
    put_flash(board, "/dev/mtd-devicetree", 0, header_bytes(1, 2, IMAGE_TYPE_DFT, 0x0A000102));
    // The rescue partition is not in the report.
    put_flash(board, "/dev/mtd-rescue", 0, header_bytes(1, 2, IMAGE_TYPE_DIAGS, 0x09090909));
    ASSERT_TRUE(board_set_slot(board.root(), 1, header_bytes(1, 2, IMAGE_TYPE_APPLICATION, 0x02010003)));
    unit_open_devices();

    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [] { return show_installed_versions(); }), 0);
    EXPECT_EQ(out,
              "Installed images versions: \n"
              "\tBoot image  : 7.8.9.0\n"
              "\tRFS image   : 1.2.3.4\n"
              "\tKernel image: 255.0.10.1\n"
              "\tDFT image   : 10.0.1.2\n"
              "\tOS image 1  : 2.1.0.3\n"
              "\tOS image 2  : 0.0.0.0\n");
}

TEST_F(InstalledVersionsTest, UnreadableSourcesGiveZeros) {
    // A kernel partition that could not be opened; a slot file cut short
    // inside its id.
    ASSERT_EQ(unlink(board.host_path("/dev/mtd-kernel").c_str()), 0);
    std::vector<uint8_t> short_slot = header_bytes(1, 2, IMAGE_TYPE_APPLICATION, 0x01010101);
    short_slot.resize(14);
    ASSERT_TRUE(board_set_slot(board.root(), 2, short_slot));
    unit_open_devices();

    uint8_t h[IMAGE_HEADER_SIZE];
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [&] { return read_installed_header(IMAGE_TYPE_KERNEL, h, 0); }), 1);
    EXPECT_EQ(out, "Could not get MTD device info \n");
    EXPECT_EQ(std::vector<uint8_t>(h, h + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(read_installed_header(IMAGE_TYPE_APPLICATION, h, 2), 1);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(read_installed_header(IMAGE_TYPE_APPLICATION, h, 1), 0);

    EXPECT_EQ(unit_capture_stdout(&out, [&] { return read_installed_header(0x07513944, h, 1); }), 0);
    EXPECT_EQ(out, "Unknown image type 0x7513944 \n");
    EXPECT_EQ(unit_capture_stdout(&out, [&] { return read_installed_header(IMAGE_TYPE_VARC, h, 1); }), 0);
    EXPECT_EQ(out, "Unknown image type 0x8513944 \n");
}

struct SameCase {
    const char* name;
    std::vector<uint8_t> installed;  // at the type's place
    std::vector<uint8_t> component;  // the new component's header
    int same;
};

TEST_F(InstalledVersionsTest, SameVersionMeansAnEqualHeader) {
    const uint32_t v2_kernel = IMAGE_TYPE_KERNEL | IMAGE_MAGIC_V2_BIT;
    const SameCase cases[] = {
        {"kernel, identical", header_bytes(0xAAAA, 100, IMAGE_TYPE_KERNEL, 0x01000001),
         header_bytes(0xAAAA, 100, IMAGE_TYPE_KERNEL, 0x01000001), 1},
        {"kernel, only the crc differs", header_bytes(0xAAAA, 100, IMAGE_TYPE_KERNEL, 0x01000001),
         header_bytes(0xAAAB, 100, IMAGE_TYPE_KERNEL, 0x01000001), 0},
        {"kernel, only the id differs", header_bytes(0xAAAA, 100, IMAGE_TYPE_KERNEL, 0x01000001),
         header_bytes(0xAAAA, 100, IMAGE_TYPE_KERNEL, 0x01000002), 0},
        {"version 2 looked up under its type, bit 31 compared", header_bytes(0xAAAA, 100, v2_kernel, 1),
         header_bytes(0xAAAA, 100, v2_kernel, 1), 1},
        {"version 2 against an installed version 1", header_bytes(0xAAAA, 100, IMAGE_TYPE_KERNEL, 1),
         header_bytes(0xAAAA, 100, v2_kernel, 1), 0},
        {"boot loader, any crc", header_bytes(0x1111, 0x8000, IMAGE_TYPE_UBOOT, 0x02000000),
         header_bytes(0x2222, 0x8000, IMAGE_TYPE_UBOOT, 0x02000000), 1},
        {"boot loader, len differs", header_bytes(0x1111, 0x8000, IMAGE_TYPE_UBOOT, 0x02000000),
         header_bytes(0x1111, 0x8001, IMAGE_TYPE_UBOOT, 0x02000000), 0},
        {"application in slot 2", header_bytes(5, 6, IMAGE_TYPE_APPLICATION, 7),
         header_bytes(5, 6, IMAGE_TYPE_APPLICATION, 7), 1},
        {"application, crc differs", header_bytes(5, 6, IMAGE_TYPE_APPLICATION, 7),
         header_bytes(4, 6, IMAGE_TYPE_APPLICATION, 7), 0},
    };
    for (const SameCase& c : cases) {
        SCOPED_TRACE(c.name);
        unit_close_devices();
        const uint32_t type = image_type(be32_get(c.component.data() + 8));
        if (type == IMAGE_TYPE_APPLICATION) {
            ASSERT_TRUE(board_set_slot(board.root(), 2, c.installed));
        } else {
            put_flash(board, type == IMAGE_TYPE_UBOOT ? "/dev/mtd-uboot" : "/dev/mtd-kernel",
                      type == IMAGE_TYPE_UBOOT ? 0xF0 : 0, c.installed);
        }
        unit_open_devices();
        EXPECT_EQ(is_same_as_installed(header_of(c.component), 2), c.same);
    }
    // Nothing installed in slot 1: not the same.
    EXPECT_EQ(is_same_as_installed(header_of(header_bytes(5, 6, IMAGE_TYPE_APPLICATION, 7)), 1), 0);
}

}  // namespace
