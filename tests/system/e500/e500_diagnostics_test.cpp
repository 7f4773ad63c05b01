// The diagnostics start on the emulated e500 switch (the rescue partition's
// image installed as a slot, /user erased on the real flash) and the boot
// manager's flash writes through the real MTD driver.
#include "tests/system/e500/e500_switch.h"

#include <unistd.h>

#include <cstdio>

#include "tests/system/e500/flash_pattern.h"

namespace {

TEST_F(E500Switch, RescuePartitionImageIsInstalledAsSlotOneAndBootsNextTime) {
    // The boot environment asks for the diagnostics start, which boots the
    // rescue partition; /user holds no images yet.
    eeprom_[kEepromBootImage] = 2;
    const std::vector<uint8_t> recovery = app_image("Recovery Application OS", 300000);
    ASSERT_GT(recovery.size(), 4 * kEraseSize);
    set_partition("rescue", recovery);
    set_boot_partitions("1.0", true);
    set_environment({"diagnostics=diags"});
    const std::vector<uint8_t> rescue_before = partition_bytes("rescue");

    boot();
    // The diagnostics start is open on a switch that runs developer images
    // (a version-1 root file system); /user is kept.
    ASSERT_TRUE(answer_diagnostics_questions("n")) << pty_.output;
    std::string console = finish();

    expect_in_order(console, {"Installing recovery image as image1...", "Setting boot image to 1",
                              "Recovery Application OS", "appos: md5 ", "/user/images/image1", "appos: done"});
    EXPECT_EQ(eeprom_[kEepromBootImage], 1);
    EXPECT_EQ(eeprom_[kEepromBootedSource], 1);
    EXPECT_EQ(partition_bytes("rescue"), rescue_before);

    // Next start-up, without the diagnostics request: the boot-image byte
    // now picks slot 1, which holds the recovery image copied to jffs2.
    set_environment({});
    eeprom_[kEepromBootedSource] = 0;
    console = boot_to_end();
    const std::string digest = md5_of(recovery, work_ + "/recovery.img");
    ASSERT_EQ(digest.size(), 32u);
    expect_in_order(console, {"Booting image '1'", "Recovery Application OS",
                              "appos: md5 " + digest + "  /user/images/image1", "appos: done"});
    EXPECT_EQ(at(console, "Install recovery image"), std::string::npos) << console;
    EXPECT_EQ(eeprom_[kEepromBootedSource], 1);
}

// The diagnostics start with the erase answered yes: /user is unmounted,
// its MTD partition erased with flash_eraseall and mounted again as an
// empty jffs2; the recovery image then goes to slot 1 of the empty /user,
// and the next start-up creates the key files afresh and boots it.
TEST_F(E500Switch, DiagnosticsStartErasesUserOnTheRealFlash) {
    eeprom_[kEepromBootImage] = 2;
    set_user_files({{"images/image2", slot_image("Application OS from slot 2")},
                    {"config.txt", std::vector<uint8_t>(5000, 'c')}});
    set_partition("rescue", app_image("Recovery Application OS", 0, kKeyReport + kInstallReport));
    set_boot_partitions("1.0", true);
    set_environment({"diagnostics=diags"});

    boot();
    ASSERT_TRUE(answer_diagnostics_questions("y")) << pty_.output;
    std::string console = finish();
    expect_in_order(console, {"Erasing filesystem for clean install", "Mounting...", "creating default filesystem",
                              "Booting diags image...", "Installing recovery image as image1...",
                              "Recovery Application OS", "appos: keyfile /user/production_key.pub.pem missing",
                              "appos: user holds images", "appos: slot file image1", "appos: done"});
    EXPECT_EQ(at(console, "config.txt"), std::string::npos) << console;
    EXPECT_EQ(at(console, "appos: slot file image2"), std::string::npos) << console;

    set_environment({});
    console = boot_to_end();
    expect_in_order(console, {"Booting image '1'", "Recovery Application OS",
                              "appos: keyfile /user/production_key.pub.pem size 464",
                              "appos: keyfile /user/development_key.pub.pem size 464", "appos: slot file image1",
                              "appos: done"});
    EXPECT_EQ(eeprom_[kEepromBootedSource], 1);
}

// The flash probe writes through the boot manager's flash code to the
// rescue partition (the boot reads the kernel's, so the switch still starts
// afterwards): across erase blocks, at the very end, one past the end and
// nothing at all; the host then finds exactly those bytes changed in the
// flash file.
TEST_F(E500Switch, FlashWritesReachTheMtdPartitionByteForByte) {
    seed_spare_partitions();
    uint32_t rescue_size = 0;
    const uint32_t rescue_offset = partition_offset("rescue", &rescue_size);

    struct Write {
        uint32_t offset;
        uint32_t length;
        uint32_t seed;
        bool lands;
    };
    // Across three erase blocks from the middle of one; a few bytes at the
    // very end of the partition; one that would run past the end (refused,
    // nothing touched); nothing at all.
    const Write writes[] = {
        {0x12345, 0x23456, 1, true},
        {rescue_size - 0x20, 0x20, 2, true},
        {rescue_size - 0x10, 0x20, 3, false},
        {0x30000, 0, 4, true},
    };
    std::string probe = "e500.probe=/dev/mtd-rescue";
    for (const Write& w : writes) {
        char text[64];
        snprintf(text, sizeof text, ",0x%x,0x%x,%u", w.offset, w.length, w.seed);
        probe += text;
    }
    // The flash as the power-on lays it out, the environment included.
    set_partition("ubootenv", environment_image(probe));
    const std::vector<uint8_t> before = flash_;

    const std::string console = boot_to_end(probe);

    char geometry[128];
    snprintf(geometry, sizeof geometry, "flash probe: /dev/mtd-rescue size 0x%x erase size 0x10000 blocks %u shift 16",
             rescue_size, rescue_size / kEraseSize);
    char end_write[96];
    snprintf(end_write, sizeof end_write, "flash probe: write 0x%x+0x20 result 0", rescue_size - 0x20);
    char end_read[96];
    snprintf(end_read, sizeof end_read, "flash probe: read back 0x%x+0x20 matches", rescue_size - 0x20);
    char past_end[96];
    snprintf(past_end, sizeof past_end, "flash probe: write 0x%x+0x20 result -1", rescue_size - 0x10);
    expect_in_order(console, {geometry, "flash probe: write 0x12345+0x23456 result 0",
                              "flash probe: read back 0x12345+0x23456 matches", end_write, end_read,
                              "Flash Write out of range.", past_end, "flash probe: write 0x30000+0x0 result 0",
                              "init: flash probe ended (status 0)"});
    // The progress of the first write: three blocks.
    EXPECT_NE(at(console, "     \b\b\b\b000%\b\b\b\b033%\b\b\b\b066%\b\b\b\b100%"), std::string::npos) << console;

    std::vector<uint8_t> expected = before;
    for (const Write& w : writes) {
        if (!w.lands) {
            continue;
        }
        for (uint32_t i = 0; i < w.length; i++) {
            expected[rescue_offset + w.offset + i] = e500_pattern_byte(w.seed, i);
        }
    }
    ASSERT_EQ(flash_.size(), expected.size());
    size_t differences = 0;
    size_t first = 0;
    for (size_t i = 0; i < expected.size(); i++) {
        if (flash_[i] != expected[i] && differences++ == 0) {
            first = i;
        }
    }
    EXPECT_EQ(differences, 0u) << "first difference at flash offset 0x" << std::hex << first;
}

}  // namespace
