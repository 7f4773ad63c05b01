// The rescue menu's downloads on the emulated e500 switch: XMODEM over the
// serial line, and TFTP over the management port (the link check, a whole
// update, and an image larger than the memory the download leaves).
#include "tests/system/e500/e500_switch.h"

#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// The rescue menu on the guest's serial console: X, Enter at 115200 bit/s,
// the image sent with the host's sx, Enter at the old speed, the slot
// answered; the switch restarted from the menu boots the new image.
TEST_F(E500Switch, XmodemRescueOverTheSerialLineInstallsAnImageThatBootsNextTime) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    eeprom_[kEepromBootImage] = 2;
    set_user_files({{"images/image2", slot_image("Application OS from slot 2")}});
    set_environment({"diagnostics=rescue"});
    const std::vector<uint8_t> image = rescue_image(dir, "Application OS over XMODEM");
    ASSERT_FALSE(image.empty());
    const std::string file = work_ + "/xmodem.img";
    ASSERT_TRUE(write_file(file, image));

    boot();
    ASSERT_TRUE(pty_expect(pty_, kMenuPrompt, 120000)) << pty_.output;
    usleep(300000);
    pty_send(pty_, "X");
    // Enter once the boot manager has flushed the line and switched it, as
    // the operator presses it after reading the request; at the old speed
    // again at each reminder, should the first have come too early.
    ASSERT_TRUE(pty_expect(pty_, "before initiating the download.", 20000)) << pty_.output;
    sleep(1);
    pty_send(pty_, "\r");
    send_with_sx(file, "Change the baud rate back to 9600 bps, hit the <ENTER> key");
    bool asked = false;
    for (int presses = 0; presses < 5 && !asked; presses++) {
        sleep(1);
        pty_send(pty_, "\r");
        asked = pty_expect(pty_, kAppQuestion, 13000);
    }
    ASSERT_TRUE(asked) << pty_.output;
    pty_send(pty_, "1\r");
    ASSERT_TRUE(pty_expect(pty_, "Image1 updated succeeded", 60000)) << pty_.output;
    ASSERT_TRUE(pty_expect(pty_, kMenuPrompt, 20000)) << pty_.output;
    usleep(300000);
    pty_send(pty_, "R");
    std::string console = finish(60000);
    expect_in_order(console, {"Running xmodem rescue.....", "Change the baud rate to 115200 bps",
                              "Extracting images ... Do *NOT* power cycle the switch.", "Installing Application: ",
                              kVerified, "Installing image as image1: ", "Image1 updated succeeded",
                              "Updating install log. File image installed from xmodem", "init: reboot requested"});
    EXPECT_EQ(eeprom_[kEepromBootImage], 1);

    set_environment({});
    console = boot_to_end();
    const std::string component = md5_of(image, work_ + "/digest");
    expect_in_order(console, {"Booting image '1'", "Application OS over XMODEM",
                              "appos: log File image installed from xmodem",
                              "appos: md5 " + component + "  /user/images/image1", "appos: done"});
}

