// The installer in-process on a simulated board, with the target slot given
// by the caller (the operator's questions are in installer_scenario_test):
// where each component type lands, the checks and their messages in order,
// images cut short, padded or with lying lengths, and the failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "crypto/crypto.h"
#include "image/image_format.h"
#include "install/installer.h"
#include "security/signature.h"
#include "tests/install/install_test_util.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"

namespace {

constexpr uint8_t kRtc[7] = {0x45, 0x30, 0x17, 0x04, 0x24, 0x12, 0x26};  // the board's clock

std::string hex32(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// What a partition holds after `bytes` were written from offset 0 onto
// erased flash.
std::vector<uint8_t> on_erased_flash(const std::vector<uint8_t>& bytes, size_t partition_size) {
    std::vector<uint8_t> flash = bytes;
    flash.resize(partition_size, 0xFF);
    return flash;
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(board.ok()) << board.error();
        CRYPTO_init();
        developer_images_reset();
        unit_open_devices();
    }
    void TearDown() override { unit_close_devices(); }

    // Puts the image at /tmp/image and installs it; the console text in *out.
    int install(const std::vector<uint8_t>& image, uint8_t skip_if_same, int slot, std::string* out) {
        EXPECT_TRUE(board_write_file(board.root(), "/tmp/image", image));
        developer_images_reset();
        return unit_capture_stdout(out, [&] { return install_image("/tmp/image", skip_if_same, slot); });
    }
    void configure(const std::string& key, const std::string& value) {
        ASSERT_TRUE(board_set_config(board.root(), key, value));
        unit_reinit_devices(board);
    }
    std::vector<uint8_t> eeprom(uint16_t offset, size_t count) const {
        return board_eeprom_read(board.root(), offset, count);
    }

    TempDir dir;
    TempBoard board;
};

TEST_F(InstallerTest, EachTypeLandsWhereItBelongsInFileOrder) {
    const std::vector<uint8_t> uboot = test_pattern(100000, 1);
    const std::vector<uint8_t> app = test_pattern(3000, 7);
    const std::vector<uint8_t> image = build_image(
        dir, {
                 {"uboot", uboot, "hdr=1,id=2.0.0.1"},
                 {"kernel", test_pattern(200000, 2)},
                 {"0x07513944", test_pattern(5000, 3), "hdr=1"},  // no such type: passed over
                 {"rfs", test_pattern(70000, 4)},
                 {"dft", test_pattern(1000, 5)},
                 {"diags", test_pattern(140000, 6), "hdr=2,id=6.0.0.1"},
                 {"application", app},
             });
    const std::vector<std::vector<uint8_t>> c = image_components(image);
    ASSERT_EQ(c.size(), 7u);
    const std::vector<size_t> sizes = {board.read("/dev/mtd-uboot").size(), board.read("/dev/mtd-kernel").size(),
                                       board.read("/dev/mtd-rfs").size(), board.read("/dev/mtd-devicetree").size(),
                                       board.read("/dev/mtd-rescue").size()};

    std::string out;
    EXPECT_EQ(install(image, 0, 1, &out), 1);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Boot Loader: " + flash_progress(uboot.size()) +
                       "Installing Kernel: " + kVerified + flash_progress(c[1].size()) +
                       "Installing Root Filesystem: " + kVerified + flash_progress(c[3].size()) +
                       "Installing Device Tree: " + kVerified + flash_progress(c[4].size()) +
                       "Installing Diagnostics: " + flash_progress(c[5].size()) + "done\n" +
                       "Installing Application: " + kVerified + "Installing image as image1: " +
                       slot_progress(c[6].size()) + "\nImage1 updated succeeded\n");

