// The emulated e500 switch shared by the system test's scenario files: QEMU's
// ppce500 machine (e500mc core) powered on from its own flash, as the switch
// starts:
//   power on  QEMU starts Debian's U-Boot (-bios); at its prompt the test
//             types the line that stands in for the switch's stored
//             environment: env import -c of the ubootenv partition, then
//             run bootcmd;
//   bootcmd   finds the payloads behind the component headers the
//             installer wrote (header_length read with setexpr) and boots
//             the kernel (a U-Boot image), the root file system (a U-Boot
//             ramdisk holding the initramfs with the boot manager) and the
//             device tree from their flash partitions;
//   flash     the machine's 64 MiB CFI NOR flash (pflash), one host file in
//             the switch's partition order, which persists across power-ons;
//             the guest kernel finds it through physmap-of, mtdparts= from
//             the boot arguments splits it;
//   EEPROM    an at24c EEPROM at 0x50 backed by a raw file;
//   RTC       the machine's DS1338 at 0x68, set with -rtc base=;
//   CPLD      the 256-byte window at 0xFFB00000, RAM outside the kernel,
//             read back through the monitor once the guest has restarted.
// and, when a test asks for them:
//   USB       a stick on QEMU's xHCI (usb-storage, an MBR and a FAT16
//             partition made on the host), which the guest's init mounts on
//             /mnt/usb before it creates /tmp/usb;
//   eth0      an e1000 on QEMU's user networking restricted to QEMU itself
//             (its TFTP server at 10.0.2.2), the link set with the monitor.
// A power cut kills QEMU; the next power-on finds the flash file as the cut
// left it.
//
// The guest's artefacts come from tests/system/e500/run.sh, which sets
// E500_GUEST_DIR; without it every test here is skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/install/install_test_util.h"
#include "tests/support/pty_session.h"
#include "tests/support/temp_board.h"
#include "tools/image_build.h"

// The machine's flash: 64 MiB, 64 KiB erase blocks, seen by U-Boot at
// 0xf0000000.
constexpr uint32_t kFlashSize = 64u << 20;
constexpr uint32_t kEraseSize = 0x10000;
constexpr uint32_t kFlashWindow = 0xf0000000;
// The U-Boot environment at the start of the ubootenv partition, CRC
// included (U-Boot's CONFIG_ENV_SIZE).
constexpr uint32_t kEnvSize = 0x2000;
constexpr uint64_t kCpldBase = 0xFFB00000;
constexpr size_t kCpldSize = 0x100;
constexpr size_t kEepromSize = 4096;

struct Partition {
    const char* name;
    uint32_t size;  // 0: the rest of the flash
};
// The switch's partitions in flash order, as mtdparts= gives them to the
// kernel; /user takes the rest of the flash.
constexpr Partition kPartitions[] = {
    {"uboot", 0x80000},   {"ubootenv", 0x20000}, {"devicetree", 0x40000}, {"kernel", 0x500000},
    {"rfs", 0xAC0000},    {"rescue", 0xF00000},  {"user", 0},
};

// Offset of a partition in the flash; its size in *size.
uint32_t partition_offset(const std::string& name, uint32_t* size);

// EEPROM map of the board.
constexpr uint16_t kEepromSerial = 0x09C;
constexpr uint16_t kEepromBootImage = 0x100;
constexpr uint16_t kEepromBootedSource = 0x13A;
constexpr uint16_t kEepromUsbMarker = 0x13B;

// The RTC's time for every power-on; the Application OS prints the system
// clock, which the boot manager sets from the RTC.
constexpr const char* kRtcBase = "2026-12-24T17:30:45";
constexpr const char* kRtcDate = "2026-12-24 17:3";

constexpr uint8_t kCpldChannelRegister = 0x0A;

constexpr const char* kMenuPrompt = "Option? : ";
constexpr const char* kAppQuestion = "Install image as image 1 or 2 (hit return to just boot image): ";
// What U-Boot prints when env import -c finds the stored CRC wrong.
constexpr const char* kUbootBadCrc = "bad CRC";
// The guest's init, just before it runs the boot manager.
constexpr const char* kBootManagerStarts = "init: starting the boot manager";

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);
std::string find_program(const std::string& name);
// Runs a host command; true when it exits with status 0.
bool run_host(const std::string& command);
// busybox md5sum of the bytes (written to scratch first), as the guest takes it.
std::string md5_of(const std::vector<uint8_t>& bytes, const std::string& scratch);
std::string to_hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> from_hex(const std::string& hex);

// The Application OS stand-in: prints its banner, the system clock, what is
// mounted on /user and the digests of the slot files, so that the host can
// see what the guest saw. padding: bytes of a comment line added to the
// program, so that the component spans several erase blocks and jffs2
// pages. report: more of the program, run before its last line.
std::vector<uint8_t> app_image(const std::string& banner, size_t padding = 0, const std::string& report = "");
// A slot file: a kernel component ahead of the Application OS, as images
// from the firmware team come.
std::vector<uint8_t> slot_image(const std::string& banner, const std::string& report = "");
// The same image with one byte of the Application OS payload flipped.
std::vector<uint8_t> corrupted(std::vector<uint8_t> image);
// An Application OS archive that also carries blob_size bytes of data that
// does not compress (home/blob), so that installing it takes a while.
std::vector<uint8_t> app_payload_with_blob(const std::string& banner, size_t blob_size, uint8_t seed,
                                           const std::string& report = "");
