// Installed headers: where each type's installed copy is read, what counts
// as the same version, and the version report.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "image/image_format.h"
#include "install/installed_versions.h"
#include "tests/install/install_test_util.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"
#include "tools/image_build.h"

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

std::vector<uint8_t> component(uint32_t type, int version, uint32_t id, std::vector<uint8_t> payload) {
    ComponentRecipe r;
    r.type = type;
    r.header_version = version;
    r.id = id;
    r.payload = std::move(payload);
    return image_component(r);
}

// A component's header bytes (its first header_length bytes).
std::span<const uint8_t> header_part(const std::vector<uint8_t>& c) {
    return std::span<const uint8_t>(c).first(c.size() - component_payload(c).size());
}

// A boot loader payload that carries the copy of its header (len, magic,
// id) at 0xF0; the copy's crc is whatever the payload holds there.
std::vector<uint8_t> boot_loader_payload(size_t length, uint8_t seed, uint32_t copy_len, uint32_t id) {
    std::vector<uint8_t> p = test_pattern(length, seed);
    be32_put(p.data() + 0xF0 + 4, copy_len);
    be32_put(p.data() + 0xF0 + 8, IMAGE_TYPE_UBOOT);
    be32_put(p.data() + 0xF0 + 12, id);
    return p;
}

struct SameCase {
    const char* name;
    std::vector<uint8_t> installed;  // what the type's partition (or slot 2) holds from its start
    std::vector<uint8_t> component;  // the new component
    int same;
};

// The same version: an equal header, and the installed copy whole (its CRC
// over what the partition holds checks out), so that a partition that a
// power cut left half written is installed again.
TEST_F(InstalledVersionsTest, SameVersionMeansAnEqualHeaderOverAWholeComponent) {
    const std::vector<uint8_t> kernel = component(IMAGE_TYPE_KERNEL, 3, 0x01000001, test_pattern(100000, 1));
    const std::vector<uint8_t> kernel_v1 = component(IMAGE_TYPE_KERNEL, 1, 0x01000001, test_pattern(3000, 2));
    const std::vector<uint8_t> kernel_v2 = component(IMAGE_TYPE_KERNEL, 2, 0x01000001, test_pattern(3000, 2));
    std::vector<uint8_t> other_id = kernel;
    be32_put(other_id.data() + 12, 0x01000002);
    image_update_crc(other_id);
    std::vector<uint8_t> other_payload = kernel;
    other_payload.back() ^= 1;
    image_update_crc(other_payload);
    // What a cut leaves: the header block new, the rest erased or old.
    std::vector<uint8_t> header_over_erased(kernel.begin(), kernel.begin() + 0x10000);
    std::vector<uint8_t> new_then_old = kernel;
    std::copy(other_payload.begin() + 0x10000, other_payload.end(), new_then_old.begin() + 0x10000);
    // A header that claims more than the partition (5 MiB) holds.
    std::vector<uint8_t> claims_too_much = header_bytes(0x12345678, 0x7FFFFFF0u, IMAGE_TYPE_KERNEL, 1);

    const std::vector<uint8_t> boot_payload = boot_loader_payload(100000, 3, 100000, 0x02000000);
    const std::vector<uint8_t> boot = component(IMAGE_TYPE_UBOOT, 1, 0x02000000, boot_payload);
    const std::vector<uint8_t> boot_v3 =
        component(IMAGE_TYPE_UBOOT, 3, 0x02000000, boot_loader_payload(100000, 3, 100000 + 8, 0x02000000));
    std::vector<uint8_t> boot_torn(boot_payload.begin(), boot_payload.begin() + 0x10000);
    const std::vector<uint8_t> boot_other_len = boot_loader_payload(100000, 3, 100001, 0x02000000);

    const std::vector<uint8_t> app = component(IMAGE_TYPE_APPLICATION, 1, 7, test_pattern(500, 4));
    std::vector<uint8_t> app_other = app;
    app_other.back() ^= 1;
    image_update_crc(app_other);

    const SameCase cases[] = {
        {"kernel, identical", kernel, kernel, 1},
        {"kernel version 1, identical", kernel_v1, kernel_v1, 1},
        {"kernel version 2, identical (looked up under its type, bit 31 compared)", kernel_v2, kernel_v2, 1},
        {"version 2 against an installed version 1", kernel_v1, kernel_v2, 0},
        {"kernel, only the payload (and so the crc) differs", kernel, other_payload, 0},
        {"kernel, only the id differs", kernel, other_id, 0},
        {"kernel, its header over erased flash", header_over_erased, kernel, 0},
        {"kernel, its first block new and the rest old", new_then_old, kernel, 0},
        {"kernel, a header that claims more than the partition", claims_too_much, claims_too_much, 0},
        {"erased partition", {}, kernel, 0},
        {"boot loader, identical payload", boot_payload, boot, 1},
        {"boot loader with a version-3 header, identical payload", component_payload(boot_v3), boot_v3, 1},
        {"boot loader, its header copy's len differs", boot_other_len, boot, 0},
        {"boot loader, its first block new and the rest erased", boot_torn, boot, 0},
        {"application in slot 2", app, app, 1},
        {"application, crc differs", app, app_other, 0},
    };
    for (const SameCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.component.empty());
        unit_close_devices();
        const uint32_t type = image_type(be32_get(c.component.data() + 8));
        const char* partition = type == IMAGE_TYPE_UBOOT ? "/dev/mtd-uboot" : "/dev/mtd-kernel";
        if (type == IMAGE_TYPE_APPLICATION) {
            ASSERT_TRUE(board_set_slot(board.root(), 2, c.installed));
        } else {
            ASSERT_TRUE(board_write_file(board.root(), partition, c.installed));
        }
        unit_open_devices();
        std::span<const uint8_t> header =
            c.component.size() > IMAGE_HEADER_SIZE ? header_part(c.component) : std::span<const uint8_t>(c.component);
        EXPECT_EQ(is_same_as_installed(header_of(c.component), 2, header), c.same);
    }
    // Nothing installed in slot 1: not the same.
    EXPECT_EQ(is_same_as_installed(header_of(app), 1), 0);
}

}  // namespace