    // The boot loader partition holds only the payload; its header is kept
    // beside the slots.
    EXPECT_EQ(board.read("/dev/mtd-uboot"), on_erased_flash(uboot, sizes[0]));
    EXPECT_EQ(board.read("/user/images/uboot-hdr"), component_header(c[0]));
    EXPECT_EQ(board.read("/user/images/uboot-hdr").size(), 16u);
    EXPECT_EQ(board.read("/dev/mtd-kernel"), on_erased_flash(c[1], sizes[1]));
    EXPECT_EQ(board.read("/dev/mtd-rfs"), on_erased_flash(c[3], sizes[2]));
    EXPECT_EQ(board.read("/dev/mtd-devicetree"), on_erased_flash(c[4], sizes[3]));
    EXPECT_EQ(board.read("/dev/mtd-rescue"), on_erased_flash(c[5], sizes[4]));
    EXPECT_EQ(board.read("/user/images/image1"), c[6]);
    EXPECT_FALSE(board.exists("/user/images/image1.tmp"));
    EXPECT_FALSE(board.exists("/user/images/image2"));
    // Slot 1 is booted next; its install time is the clock's registers.
    EXPECT_EQ(eeprom(0x100, 1), std::vector<uint8_t>{1});
    EXPECT_EQ(eeprom(0x108, 7), std::vector<uint8_t>(kRtc, kRtc + 7));
}

TEST_F(InstallerTest, BootLoaderHeaderCopyIsTheWholeExtendedHeader) {
    const std::vector<uint8_t> image = build_image(dir, {{"uboot", test_pattern(500, 1), "hdr=3,id=2.0.0.2"}});
    std::string out;
    EXPECT_EQ(install(image, 0, 0, &out), 1);
    EXPECT_EQ(board.read("/user/images/uboot-hdr"), component_header(image));
    EXPECT_EQ(board.read("/user/images/uboot-hdr").size(), 24u);
}

struct LimitCase {
    const char* type;
    size_t payload;  // of a version-1 component (16-byte header)
    const char* refusal;  // nullptr: accepted
};

TEST_F(InstallerTest, SizeLimitsAcceptTheLimitAndRefuseOneByteMore) {
    const LimitCase cases[] = {
        {"uboot", 0x80000, nullptr},
        {"uboot", 0x80001, "Installing Boot Loader: UBOOT image is too big for flash (524289 > 524288)\n"},
        {"kernel", 0x500001 - 16, "Installing Kernel: KERNEL image is too big for flash (5242881 > 5242880)\n"},
        {"rfs", 0xAC0001 - 16, "Installing Root Filesystem: RFS image is too big for flash (11272193 > 11272192)\n"},
        {"dft", 0x40001 - 16, "Installing Device Tree: DFT image is too big for flash (262145 > 262144)\n"},
        {"diags", 0xF00001 - 16, "Installing Diagnostics: DIAGS image is too big for flash (15728641 > 15728640)\n"},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.payload));
        const std::vector<uint8_t> image = build_image(dir, {{c.type, test_pattern(c.payload, 8), "hdr=1"}});
        std::string out;
        const int result = install(image, 0, 0, &out);
        if (c.refusal == nullptr) {
            EXPECT_EQ(result, 1) << out;
            EXPECT_EQ(out.find("too big"), std::string::npos) << out;
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(out, std::string(kExtracting) + c.refusal);
        }
    }
    // A signed device tree of exactly the limit, header and signature
    // included.
    const size_t header = component_header(build_image(dir, {{"dft", {1}}})).size();
    const std::vector<uint8_t> dft = build_image(dir, {{"dft", test_pattern(0x40000 - header, 9)}});
    ASSERT_EQ(dft.size(), 0x40000u);
    std::string out;
    EXPECT_EQ(install(dft, 0, 0, &out), 1) << out;
    EXPECT_EQ(board.read("/dev/mtd-devicetree"), dft);
}

