// Start-ups of the emulated e500 switch that boot a slot: the slot the
// EEPROM names, the fallback to the other slot, nothing bootable, and the
// key files made under the EEPROM's serial number.
#include "tests/system/e500/e500_switch.h"

#include <chrono>
#include <cstdio>

namespace {

// Power on: U-Boot imports the stored environment and boots kernel, root
// file system and device tree from their partitions (each behind the
// component header the installer wrote), the boot manager starts and boots
// the slot the EEPROM names, with the clock from the RTC.
TEST_F(E500Switch, SlotChosenByTheEepromBootsWithTheClockFromTheRtc) {
    eeprom_[kEepromBootImage] = 2;
    const std::vector<uint8_t> image1 = slot_image("Application OS from slot 1");
    const std::vector<uint8_t> image2 = slot_image("Application OS from slot 2");
    set_user_files({{"images/image1", image1}, {"images/image2", image2}});
    const std::vector<uint8_t> cpld_before = cpld_;

    // One power-on, from QEMU's start to the boot manager's first line.
    const auto started = std::chrono::steady_clock::now();
    boot();
    ASSERT_TRUE(pty_expect(pty_, kBootManagerStarts, 120000)) << pty_.output;
    // The end of init's line, then the end of the boot manager's first.
    const auto line_ends = [&] {
        const size_t end = pty_.output.find('\n', pty_.mark);
        return end != std::string::npos && pty_.output.find_first_not_of("\r\n", end) != std::string::npos &&
               pty_.output.find('\n', pty_.output.find_first_not_of("\r\n", end)) != std::string::npos;
    };
    for (int waited = 0; waited < 600 && !line_ends(); waited++) {
        pty_drain(pty_, 100);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printf("power-on to the boot manager's first line: %.1f s\n", seconds);
    RecordProperty("power_on_seconds", std::to_string(seconds));
    const std::string console = finish();

    // U-Boot boots each payload from behind its version-3 header (the
    // header's length in bytes 22-23).
    const auto payload_at = [&](const std::string& name) {
        uint32_t size = 0;
        const uint32_t offset = partition_offset(name, &size);
        char text[16];
        snprintf(text, sizeof text, "%x", kFlashWindow + offset + (uint32_t{flash_[offset + 22]} << 8) +
                                              flash_[offset + 23]);
        return std::string(text);
    };
    expect_in_order(console, {"U-Boot 2023.01", "=> env import -c",
                              "## Booting kernel from Legacy Image at " + payload_at("kernel"),
                              "Image Name:   e500 kernel 1.0", "Verifying Checksum ... OK",
                              "## Loading init Ramdisk from Legacy Image at " + payload_at("rfs"),
                              "Image Name:   e500 root file system 1.0",
                              "## Flattened Device Tree blob at " + payload_at("devicetree"),
                              "Uncompressing Kernel Image", "init: root file system 1.0",
                              "init: flash partitions: mtd-devicetree mtd-kernel mtd-rescue mtd-rfs mtd-uboot "
                              "mtd-ubootenv mtd-user mtd-user-char",
                              "init: I2C bus 0 ready", "init: starting the boot manager", "Booting image '2'",
                              "Running install script", "appos: install hook ran", "backtrace: starting",
                              "Application OS from slot 2", "SWITCH_ROLE=e500-guest",
                              std::string("appos: clock ") + kRtcDate, "appos: mounted /dev/mtd-user /user jffs2",
                              "appos: done", "init: boot manager ended (status 0)"});
    EXPECT_EQ(at(console, "Booting image '1'"), std::string::npos) << console;
    EXPECT_EQ(at(console, "I2C error"), std::string::npos) << console;
    EXPECT_EQ(at(console, "CPLD"), std::string::npos) << console;
    EXPECT_EQ(at(console, "Could not get MTD device info"), std::string::npos) << console;
    // The Application OS replaced the boot manager without its raw flash,
    // I2C and physical-memory descriptors.
    EXPECT_NE(at(console, "appos: descriptor 0 /dev/ttyS0"), std::string::npos) << console;
    for (size_t line = console.find("appos: descriptor"); line != std::string::npos;
         line = console.find("appos: descriptor", line + 1)) {
        const std::string text = console.substr(line, console.find('\n', line) - line);
        for (const char* device : {"/dev/mtd", "/dev/mem", "/dev/i2c"}) {
            EXPECT_EQ(text.find(device), std::string::npos) << text;
        }
    }

    EXPECT_EQ(eeprom_[kEepromBootedSource], 2);
    EXPECT_EQ(eeprom_[kEepromBootImage], 2);
    // Every EEPROM and RTC access leaves the channel selector at the
    // EEPROM's channel; nothing else in the window is written.
    ASSERT_EQ(cpld_after_.size(), kCpldSize);
    for (size_t i = 0; i < kCpldSize; i++) {
        EXPECT_EQ(cpld_after_[i], i == kCpldChannelRegister ? 0 : cpld_before[i]) << "CPLD register " << i;
    }
}

// Key files decrypted on the host with OpenSSL: AES-128-CBC, zero IV, under
// the 12-byte serial number and four zero bytes. Empty when that fails.
std::vector<uint8_t> openssl_decrypt(const std::string& openssl, const std::vector<uint8_t>& bytes,
                                     const std::string& key_hex, const std::string& scratch) {
    if (!write_file(scratch + ".enc", bytes)) {
        return {};
    }
    const std::string command = "'" + openssl + "' enc -d -aes-128-cbc -nopad -K " + key_hex + " -iv " +
                                std::string(32, '0') + " -in '" + scratch + ".enc' -out '" + scratch + ".dec'";
    if (!run_host(command)) {
        return {};
    }
    return read_file(scratch + ".dec");
}

TEST_F(E500Switch, KeyFilesAreMadeUnderTheEepromSerialAndKeptForTheNextStartUp) {
    const std::string openssl = find_program("openssl");
    ASSERT_FALSE(openssl.empty()) << "openssl not found";
    // A serial number of this unit's own, read through the I2C controller
    // behind the CPLD's channel selector.
    const std::string serial = "E5K3Y00T0042";
    std::copy(serial.begin(), serial.end(), eeprom_.begin() + kEepromSerial);
    eeprom_[kEepromBootImage] = 2;
    set_user_files({{"images/image2", slot_image("Application OS from slot 2", kKeyReport)}});

    std::string console = boot_to_end();

    expect_in_order(console, {"Booting image '2'", "Application OS from slot 2", "appos: keyfile", "appos: done"});
    // Neither the blank-serial warning nor a missing key.
    EXPECT_EQ(at(console, "WARNING"), std::string::npos) << console;
    EXPECT_EQ(at(console, "ERROR"), std::string::npos) << console;
    // Each file written whole and renamed into place: no temporary file.
    const std::string user = line_after(console, "appos: user holds ");
    EXPECT_NE(user.find("production_key.pub.pem"), std::string::npos) << user;
    EXPECT_NE(user.find("development_key.pub.pem"), std::string::npos) << user;
    EXPECT_EQ(user.find(".tmp"), std::string::npos) << user;

    const std::string key_hex = to_hex(std::vector<uint8_t>(serial.begin(), serial.end())) + "00000000";
    const struct {
        const char* path;
        const char* pem;
    } keys[] = {
        {"/user/production_key.pub.pem", TEST_KEYS_DIR "/production_key.pub.pem"},
        {"/user/development_key.pub.pem", TEST_KEYS_DIR "/development_key.pub.pem"},
    };
    std::map<std::string, std::string> first_seen;
    for (const auto& key : keys) {
        const std::string info = line_after(console, std::string("appos: keyfile ") + key.path + " ");
        EXPECT_EQ(info.rfind("size 464 inode ", 0), 0u) << key.path << ": " << info;
        const std::string hex = line_after(console, std::string("appos: keybytes ") + key.path + " ");
        const std::vector<uint8_t> bytes = from_hex(hex);
        ASSERT_EQ(bytes.size(), 464u) << key.path << ": " << hex;
        // The built-in key's PEM text, its NUL and zero padding to 464.
        std::vector<uint8_t> expected = read_file(key.pem);
        ASSERT_EQ(expected.size(), 451u) << key.pem;
        expected.resize(464, 0);
        EXPECT_EQ(openssl_decrypt(openssl, bytes, key_hex, work_ + "/key"), expected) << key.path;
        first_seen[key.path] = info + " " + hex;
    }

    // The next start-up finds both files and keeps them: same jffs2 inode,
    // same bytes.
    eeprom_[kEepromBootedSource] = 0;
    console = boot_to_end();
    expect_in_order(console, {"Booting image '2'", "Application OS from slot 2", "appos: keyfile", "appos: done"});
    EXPECT_EQ(at(console, "WARNING"), std::string::npos) << console;
    EXPECT_EQ(at(console, "ERROR"), std::string::npos) << console;
    for (const auto& key : keys) {
        const std::string info = line_after(console, std::string("appos: keyfile ") + key.path + " ");
        const std::string hex = line_after(console, std::string("appos: keybytes ") + key.path + " ");
        EXPECT_EQ(info + " " + hex, first_seen[key.path]) << key.path;
    }
    EXPECT_EQ(eeprom_[kEepromBootedSource], 2);
}

TEST_F(E500Switch, CorruptSlotOneFallsBackToSlotTwo) {
    eeprom_[kEepromBootImage] = 1;
    set_user_files({{"images/image1", corrupted(slot_image("Application OS from slot 1"))},
                    {"images/image2", slot_image("Application OS from slot 2")}});

    const std::string console = boot_to_end();

    expect_in_order(console, {"Booting image '1'", "Image1 CRC failed, trying Image2 now.", "Booting image '2'",
                              "Application OS from slot 2", "appos: done"});
    EXPECT_EQ(at(console, "Application OS from slot 1"), std::string::npos) << console;
    EXPECT_EQ(eeprom_[kEepromBootedSource], 2);
    EXPECT_EQ(eeprom_[kEepromBootImage], 1);
}

TEST_F(E500Switch, NothingBootableRestartsTheSwitch) {
    set_user_files({{"images/image1", corrupted(slot_image("Application OS from slot 1"))},
                    {"images/image2", corrupted(slot_image("Application OS from slot 2"))}});

    const std::string console = boot_to_end();

    // The boot manager's reboot command reaches init, as on the switch.
    expect_in_order(console, {"Booting image '1'", "Image1 CRC failed, trying Image2 now.", "Booting image '2'",
                              "Both image1 and image2 failed."});
    EXPECT_NE(at(console, "init: reboot requested"), std::string::npos) << console;
    EXPECT_NE(at(console, "init: boot manager ended (status 0)"), std::string::npos) << console;
    EXPECT_EQ(at(console, "Application OS from slot"), std::string::npos) << console;
    EXPECT_EQ(eeprom_[kEepromBootedSource], 0);
}

}  // namespace
