// The USB stick on the emulated e500 switch: a boot image installed at
// start-up, an OS image booted from the stick, and power cuts while a slot
// is replaced from it.
#include "tests/system/e500/e500_switch.h"

#include <cstdio>

namespace {

// The field engineer's USB stick with a boot image: device tree, kernel and
// root file system go into their flash partitions, the Application OS into
// the slot the operator names; the switch restarts and, the stick pulled,
// boots the new slot.
TEST_F(E500Switch, UsbBootImageIsInstalledAtStartUpAndBootsNextTime) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    eeprom_[kEepromBootImage] = 2;
    eeprom_[kEepromUsbMarker] = 0xD5;  // USB start-up enabled
    set_user_files({{"images/image2", slot_image("Application OS from slot 2")}});
    set_environment({});
    seed_spare_partitions();
    const std::vector<uint8_t> before = flash_;

    std::vector<TestComponent> parts = boot_components("2.0");
    parts.push_back({"application", slot_report_os_payload("Application OS from the USB stick")});
    const std::vector<uint8_t> image = build_image(dir, parts);
    const std::vector<std::vector<uint8_t>> components = image_components(image);
    ASSERT_EQ(components.size(), 4u);
    usb_stick_ = make_usb_stick({{"KTB5830_Boot.img", image}});

    boot();
    ASSERT_TRUE(pty_expect(pty_, "Install image as image 1 or 2 (hit return to just boot image): ", 180000))
        << pty_.output;
    pty_send(pty_, "1\r");
    std::string console = finish(120000);

    expect_in_order(console, {"USB mounted and ready!", "Boot image found on USB.",
                              "Extracting images ... Do *NOT* power cycle the switch.", "Installing Device Tree: ",
                              kVerified, "Installing Kernel: ", kVerified, "Installing Root Filesystem: ", kVerified,
                              "Installing Application: ", kVerified, "Installing image as image1: ",
                              "Image1 updated succeeded", "Updating install log. File ", " installed from USB",
                              "init: reboot requested"});
    EXPECT_EQ(at(console, "Booting image"), std::string::npos) << console;
    EXPECT_EQ(eeprom_[kEepromBootImage], 1);

    // Each flash component whole at the start of its partition; every other
    // byte of the flash outside /user as it was.
    std::vector<uint8_t> expected = before;
    const struct {
        const char* partition;
        size_t component;
    } placed[] = {{"devicetree", 0}, {"kernel", 1}, {"rfs", 2}};
    for (const auto& p : placed) {
        uint32_t size = 0;
        const uint32_t offset = partition_offset(p.partition, &size);
        std::copy(components[p.component].begin(), components[p.component].end(), expected.begin() + offset);
    }
    uint32_t user_size = 0;
    const uint32_t user_offset = partition_offset("user", &user_size);
    ASSERT_EQ(flash_.size(), expected.size());
    size_t differences = 0;
    size_t first = 0;
    for (size_t i = 0; i < expected.size(); i++) {
        if ((i < user_offset || i >= user_offset + user_size) && flash_[i] != expected[i] && differences++ == 0) {
            first = i;
        }
    }
    EXPECT_EQ(differences, 0u) << "first difference at flash offset 0x" << std::hex << first;

    // The stick pulled, U-Boot boots the new kernel and root file system,
    // and the boot manager the new slot.
    usb_stick_.clear();
    eeprom_[kEepromBootedSource] = 0;
    console = boot_to_end();
    const std::string digest = md5_of(components[3], work_ + "/app.img");
    expect_in_order(console, {"Image Name:   e500 kernel 2.0", "Image Name:   e500 root file system 2.0",
                              "init: root file system 2.0", "USB mount timed out", "Booting image '1'", "Application OS from the USB stick",
                              "appos: log File ", " installed from USB",
                              "appos: md5 " + digest + "  /user/images/image1", "appos: done"});
    EXPECT_EQ(eeprom_[kEepromBootedSource], 1);
}

// An OS image booted straight from the stick: listed as rejected (a marker
// named by its MD5 on /user, the digest taken by busybox's md5sum from the
// FAT stick) before it boots, so that the next start-up with the stick
// still in asks, and without an answer boots the flash slot.
TEST_F(E500Switch, UsbOsImageBootsFromTheStickOnceWithoutAsking) {
    eeprom_[kEepromBootImage] = 2;
    eeprom_[kEepromUsbMarker] = 0xD5;
    set_user_files({{"images/image2", slot_image("Application OS from slot 2")}});
    const std::string listing = "ls /user/images/rejected | sed 's/^/appos: rejected /'\n";
    const std::vector<uint8_t> os = slot_image("Application OS from the USB stick", listing);
    usb_stick_ = make_usb_stick({{"KTB5830_OS.img", os}});
    const std::string digest = md5_of(os, work_ + "/os.img");

    std::string console = boot_to_end();
    expect_in_order(console, {"USB mounted and ready!", "No boot image found on USB.",
                              "Booting image 'KTB5830_OS.img' from USB stick.", "Application OS from the USB stick",
                              "appos: rejected " + digest, "appos: done"});
    EXPECT_EQ(at(console, "Would you still like to load it?"), std::string::npos) << console;
    EXPECT_EQ(eeprom_[kEepromBootedSource], 3);

    eeprom_[kEepromBootedSource] = 0;
    console = boot_to_end();
    expect_in_order(console, {"USB mounted and ready!", "USB image is in rejected list.",
                              "Would you still like to load it? ", "Booting image '2'", "Application OS from slot 2",
                              "appos: done"});
    EXPECT_EQ(at(console, "Application OS from the USB stick"), std::string::npos) << console;
}