TEST_F(InstallerTest, CrcMismatchNamesTheTypeAndTheComputedCrc) {
    const std::pair<const char*, const char*> cases[] = {
        {"uboot", "Installing Boot Loader: Bad crc for UBOOT: "},
        {"kernel", "Installing Kernel: Bad crc for KERNEL: "},
        {"rfs", "Installing Root Filesystem: Bad crc for RFS: "},
        {"dft", "Installing Device Tree: Bad crc for DFT: "},
        {"diags", "Installing Diagnostics: Bad crc for DIAGNOSTICS IMAGE: "},
        {"application", "Installing Application: Bad crc for APPLICATION: "},
        {"varc", "Installing V-ARC application: Bad crc for V-ARC APPLICATION: "},
    };
    for (const auto& [type, message] : cases) {
        SCOPED_TRACE(type);
        std::vector<uint8_t> image = build_image(dir, {{type, test_pattern(2000, 1)}});
        image[1500] ^= 0x20;
        std::string out;
        EXPECT_EQ(install(image, 0, 1, &out), 0);
        EXPECT_EQ(out, std::string(kExtracting) + message + hex32(crc_after_field(image, 0, image.size())) +
                           ", voiding download\n");
    }
    EXPECT_FALSE(board.exists("/user/images/image1"));
    EXPECT_FALSE(board.exists("/tmp/nos-image.gz"));
}

TEST_F(InstallerTest, FailureStopsAtOnceAndKeepsWhatWasInstalledBefore) {
    std::vector<uint8_t> image = build_image(dir, {{"dft", test_pattern(3000, 1)}, {"kernel", test_pattern(9000, 2)}});
    const std::vector<std::vector<uint8_t>> c = image_components(image);
    image[c[0].size() + 5000] ^= 1;  // in the kernel's payload
    const std::vector<uint8_t> kernel_before = board.read("/dev/mtd-kernel");
    std::string out;
    EXPECT_EQ(install(image, 0, 0, &out), 0);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Device Tree: " + kVerified + flash_progress(c[0].size()) +
                       "Installing Kernel: Bad crc for KERNEL: " +
                       hex32(crc_after_field(image, c[0].size(), image.size())) + ", voiding download\n");
    const std::vector<uint8_t> dft = board.read("/dev/mtd-devicetree");
    EXPECT_EQ(std::vector<uint8_t>(dft.begin(), dft.begin() + static_cast<long>(c[0].size())), c[0]);
    EXPECT_EQ(board.read("/dev/mtd-kernel"), kernel_before);
}

