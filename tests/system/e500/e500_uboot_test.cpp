// The emulated e500 switch and its boot loader: the environment partition
// that U-Boot and the boot manager share, and what power cuts during a
// kernel install leave U-Boot to boot.
#include "tests/system/e500/e500_switch.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The environment laid out on the host with mkenvimage, as the factory does:
// U-Boot imports it with its CRC checked, and its rescue flag steers the
// boot manager into the rescue menu; the boot manager leaves the partition
// as U-Boot reads it. The same environment with one byte changed after the
// CRC was made is refused by U-Boot, so that the checks above mean
// something.
TEST_F(E500Switch, EnvironmentFromTheHostSteersBothUBootAndTheBootManager) {
    eeprom_[kEepromBootImage] = 1;
    set_user_files({{"images/image1", slot_image("Application OS from slot 1")}});
    set_environment({"diagnostics=rescue"});
    const std::vector<uint8_t> environment = partition_bytes("ubootenv");

    boot();
    ASSERT_TRUE(pty_expect(pty_, kMenuPrompt, 120000)) << pty_.output;
    usleep(300000);
    pty_send(pty_, "R");
    const std::string console = finish(60000);
    expect_in_order(console, {"=> env import -c", "Uncompressing Kernel Image", kBootManagerStarts, kMenuPrompt,
                              "init: reboot requested"});
    EXPECT_EQ(at(console, "Booting image"), std::string::npos) << console;
    EXPECT_EQ(partition_bytes("ubootenv"), environment);

    // The stored environment as a torn write would leave it: one byte of
    // its text changed, its CRC as it was.
    uint32_t size = 0;
    const uint32_t offset = partition_offset("ubootenv", &size);
    flash_[offset + 8] ^= 0x01;
    ASSERT_TRUE(write_file(work_ + "/flash.bin", flash_));
    power_restored_ = true;  // power on with the flash file as it stands
    boot();
    ASSERT_TRUE(pty_expect(pty_, kUbootBadCrc, 30000)) << pty_.output;
    EXPECT_TRUE(pty_expect(pty_, "=> ", 10000)) << pty_.output;
    pty_close(pty_);
    EXPECT_EQ(at(pty_.output, "## Booting kernel"), std::string::npos) << pty_.output;
}

// How a power cut during a kernel install ends. The kernel is written in
// place, erase block by erase block, into its one partition; a cut in the
// middle leaves U-Boot a torn kernel at the next power-on, and the switch
// does not reach the boot manager (which would install it again from the
// stick). The switch starts with kernel 1.0; a USB boot image brings 2.0;
// QEMU is killed once the console shows each percentage of the kernel's
// write, and the next power-on (without the stick) either reaches the boot
// manager or stops in U-Boot. A figure, not a pass mark: the test fails only
// when a power-on ends in neither, and prints what U-Boot said.
TEST_F(E500Switch, PowerCutsDuringAKernelInstallCountTheSwitchesThatStillStart) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    eeprom_[kEepromBootImage] = 1;
    eeprom_[kEepromUsbMarker] = 0xD5;
    set_user_files({{"images/image1", slot_image("Application OS from slot 1")}});
    set_environment({});
    const std::vector<uint8_t> factory = flash_;
    const std::vector<uint8_t> factory_eeprom = eeprom_;
    const std::vector<TestComponent> parts = boot_components("2.0");
    const std::vector<uint8_t> image = build_image(dir, {parts[1]});
    ASSERT_FALSE(image.empty());
    uint32_t kernel_size = 0;
    const uint32_t kernel_offset = partition_offset("kernel", &kernel_size);
    const uint32_t blocks = static_cast<uint32_t>((image.size() + kEraseSize - 1) / kEraseSize);
    const std::string stick = make_usb_stick({{"KTB5830_Boot.img", image}});

    // -1: as soon as the install of the kernel shows, while its signature
    // is checked, before the first erase.
    const int cuts[] = {-1, 0, 10, 30, 50, 70, 90, 100};
    int started = 0;
    std::string report;
    for (int cut : cuts) {
        flash_ = factory;
        eeprom_ = factory_eeprom;
        usb_stick_ = stick;
        boot();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(pty_expect(pty_, "Installing Kernel: ", 240000)) << pty_.output;
        const size_t from = pty_.mark;
        int seen = -1;
        for (int waited = 0; waited < 9000 && cut >= 0 && seen < cut; waited++) {
            pty_drain(pty_, 20);
            seen = highest_percentage(pty_.output, from);
        }
        ASSERT_GE(seen, cut) << pty_.output;
        cut_power();
        // What the cut left in the kernel's erase blocks (the console may
        // lag behind the flash): blocks holding the new kernel, the old one,
        // or neither (erased, or cut while programmed).
        uint32_t fresh = 0;
        uint32_t old = 0;
        for (uint32_t b = 0; b < blocks; b++) {
            const size_t at_block = kernel_offset + size_t{b} * kEraseSize;
            const size_t length = std::min<size_t>(kEraseSize, image.size() - size_t{b} * kEraseSize);
            if (std::equal(image.begin() + b * kEraseSize, image.begin() + b * kEraseSize + length,
                           flash_.begin() + at_block)) {
                fresh++;
            } else if (std::equal(factory.begin() + at_block, factory.begin() + at_block + kEraseSize,
                                  flash_.begin() + at_block)) {
                old++;
            }
        }

        usb_stick_.clear();
        boot();
        ASSERT_FALSE(HasFatalFailure());
        const size_t typed = pty_.output.size();
        bool reached = false;
        bool stopped = false;
        for (int waited = 0; waited < 1200 && !reached && !stopped; waited++) {
            pty_drain(pty_, 100);
            reached = pty_.output.find(kBootManagerStarts, typed) != std::string::npos;
            stopped = pty_.output.find("=> ", typed) != std::string::npos;
        }
        pty_close(pty_);
        ASSERT_TRUE(reached || stopped) << pty_.output.substr(typed);
        // What U-Boot said about the kernel partition, from its bootm.
        std::string said;
        const size_t booting = pty_.output.find("## Booting kernel", typed);
        if (booting != std::string::npos) {
            const size_t end = pty_.output.find(reached ? "Uncompressing Kernel Image" : "=> ", booting);
            said = pty_.output.substr(booting, end - booting);
        }
        const std::string kernel = line_after(pty_.output, "Image Name:   ", typed);
        char line[200];
        snprintf(line, sizeof line, "cut at %d%% (console showed %d%%, -1 none; blocks new %u, old %u, torn %u of %u): %s",
                 cut, seen, fresh, old, blocks - fresh - old, blocks,
                 reached ? ("starts, " + kernel).c_str() : "stops in U-Boot");
        printf("%s\n%s\n", line, said.c_str());
        report += std::string(line) + "\n";
        started += reached ? 1 : 0;
    }
    printf("kernel install power cuts: %d of %zu next power-ons reached the boot manager\n", started,
           std::size(cuts));
    RecordProperty("kernel_cuts", report);
}

}  // namespace