// Power cuts while a replacement for the slot not booted is written from
// the stick: each cut at a percentage the console showed, then a power-on
// through U-Boot from the flash as the cut left it, without the stick,
// which boots a whole image,
// the one the EEPROM names, and finds slot 1 either as it was or wholly
// replaced, never in part. The last start-up with the stick completes the
// replacement, which then boots.
TEST_F(E500Switch, PowerCutsDuringASlotInstallLeaveBootableImages) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    eeprom_[kEepromBootImage] = 2;
    eeprom_[kEepromUsbMarker] = 0xD5;
    const std::vector<uint8_t> image1 = slot_image("Application OS from slot 1", kInstallReport);
    const std::vector<uint8_t> image2 = slot_image("Application OS from slot 2", kInstallReport);
    set_user_files({{"images/image1", image1}, {"images/image2", image2}});
    const std::string md5_1 = md5_of(image1, work_ + "/image1");
    const std::string md5_2 = md5_of(image2, work_ + "/image2");

    // 3 MiB that jffs2 cannot compress: about fifty 64 KiB steps.
    const std::vector<uint8_t> replacement =
        build_image(dir, {{"application", app_payload_with_blob("Application OS from the replacement", 3 << 20, 9)}});
    ASSERT_FALSE(replacement.empty());
    const std::string stick = make_usb_stick({{"KTB5830_replace1_OS.img", replacement}});
    const std::string md5_new = md5_of(replacement, work_ + "/replacement");

    // Cut once the console shows at least each of these. A busy host may
    // see the install further on, up to its end; each start-up after a cut
    // must cope with whatever it left.
    const int cuts[] = {5, 30, 55, 80};
    std::vector<int> shown;
    for (int cut : cuts) {
        usb_stick_ = stick;
        boot();
        ASSERT_TRUE(pty_expect(pty_, "Installing image as image1: ", 240000)) << pty_.output;
        const size_t from = pty_.mark;
        int seen = -1;
        for (int waited = 0; waited < 1200 && seen < cut; waited++) {
            pty_drain(pty_, 20);
            seen = highest_percentage(pty_.output, from);
        }
        ASSERT_GE(seen, cut) << pty_.output;
        cut_power();
        shown.push_back(seen);

        usb_stick_.clear();
        const int slot = eeprom_[kEepromBootImage];
        ASSERT_TRUE(slot == 1 || slot == 2) << slot;
        const std::string console = boot_to_end();
        const bool replaced = at(console, "appos: md5 " + md5_new + "  /user/images/image1") != std::string::npos;
        expect_in_order(console, {"Booting image '" + std::to_string(slot) + "'",
                                  slot == 2 ? "Application OS from slot 2" : "Application OS from the replacement",
                                  "appos: done"});
        EXPECT_TRUE(replaced || at(console, "appos: md5 " + md5_1 + "  /user/images/image1") != std::string::npos)
            << console;
        EXPECT_NE(at(console, "appos: md5 " + md5_2 + "  /user/images/image2"), std::string::npos) << console;
        EXPECT_EQ(at(console, "CRC failed"), std::string::npos) << console;
        // Slot 1 is booted only once it holds the replacement whole.
        EXPECT_TRUE(slot == 2 || replaced) << console;
    }

    usb_stick_ = stick;
    const std::string console = boot_to_end();
    expect_in_order(console, {"USB image (file 'KTB5830_replace1_OS.img') replacement for image1 found",
                              "Booting image '1'", "Application OS from the replacement", "appos: done"});
    EXPECT_NE(at(console, "appos: md5 " + md5_new + "  /user/images/image1"), std::string::npos) << console;
    EXPECT_EQ(at(console, "appos: slot file image1.tmp"), std::string::npos) << console;
    std::string report;
    for (int seen : shown) {
        report += " " + std::to_string(seen) + "%";
    }
    RecordProperty("cuts", report);
    printf("power cuts after the console showed:%s\n", report.c_str());
}

}  // namespace