// Images as transports leave them: cut short, padded by an XMODEM receiver,
// or with a header whose length cannot be right. Nothing is allocated for
// more than the file holds.
TEST_F(InstallerTest, ImagesCutShortOrPaddedEndAsTheirBytesSay) {
    const std::vector<TestComponent> dft_app = {{"dft", test_pattern(1001, 1)}, {"application", test_pattern(2000, 2)}};
    const std::vector<uint8_t> plain = build_image(dir, dft_app);
    const std::vector<std::vector<uint8_t>> c = image_components(plain);
    std::string plain_out;
    ASSERT_EQ(install(plain, 0, 1, &plain_out), 1);

    // XMODEM pads the last block with 0x1A: fewer than 24 bytes, or enough
    // for what reads as a header of no known type claiming far more. The
    // install reports exactly as for the file received by TFTP.
    for (const char* block : {"128", "1024", "32"}) {
        SCOPED_TRACE(block);
        const std::vector<uint8_t> padded = build_image(dir, dft_app, {"--pad", block});
        ASSERT_GT(padded.size(), plain.size());
        std::string out;
        EXPECT_EQ(install(padded, 0, 1, &out), 1);
        EXPECT_EQ(out, plain_out);
        EXPECT_EQ(board.read("/user/images/image1"), c[1]);
    }

    struct CutCase {
        const char* name;
        std::vector<TestComponent> components;
        std::vector<std::string> transport;
        std::string console_after_dft;  // what follows the device tree's install
        int result;
    };
    const std::vector<uint8_t> dft_out_bytes = c[0];
    const std::string dft_line = "Installing Device Tree: " + std::string(kVerified) + flash_progress(c[0].size());
    const CutCase cases[] = {
        {"kernel running 100 bytes past the end", {dft_app[0], {"kernel", test_pattern(9000, 3)}}, {"--cut", "100"},
         "Installing Kernel: Bad crc for KERNEL: @\n", 0},
        {"application cut inside its signature record", {dft_app[0], {"application", test_pattern(9000, 3)}},
         {"--cut", "9200"},
         "Installing Application: Bad crc for APPLICATION: @\n", 0},
        {"kernel whose len wraps the total past 2^32", {dft_app[0], {"kernel", test_pattern(100, 3), "hdr=1,len=0xFFFFFFF8"}},
         {}, "Installing Kernel: Bad crc for KERNEL: @\n", 0},
        {"kernel claiming 2 GiB in a small file", {dft_app[0], {"kernel", test_pattern(100, 3), "hdr=1,len=0x7FFFFFF0"}},
         {}, "Installing Kernel: Bad crc for KERNEL: @\n", 0},
        {"unknown type cut short at the end", {dft_app[0], {"0x09513944", test_pattern(9000, 3), "hdr=1"}},
         {"--cut", "100"}, "", 1},
        {"unknown type whose len wraps", {dft_app[0], {"0x09513944", test_pattern(100, 3), "hdr=1,len=0xFFFFFFFF"}},
         {}, "", 1},
    };
    for (const CutCase& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<uint8_t> image = build_image(dir, k.components, k.transport);
        std::string expected = k.console_after_dft;
        const size_t at = expected.find('@');
        if (at != std::string::npos) {
            // The CRC of what the file holds of the component.
            expected.replace(at, 1, hex32(crc_after_field(image, c[0].size(), image.size())) + ", voiding download");
        }
        std::string out;
        EXPECT_EQ(install(image, 0, 1, &out), k.result);
        EXPECT_EQ(out, std::string(kExtracting) + dft_line + expected);
        EXPECT_EQ(out.find("allocate"), std::string::npos);
    }

    std::string out;
    EXPECT_EQ(install(build_image(dir, {{"0x09513944", test_pattern(100, 3), "hdr=1,len=0xFFFFFFFF"}}), 0, 1, &out), 0);
    EXPECT_EQ(out, std::string(kExtracting) + "ERROR: No valid image found\n");
    EXPECT_EQ(install({}, 0, 1, &out), 0);
    EXPECT_EQ(out, std::string(kExtracting) + "ERROR: No valid image found\n");
}