// The management port's link check on the guest's e1000, then a whole
// update through the TFTP rescue: with the link down (QEMU's set_link) the
// rescue quits after configuring the port; with it up an image with device
// tree, kernel, root file system and Application OS (all signed) comes from
// QEMU's own TFTP server (nothing leaves the emulator) and is installed. At
// the next power-on U-Boot boots the new kernel and root file system from
// flash, and the boot manager the new slot.
TEST_F(E500Switch, TftpRescueChecksTheLinkThenUpdatesTheWholeSwitch) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    eeprom_[kEepromBootImage] = 1;
    set_user_files({{"images/image1", slot_image("Application OS from slot 1")}});
    set_environment({"diagnostics=rescue"});
    std::vector<TestComponent> parts = boot_components("2.0");
    parts.push_back({"application", slot_report_os_payload("Application OS over TFTP")});
    const std::vector<uint8_t> image = build_image(dir, parts);
    const std::vector<std::vector<uint8_t>> components = image_components(image);
    ASSERT_EQ(components.size(), 4u);
    tftp_root_ = work_ + "/tftp";
    fs::create_directories(tftp_root_);
    ASSERT_TRUE(write_file(tftp_root_ + "/rescue.img", image));
    management_port_ = true;

    boot();
    const auto answer = [&](const std::string& prompt, const std::string& typed) {
        ASSERT_TRUE(pty_expect(pty_, prompt, 120000)) << pty_.output;
        usleep(300000);
        pty_send(pty_, typed);
    };
    const auto tftp_answers = [&] {
        answer(kMenuPrompt, "T");
        answer("IP addr    :", "10.0.2.15\r");
        answer("Netmask    :", "255.255.255.0\r");
        answer("Gateway    :", "10.0.2.2\r");
        answer("Server addr:", "10.0.2.2\r");
        answer("Image Filename: ", "rescue.img\r");
    };
    monitor("set_link mgmt off");
    tftp_answers();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pty_expect(pty_, "Mgmt link not available. Quitting.", 90000)) << pty_.output;
    EXPECT_EQ(pty_.output.find("Installing image rescue.img"), std::string::npos) << pty_.output;

    monitor("set_link mgmt on");
    tftp_answers();
    answer(kAppQuestion, "2\r");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pty_expect(pty_, "Image2 updated succeeded", 60000)) << pty_.output;
    answer(kMenuPrompt, "R");
    std::string console = finish(60000);
    expect_in_order(console, {"Configuring management port...", "Installing image rescue.img from TFTP server 10.0.2.2",
                              "Installing Device Tree: ", kVerified, "Installing Kernel: ", kVerified,
                              "Installing Root Filesystem: ", kVerified, "Installing Application: ", kVerified, "Installing image as image2: ",
                              "Image2 updated succeeded",
                              "Updating install log. File rescue.img installed from 10.0.2.2",
                              "init: reboot requested"});
    EXPECT_EQ(at(console, "Attempt 1/3 of tftp timed out"), std::string::npos) << console;
    EXPECT_EQ(eeprom_[kEepromBootImage], 2);

    set_environment({});
    console = boot_to_end();
    expect_in_order(console, {"Image Name:   e500 kernel 2.0", "Verifying Checksum ... OK",
                              "Image Name:   e500 root file system 2.0", "Uncompressing Kernel Image",
                              "init: root file system 2.0", kBootManagerStarts, "Booting image '2'",
                              "Application OS over TFTP",
                              "appos: md5 " + md5_of(components[3], work_ + "/digest") + "  /user/images/image2",
                              "appos: done"});
}