// An Application OS payload that reports its install and the checksums of
// both slot files.
std::vector<uint8_t> slot_report_os_payload(const std::string& banner);
// An Application OS image for the rescue downloads, signed with the test
// production key.
std::vector<uint8_t> rescue_image(const TempDir& dir, const std::string& banner);

// Parts of the Application OS stand-in: the key files on /user as the guest
// sees them; the slots and the install log.
extern const std::string kKeyReport;
extern const std::string kInstallReport;

// The rest of the console line after text (up to the line end), or "".
std::string line_after(const std::string& console, const std::string& text, size_t from = 0);
// Percentages of a write ("\b\b\b\bNNN%") in text from a position: the
// highest seen, or -1.
int highest_percentage(const std::string& text, size_t from);
// Position of text in the console output, or npos.
size_t at(const std::string& console, const std::string& text);
// Checks that the texts appear in this order.
void expect_in_order(const std::string& console, const std::vector<std::string>& texts);

class E500Switch : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::vector<uint8_t> partition_bytes(const std::string& name);
    // Puts bytes at the start of a partition; the rest reads erased.
    void set_partition(const std::string& name, const std::vector<uint8_t>& bytes);
    // The partitions the boot does not read (boot loader, rescue) filled
    // with a pattern of their own, so that a stray erase or write shows.
    void seed_spare_partitions();

    // What the switch boots, at a version the console shows: U-Boot prints
    // the kernel's image name ("e500 kernel VERSION"), init the root file
    // system's ("init: root file system VERSION").
    std::vector<uint8_t> kernel_uimage(const std::string& version);
    std::vector<uint8_t> ramdisk_uimage(const std::string& version);
    std::vector<uint8_t> device_tree();
    // Device tree, kernel and root file system as imgtool components (signed
    // with the test production key), for images to install.
    std::vector<TestComponent> boot_components(const std::string& version);
    // Lays them out in their partitions as the factory does; developer:
    // a root file system with a version-1 header (a switch that runs
    // developer images), else signed ones.
    void set_boot_partitions(const std::string& version, bool developer = false);

    // The stored environment, made on the host with mkenvimage at every
    // power-on: these variables (the boot manager's flags) first, then the
    // boot arguments (the switch's RAM, mtdparts and the power-on's extra
    // arguments) and the boot command.
    void set_environment(const std::vector<std::string>& variables);
    std::vector<uint8_t> environment_image(const std::string& extra_arguments);
    // /user as the switch has it: a big-endian jffs2 holding the files.
    void set_user_files(const std::map<std::string, std::vector<uint8_t>>& files);
    // A USB stick image: an MBR and one FAT16 partition with the files.
    std::string make_usb_stick(const std::map<std::string, std::vector<uint8_t>>& files);
    // A command to QEMU's human monitor; its answer up to the next prompt.
    std::string monitor(const std::string& command);
    // Sends a file with the host's sx (XMODEM-1K) through the serial line
    // until the boot manager prints `until`.
    void send_with_sx(const std::string& file, const std::string& until);

    // Powers the switch on with the board as laid out: QEMU starts U-Boot,
    // and at its prompt the test types the stored environment's import and
    // run bootcmd. Returns then; the guest runs on the pseudo-terminal.
    void boot(const std::string& extra_arguments = "");
    // Powers on and waits only for U-Boot's prompt (nothing typed).
    void power_on_to_uboot_prompt(const std::string& extra_arguments = "");
    // Waits for the guest to restart (QEMU then stops), reads the CPLD window
    // through the monitor, ends QEMU and reads back EEPROM and flash.
    std::string finish(int timeout_ms = 60000);
    // The diagnostics start's two questions on the serial console: the
    // erase question answered with erase_answer ("y" or "n"), then slot 1
    // for the recovery image. False when a question did not come.
    bool answer_diagnostics_questions(const char* erase_answer);
    std::string boot_to_end(const std::string& extra_arguments = "");
    // Pulls the power: QEMU is killed where it stands; the flash file stays
    // as it was left for the next boot().
    void cut_power();

    std::string guest_dir_;
    std::string qemu_;
    std::string mkfs_jffs2_;
    std::string work_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> eeprom_;
    std::vector<uint8_t> cpld_;
    std::vector<uint8_t> cpld_after_;
    std::vector<std::string> environment_;
    PtySession pty_;
    // What the next boot() attaches besides the board.
    std::string usb_stick_;         // raw image of a USB stick, or none
    bool management_port_ = false;  // eth0
    std::string tftp_root_;         // QEMU's TFTP server on 10.0.2.2 serves this
    bool power_restored_ = false;   // set by cut_power()
    unsigned ram_mib_ = 192;        // the guest kernel's RAM in MiB (mem=)
};