// Components of 16 to 23 bytes (version-1 headers with len 0 to 7) are whole
// components when another follows them: the walk reads their 24 probe bytes
// across into the next header, and they install like any other. Only at the
// end of the file are fewer than 24 bytes no component.
TEST_F(InstallerTest, ComponentsShorterThanTwentyFourBytesInstall) {
    const std::vector<uint8_t> uboot = test_pattern(4, 1);
    const std::vector<uint8_t> varc = test_pattern(7, 2);
    const std::vector<uint8_t> image = build_image(dir, {
                                                            {"diags", {}, "hdr=1,id=6.0.0.1"},
                                                            {"uboot", uboot, "hdr=1,id=2.0.0.1"},
                                                            {"varc", varc, "hdr=1,id=8.0.0.1"},
                                                            {"application", test_pattern(3000, 3)},
                                                        });
    const std::vector<std::vector<uint8_t>> c = image_components(image);
    ASSERT_EQ(c.size(), 4u);
    ASSERT_EQ(c[0].size(), 16u);
    ASSERT_EQ(c[1].size(), 20u);
    ASSERT_EQ(c[2].size(), 23u);
    const size_t rescue_size = board.read("/dev/mtd-rescue").size();
    const size_t uboot_size = board.read("/dev/mtd-uboot").size();

    std::string out;
    EXPECT_EQ(install(image, 0, 2, &out), 1);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Diagnostics: " + flash_progress(16) + "done\n" +
                       "Installing Boot Loader: " + flash_progress(4) +
                       "Installing V-ARC application: Installing image as image2: Preparing image for installation: "
                       "    \b\b\b\b100%\b\b\b\b100%\n\nImage2 updated succeeded\n"
                       "Installing Application: " + kVerified + "Installing image as image2: " +
                       slot_progress(c[3].size()) + "\nImage2 updated succeeded\n");
    EXPECT_EQ(board.read("/dev/mtd-rescue"), on_erased_flash(c[0], rescue_size));
    EXPECT_EQ(board.read("/dev/mtd-uboot"), on_erased_flash(uboot, uboot_size));
    EXPECT_EQ(board.read("/user/images/uboot-hdr"), std::vector<uint8_t>(c[1].begin(), c[1].begin() + 16));
    EXPECT_EQ(board.read("/tmp/nos-image.gz"), varc);
    EXPECT_EQ(board.read("/user/images/image2"), c[3]);

    // The same 16-byte component at the end of the file is no component.
    std::vector<uint8_t> at_end = c[3];
    at_end.insert(at_end.end(), c[0].begin(), c[0].end());
    const std::vector<uint8_t> rescue_before = board.read("/dev/mtd-rescue");
    EXPECT_EQ(install(at_end, 0, 1, &out), 1);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Application: " + kVerified +
                       "Installing image as image1: " + slot_progress(c[3].size()) + "\nImage1 updated succeeded\n");
    EXPECT_EQ(board.read("/dev/mtd-rescue"), rescue_before);
}

TEST_F(InstallerTest, SameVersionsAreSkippedOnlyWhenAsked) {
    const std::vector<uint8_t> image = build_image(
        dir, {{"kernel", test_pattern(4000, 1)}, {"rfs", test_pattern(5000, 2)}, {"application", test_pattern(6000, 3)}});
    std::string out;
    ASSERT_EQ(install(image, 0, 2, &out), 1) << out;
    const std::vector<uint8_t> installed_time = eeprom(0x110, 7);
    ASSERT_TRUE(board_eeprom_write(board.root(), 0x110, std::vector<uint8_t>(7, 0)));

    EXPECT_EQ(install(image, 1, 2, &out), 0);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Kernel: " + kVerified +
                       "Image has same version as existing image. Skipping update...\n" +
                       "Installing Root Filesystem: " + kVerified +
                       "Image has same version as existing image. Skipping update...\n" +
                       "Installing Application: " + kVerified + "Installing image as image2: " +
                       "Image2 has same version as existing image. Skipping update...\n" +
                       "ERROR: No valid image found\n");
    EXPECT_EQ(eeprom(0x110, 7), std::vector<uint8_t>(7, 0));

    // Slot 1 holds something else: only the application is installed.
    EXPECT_EQ(install(image, 1, 1, &out), 1);
    EXPECT_NE(out.find("Image1 updated succeeded"), std::string::npos) << out;
    EXPECT_EQ(board.read("/user/images/image1"), board.read("/user/images/image2"));
    EXPECT_EQ(installed_time, std::vector<uint8_t>(kRtc, kRtc + 7));
}