// The TFTP rescue on a switch with little RAM: the download stays in /tmp,
// which is RAM, while it is installed. The guest gets the least RAM it
// starts with (U-Boot puts the initramfs below 64 MiB: 64+4+1 MiB, the
// kernel maps RAM in power-of-4 pieces) and a /tmp that may fill it (the
// initramfs would stop at half), and an image for a family of switches:
// kernel and root file system, a part this switch passes over, and a 6 MiB
// Application OS. The download leaves a few MiB free, fewer than the
// Application OS component holds: an installer that holds the component
// whole runs out of memory there (the kernel's OOM killer ends the boot
// manager), one that streams it installs it. The next start-up, with /tmp
// empty again, unpacks the Application OS (archive and contents, twice the
// component) and boots it.
TEST_F(E500Switch, TftpRescueInstallsAnApplicationOsLargerThanTheMemoryTheDownloadLeaves) {
    constexpr unsigned kRamMib = 69;
    constexpr size_t kImageSize = 50100000;    // about, as its headers add a little
    constexpr size_t kBlob = 6u << 20;         // the Application OS's data, which gzip cannot shrink
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ram_mib_ = kRamMib;
    eeprom_[kEepromBootImage] = 1;
    set_user_files({{"images/image1", slot_image("Application OS from slot 1")}});
    set_environment({"diagnostics=rescue"});
    // The switch's kernel and root file system (U-Boot boots them at the
    // next power-on); the other model's part makes up the rest of an image
    // of 47.8 MiB, which leaves about 5 MiB free.
    const std::vector<TestComponent> switch_boot = boot_components("3.0");
    const size_t passed_over = kImageSize - kBlob - switch_boot[1].payload.size() - switch_boot[2].payload.size();
    const std::vector<uint8_t> image = build_image(
        dir, {switch_boot[1], switch_boot[2],
              {"0x07513944", test_pattern(passed_over, 4), "hdr=1"},
              {"application", app_payload_with_blob("Application OS from a big image", kBlob, 5,
                                                    "echo \"appos: memory $(grep MemTotal /proc/meminfo)\"\n")}});
    const std::vector<std::vector<uint8_t>> components = image_components(image);
    ASSERT_EQ(components.size(), 4u);
    tftp_root_ = work_ + "/tftp";
    fs::create_directories(tftp_root_);
    ASSERT_TRUE(write_file(tftp_root_ + "/firmware.img", image));
    management_port_ = true;
    printf("guest RAM %u MiB, image %zu bytes, Application OS component %zu bytes\n", kRamMib, image.size(),
           components[3].size());

    const std::string whole_ram_tmp = "e500.tmp=100%";
    boot(whole_ram_tmp);
    const auto answer = [&](const std::string& prompt, const std::string& typed, int timeout_ms) {
        ASSERT_TRUE(pty_expect(pty_, prompt, timeout_ms)) << pty_.output;
        usleep(300000);
        pty_send(pty_, typed);
    };
    answer(kMenuPrompt, "T", 120000);
    answer("IP addr    :", "10.0.2.15\r", 20000);
    answer("Netmask    :", "255.255.255.0\r", 20000);
    answer("Gateway    :", "10.0.2.2\r", 20000);
    answer("Server addr:", "10.0.2.2\r", 20000);
    answer("Image Filename: ", "firmware.img\r", 20000);
    ASSERT_FALSE(HasFatalFailure());
    // The download (512-byte TFTP blocks) and the flash components first.
    answer(kAppQuestion, "2\r", 600000);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pty_expect(pty_, "Image2 updated succeeded", 300000)) << pty_.output;
    answer(kMenuPrompt, "R", 20000);
    std::string console = finish(60000);
    expect_in_order(console, {"Installing image firmware.img from TFTP server 10.0.2.2", "Extracting images",
                              "Installing Kernel: ", kVerified, "Installing Root Filesystem: ", kVerified,
                              "Installing Application: ", kVerified, "Installing image as image2: ",
                              "Image2 updated succeeded",
                              "Updating install log. File firmware.img installed from 10.0.2.2",
                              "init: reboot requested"});
    EXPECT_EQ(at(console, "Attempt 1/3 of tftp timed out"), std::string::npos) << console;
    EXPECT_EQ(at(console, "Out of memory"), std::string::npos) << console;
    EXPECT_EQ(at(console, "Failed to allocate"), std::string::npos) << console;
    EXPECT_EQ(eeprom_[kEepromBootImage], 2);
    const struct {
        const char* partition;
        size_t component;
    } placed[] = {{"kernel", 0}, {"rfs", 1}};
    for (const auto& p : placed) {
        const std::vector<uint8_t> bytes = partition_bytes(p.partition);
        const std::vector<uint8_t>& component = components[p.component];
        ASSERT_GE(bytes.size(), component.size()) << p.partition;
        EXPECT_TRUE(std::equal(component.begin(), component.end(), bytes.begin())) << p.partition;
    }

    set_environment({});
    boot(whole_ram_tmp);
    console = finish(300000);
    expect_in_order(console, {"Image Name:   e500 kernel 3.0", "init: root file system 3.0", "Booting image '2'",
                              "Application OS from a big image",
                              "appos: log File firmware.img installed from 10.0.2.2", "appos: memory MemTotal:",
                              "appos: md5 " + md5_of(components[3], work_ + "/digest") + "  /user/images/image2",
                              "appos: done"});
    EXPECT_EQ(at(console, "Out of memory"), std::string::npos) << console;
    printf("guest %s\n", line_after(console, "appos: memory ").c_str());
}

}  // namespace