TEST_F(InstallerTest, SlotFileIsWrittenWholeOrNotAtAll) {
    const std::vector<uint8_t> image = build_image(dir, {{"application", test_pattern(200 * 1024, 5)}});
    const std::vector<uint8_t> old_slot = test_pattern(777, 6);
    ASSERT_TRUE(board_set_slot(board.root(), 1, old_slot));
    ASSERT_TRUE(board_eeprom_write(board.root(), 0x100, {2}));

    // The temporary file cannot be created: the old slot stays, nothing is
    // selected.
    ASSERT_EQ(mkdir(board.host_path("/user/images/image1.tmp").c_str(), 0755), 0);
    std::string out;
    EXPECT_EQ(install(image, 0, 1, &out), 0);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Application: " + kVerified +
                       "Installing image as image1: Image1 update failed (err 21)\n");
    EXPECT_EQ(board.read("/user/images/image1"), old_slot);
    EXPECT_EQ(eeprom(0x100, 1), std::vector<uint8_t>{2});
    ASSERT_EQ(rmdir(board.host_path("/user/images/image1.tmp").c_str()), 0);

    // The slot file itself cannot be created (a directory in its place):
    // the same failure, before any progress field, and nothing is left.
    ASSERT_EQ(unlink(board.host_path("/user/images/image1").c_str()), 0);
    ASSERT_EQ(mkdir(board.host_path("/user/images/image1").c_str(), 0755), 0);
    EXPECT_EQ(install(image, 0, 1, &out), 0);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Application: " + kVerified +
                       "Installing image as image1: Image1 update failed (err 21)\n");
    EXPECT_FALSE(board.exists("/user/images/image1.tmp"));
    EXPECT_EQ(eeprom(0x100, 1), std::vector<uint8_t>{2});
    ASSERT_EQ(rmdir(board.host_path("/user/images/image1").c_str()), 0);
    ASSERT_TRUE(board_set_slot(board.root(), 1, old_slot));

    // A missing /user/images is made.
    ASSERT_EQ(unlink(board.host_path("/user/images/image1").c_str()), 0);
    ASSERT_EQ(rmdir(board.host_path("/user/images").c_str()), 0);
    EXPECT_EQ(install(image, 0, 1, &out), 1);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Application: " + kVerified + "Installing image as image1: " +
                       slot_progress(image.size()) + "\nImage1 updated succeeded\n");
    EXPECT_EQ(board.read("/user/images/image1"), image);
    EXPECT_EQ(eeprom(0x100, 1), std::vector<uint8_t>{1});

    // What a power cut left of an install into the other slot is removed,
    // so that it does not hold space on /user; that slot's file stays.
    ASSERT_TRUE(board_write_file(board.root(), "/user/images/image2.tmp", test_pattern(5000, 7)));
    ASSERT_TRUE(board_set_slot(board.root(), 2, old_slot));
    EXPECT_EQ(install(image, 0, 1, &out), 1);
    EXPECT_FALSE(board.exists("/user/images/image2.tmp"));
    EXPECT_FALSE(board.exists("/user/images/image1.tmp"));
    EXPECT_EQ(board.read("/user/images/image2"), old_slot);
}

TEST_F(InstallerTest, WriteFailuresAndRefusedSignatures) {
    const std::vector<uint8_t> kernel_before = board.read("/dev/mtd-kernel");
    // A flash erase that fails: Part of the flash layer's message, then the
    // type's.
    configure("fault.mtd-kernel.erase", "1:fail");
    std::string out;
    const std::vector<uint8_t> kernel = build_image(dir, {{"kernel", test_pattern(3000, 1)}});
    EXPECT_EQ(install(kernel, 0, 0, &out), 0);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Kernel: " + kVerified +
                       "     Flash Write mtd erase failed.\n\nkernel image update failed\n");

    // No signature; then a signature by the development key on a switch
    // whose root file system is a production one.
    EXPECT_EQ(install(build_image(dir, {{"kernel", test_pattern(3000, 1), "hdr=1"}}), 0, 0, &out), 0);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Kernel:  Image rejected as it has no signature\n");
    ASSERT_TRUE(board_write_file(board.root(), "/dev/mtd-rfs", build_image(dir, {{"rfs", test_pattern(100, 2)}})));
    EXPECT_EQ(install(build_image(dir, {{"kernel", test_pattern(3000, 1), "hdr=3,sign={dev}"}}), 0, 0, &out), 0);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Kernel:  Image rejected. ");
    EXPECT_EQ(board.read("/dev/mtd-kernel"), kernel_before);

    // The boot loader's header copy cannot be written: a warning, the
    // install goes on.
    ASSERT_EQ(mkdir(board.host_path("/user/images/uboot-hdr.tmp").c_str(), 0755), 0);
    const std::vector<uint8_t> uboot = build_image(dir, {{"uboot", test_pattern(100, 3), "hdr=1"}});
    EXPECT_EQ(install(uboot, 0, 0, &out), 1);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Boot Loader: " + flash_progress(100) +
                       "WARNING: Unable to open /user/images/uboot-hdr for writing\n");
    ASSERT_EQ(rmdir(board.host_path("/user/images/uboot-hdr.tmp").c_str()), 0);
    // The same when the file itself cannot be created (a directory in its
    // place), and nothing is left behind.
    ASSERT_EQ(mkdir(board.host_path("/user/images/uboot-hdr").c_str(), 0755), 0);
    EXPECT_EQ(install(uboot, 0, 0, &out), 1);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Boot Loader: " + flash_progress(100) +
                       "WARNING: Unable to open /user/images/uboot-hdr for writing\n");
    EXPECT_FALSE(board.exists("/user/images/uboot-hdr.tmp"));
}

TEST_F(InstallerTest, VarcPayloadGoesToTmpAndSelectsTheSlot) {
    const std::vector<uint8_t> payload = test_pattern(100000, 4);
    const std::vector<uint8_t> image = build_image(dir, {{"varc", payload, "hdr=2,id=8.0.0.1"}});
    const std::vector<uint8_t> times = eeprom(0x108, 16);
    std::string out;
    EXPECT_EQ(install(image, 1, 2, &out), 1);
    EXPECT_EQ(out, std::string(kExtracting) +
                       "Installing V-ARC application: Installing image as image2: Preparing image for installation: "
                       "    \b\b\b\b065%\b\b\b\b100%\b\b\b\b100%\n\nImage2 updated succeeded\n");
    EXPECT_EQ(board.read("/tmp/nos-image.gz"), payload);
    EXPECT_EQ(eeprom(0x100, 1), std::vector<uint8_t>{2});
    EXPECT_EQ(eeprom(0x108, 16), times);  // no install time for V-ARC

    ASSERT_EQ(unlink(board.host_path("/tmp/nos-image.gz").c_str()), 0);
    ASSERT_EQ(mkdir(board.host_path("/tmp/nos-image.gz").c_str(), 0755), 0);
    EXPECT_EQ(install(image, 0, 1, &out), 0);
    EXPECT_EQ(out, std::string(kExtracting) +
                       "Installing V-ARC application: Installing image as image1: Preparing image for installation: "
                       "File /tmp/nos-image.gz write failed (err 21: bytes_written 0, len 100000, wr_len 65536)\n"
                       "WARNING: writing image file failed (err 21)\n");
}

// Installs /tmp/image in a child process whose address space is only a
// little larger than it already uses; its console text in *out. The exit
// status is install_image's result; 77 when such a limit does not make
// allocations fail here (an emulator, a sanitizer).
int install_in_little_memory(const std::string& out_path, size_t spare, size_t must_fail, std::string* out) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        malloc_trim(0);  // what the test freed before goes back first
        FILE* status = fopen("/proc/self/status", "r");
        long vm_kib = 0;
        char line[256];
        while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
            sscanf(line, "VmSize: %ld kB", &vm_kib);
        }
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm_kib) * 1024 + spare;
        if (vm_kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(77);
        }
        void* probe = malloc(must_fail);
        if (probe != nullptr) {
            _exit(77);
        }
        if (freopen(out_path.c_str(), "w", stdout) == nullptr) {
            _exit(78);
        }
        int result = install_image("/tmp/image", 0, 1);
        fflush(stdout);
        _exit(result);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    const std::vector<uint8_t> bytes = read_file_bytes(out_path);
    out->assign(bytes.begin(), bytes.end());
    return WEXITSTATUS(status);
}

// An Application OS component is installed in pieces: one several times
// larger than the memory left installs, and the slot holds it whole. A
// flash component within its partition's limit is written from memory: one
// that memory cannot hold ends the install with the allocation message; one
// beyond its limit is refused by its size rule after its CRC, whatever the
// memory.
TEST_F(InstallerTest, ComponentsLargerThanTheFreeMemory) {
    constexpr size_t kSpare = 8 * 1024 * 1024;
    // Header-only components, the rest of the file zeros; the CRC field
    // right, or one off. Returns the component's CRC.
    auto zeros_component = [&](uint32_t type, uint32_t len, bool crc_matches) {
        std::vector<uint8_t> head(IMAGE_HEADER_SIZE);
        be32_put(head.data() + 4, len);
        be32_put(head.data() + 8, type);
        std::vector<uint8_t> zeros(1024 * 1024);
        uint32_t crc = image_crc32(head.data() + 4, 12, 0xFFFFFFFFu);
        for (uint32_t left = len; left > 0;) {
            const uint32_t n = left < zeros.size() ? left : static_cast<uint32_t>(zeros.size());
            crc = image_crc32(zeros.data(), n, crc);
            left -= n;
        }
        be32_put(head.data(), crc_matches ? crc : crc ^ 1u);
        EXPECT_TRUE(board_write_file(board.root(), "/tmp/image", head));
        EXPECT_EQ(truncate(board.host_path("/tmp/image").c_str(), IMAGE_HEADER_SIZE + off_t{len}), 0);
        return crc;
    };
    zeros_component(IMAGE_TYPE_DIAGS, 0xF00000 - IMAGE_HEADER_SIZE, true);
    std::string out;
    const int diags = install_in_little_memory(dir.file("out.txt"), kSpare, 0xF00000, &out);
    if (diags == 77) {
        GTEST_SKIP() << "an address-space limit does not make allocations fail here";
    }
    EXPECT_EQ(diags, 0);
    EXPECT_EQ(out, std::string(kExtracting) + "Failed to allocate buffer for image (15728640)\n");

    constexpr uint32_t kLarge = 48 * 1024 * 1024;
    zeros_component(IMAGE_TYPE_KERNEL, kLarge, true);
    EXPECT_EQ(install_in_little_memory(dir.file("out.txt"), kSpare, kLarge, &out), 0);
    EXPECT_EQ(out, std::string(kExtracting) +
                       "Installing Kernel: KERNEL image is too big for flash (50331664 > 5242880)\n");
    const uint32_t crc = zeros_component(IMAGE_TYPE_KERNEL, kLarge, false);
    EXPECT_EQ(install_in_little_memory(dir.file("out.txt"), kSpare, kLarge, &out), 0);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Kernel: Bad crc for KERNEL: " + hex32(crc) +
                       ", voiding download\n");

    const std::vector<uint8_t> app = build_image(dir, {{"application", test_pattern(48 * 1024 * 1024, 9)}});
    ASSERT_TRUE(board_write_file(board.root(), "/tmp/image", app));
    EXPECT_EQ(install_in_little_memory(dir.file("out.txt"), kSpare, app.size(), &out), 1);
    EXPECT_EQ(out, std::string(kExtracting) + "Installing Application: " + kVerified + "Installing image as image1: " +
                       slot_progress(app.size()) + "\nImage1 updated succeeded\n");
    EXPECT_TRUE(board.read("/user/images/image1") == app);
}

TEST_F(InstallerTest, MissingImageFileIsResultZero) {
    std::string out;
    EXPECT_EQ(unit_capture_stdout(&out, [] { return install_image("/tmp/no-such-image", 0, 1); }), 0);
    EXPECT_EQ(out, "ERROR: Unable to open image file /tmp/no-such-image (err 2)\n");
}

}  // namespace
