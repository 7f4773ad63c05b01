// The emulated e500 switch: the board the host lays out, powering it on
// through U-Boot, reading it back; and the Application OS stand-ins the
// scenarios boot.
#include "tests/system/e500/e500_switch.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/system/e500/flash_pattern.h"

namespace fs = std::filesystem;

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}


std::string find_program(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (!candidate.empty() && candidate[0] == '/' && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

// Runs a host command; true when it exits with status 0.
bool run_host(const std::string& command) { return system(command.c_str()) == 0; }

std::string md5_of(const std::vector<uint8_t>& bytes, const std::string& scratch) {
    if (!write_file(scratch, bytes)) {
        return {};
    }
    std::string command = "busybox md5sum '" + scratch + "'";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return {};
    }
    char digest[33] = {0};
    size_t got = fread(digest, 1, 32, p);
    pclose(p);
    return got == 32 ? std::string(digest, 32) : std::string();
}

// The Application OS stand-in: prints its banner, the system clock, what is
// mounted on /user and the digests of the slot files, so that the host can
// see what the guest saw.
// padding: bytes of a comment line added to the program, so that the
// component spans several flash erase blocks and jffs2 pages.
// report: more of the program, run before its last line.
std::vector<uint8_t> app_image(const std::string& banner, size_t padding, const std::string& report) {
    SampleOsOptions os;
    os.banner = banner;
    os.install_script = "echo 'appos: install hook ran'\n";
    os.env_setup = {{"SWITCH_ROLE", "e500-guest"}};
    os.print_variables = {"SWITCH_ROLE"};
    os.extra_script =
        "echo \"appos: clock $(date '+%Y-%m-%d %H:%M:%S')\"\n"
        "echo \"appos: mounted $(grep ' /user ' /proc/mounts)\"\n"
        "for f in /user/images/image1 /user/images/image2; do\n"
        "  [ -f $f ] && echo \"appos: md5 $(md5sum $f)\"\n"
        "done\n"
        "ls -l /proc/$$/fd | sed -n 's/.* \\([0-9]*\\) -> \\(.*\\)/appos: descriptor \\1 \\2/p'\n" +
        report + "echo 'appos: done'\n";
    if (padding > 0) {
        os.extra_script += "# " + std::string(padding, 'x') + "\n";
    }
    return image_sample_os_component(os);
}

// A slot file: a kernel component ahead of the Application OS, as images
// from the firmware team come.
std::vector<uint8_t> slot_image(const std::string& banner, const std::string& report) {
    ComponentRecipe kernel;
    kernel.type = IMAGE_TYPE_KERNEL;
    kernel.header_version = 1;
    kernel.id = 0x06010000;
    for (uint32_t i = 0; i < 200000; i++) {
        kernel.payload.push_back(e500_pattern_byte(77, i));
    }
    std::vector<uint8_t> image = image_component(kernel);
    std::vector<uint8_t> app = app_image(banner, 0, report);
    image.insert(image.end(), app.begin(), app.end());
    return image;
}

// The same image with one byte of the Application OS payload flipped.
std::vector<uint8_t> corrupted(std::vector<uint8_t> image) {
    image[image.size() - 20] ^= 0x5A;
    return image;
}

// Part of the Application OS stand-in: the key files on /user as the guest
// sees them (size, jffs2 inode number, every byte in hexadecimal) and what
// else /user holds.
const std::string kKeyReport =
    "for f in /user/production_key.pub.pem /user/development_key.pub.pem; do\n"
    "  if [ -f $f ]; then\n"
    "    echo \"appos: keyfile $f size $(stat -c %s $f) inode $(stat -c %i $f)\"\n"
    "    echo \"appos: keybytes $f $(hexdump -v -e '1/1 \"%02x\"' $f)\"\n"
    "  else\n"
    "    echo \"appos: keyfile $f missing\"\n"
    "  fi\n"
    "done\n"
    "echo \"appos: user holds $(ls /user | tr '\\n' ' ')\"\n";

// The rest of the console line after text (up to the line end), or "".
std::string line_after(const std::string& console, const std::string& text, size_t from) {
    size_t found = console.find(text, from);
    if (found == std::string::npos) {
        return {};
    }
    found += text.size();
    size_t end = console.find_first_of("\r\n", found);
    return console.substr(found, end == std::string::npos ? std::string::npos : end - found);
}

std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    if (hex.size() % 2 != 0) {
        return bytes;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
    std::string hex;
    char two[3];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// What the Application OS stand-in reports of the slots and the install
// log, besides what app_image always prints.
const std::string kInstallReport =
    "ls /user/images | sed 's/^/appos: slot file /'\n"
    "[ -f /user/install.log ] && sed 's/^/appos: log /' /user/install.log\n";

// An Application OS archive that also carries blob_size bytes of data that
// does not compress (home/blob), so that installing it takes a while on the
// switch: the slot file is written in 64 KiB steps with a percentage each.
// report: more of the program, run before the slot digests.
std::vector<uint8_t> app_payload_with_blob(const std::string& banner, size_t blob_size, uint8_t seed,
                                           const std::string& report) {
    const std::string program = "echo '" + banner + "'\n" + kInstallReport + report +
                                "for f in /user/images/image1 /user/images/image2; do\n"
                                "  [ -f $f ] && echo \"appos: md5 $(md5sum $f)\"\n"
                                "done\n"
                                "echo 'appos: done'\n";
    std::vector<TarEntry> entries;
    entries.push_back(TarEntry{"home/", {}, 0755});
    entries.push_back(TarEntry{"home/bin/", {}, 0755});
    entries.push_back(TarEntry{"home/bin/mp.elf.strip", std::vector<uint8_t>(program.begin(), program.end()), 0755});
    entries.push_back(TarEntry{"home/blob", test_pattern(blob_size, seed), 0644});
    return image_gzip(image_tar(entries));
}

// Percentages of a slot-file write ("\b\b\b\bNNN%") in text from a position:
// the highest seen, or -1.
int highest_percentage(const std::string& text, size_t from) {
    int highest = -1;
    for (size_t at = text.find("\b\b\b\b", from); at != std::string::npos; at = text.find("\b\b\b\b", at + 4)) {
        if (at + 8 <= text.size() && isdigit(static_cast<unsigned char>(text[at + 4])) &&
            isdigit(static_cast<unsigned char>(text[at + 5])) && isdigit(static_cast<unsigned char>(text[at + 6])) &&
            text[at + 7] == '%') {
            highest = std::max(highest, std::stoi(text.substr(at + 4, 3)));
        }
    }
    return highest;
}

// Position of text in the console output, or npos.
size_t at(const std::string& console, const std::string& text) { return console.find(text); }

// Checks that the texts appear in this order.
void expect_in_order(const std::string& console, const std::vector<std::string>& texts) {
    size_t from = 0;
    for (const std::string& text : texts) {
        size_t found = console.find(text, from);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: \"" << text << "\"\n" << console;
        from = found + text.size();
    }
}


// An Application OS that reports its install and the checksums of both
// slot files, so that the test reads on the console which slot it was.
std::vector<uint8_t> slot_report_os_payload(const std::string& banner) {
    SampleOsOptions os;
    os.banner = banner;
    os.extra_script = kInstallReport + "for f in /user/images/image1 /user/images/image2; do\n"
                                       "  [ -f $f ] && echo \"appos: md5 $(md5sum $f)\"\n"
                                       "done\n"
                                       "echo 'appos: done'\n";
    return image_sample_os_payload(os);
}

// An Application OS image for the rescue downloads, signed with the test
// production key.
std::vector<uint8_t> rescue_image(const TempDir& dir, const std::string& banner) {
    return build_image(dir, {{"application", slot_report_os_payload(banner)}});
}

// The rescue menu on the guest's serial console: X, Enter at 115200 bit/s,

uint32_t partition_offset(const std::string& name, uint32_t* size) {
    uint32_t at = 0;
    for (const Partition& p : kPartitions) {
        const uint32_t length = p.size != 0 ? p.size : kFlashSize - at;
        if (name == p.name) {
            *size = length;
            return at;
        }
        at += length;
    }
    throw std::runtime_error("no partition " + name);
}

namespace {

// Where U-Boot sees a partition.
std::string uboot_address(const std::string& name) {
    uint32_t size = 0;
    char text[16];
    snprintf(text, sizeof text, "0x%08x", kFlashWindow + partition_offset(name, &size));
    return text;
}

// mtdparts= for the kernel: the flash (named so by the device tree) split
// into the switch's partitions.
std::string mtdparts() {
    std::string text = "mtdparts=flash:";
    for (const Partition& p : kPartitions) {
        uint32_t size = 0;
        partition_offset(p.name, &size);
        if (p.name != kPartitions[0].name) {
            text += ",";
        }
        text += std::to_string(size / 1024) + "k(" + p.name + ")";
    }
    return text;
}

constexpr const char* kUbootElf = "/usr/lib/u-boot/qemu-ppce500/uboot.elf";

}  // namespace

void E500Switch::SetUp() {
    const char* dir = getenv("E500_GUEST_DIR");
    if (dir == nullptr || *dir == '\0') {
        GTEST_SKIP() << "E500_GUEST_DIR not set: run tests/system/e500/run.sh";
    }
    guest_dir_ = dir;
    qemu_ = find_program("qemu-system-ppc");
    mkfs_jffs2_ = find_program("mkfs.jffs2");
    if (mkfs_jffs2_.empty() && access("/usr/sbin/mkfs.jffs2", X_OK) == 0) {
        mkfs_jffs2_ = "/usr/sbin/mkfs.jffs2";  // sbin is not always on PATH
    }
    for (const char* artefact : {"/vmlinux.bin.gz", "/initramfs.cpio.gz", "/e500.dtb", "/gen_init_cpio"}) {
        ASSERT_TRUE(fs::exists(guest_dir_ + artefact)) << guest_dir_ + artefact;
    }
    ASSERT_TRUE(fs::exists(kUbootElf)) << kUbootElf << " (package u-boot-qemu)";
    ASSERT_FALSE(qemu_.empty()) << "qemu-system-ppc not found";
    ASSERT_FALSE(mkfs_jffs2_.empty()) << "mkfs.jffs2 not found";
    ASSERT_FALSE(find_program("mkimage").empty()) << "mkimage not found (package u-boot-tools)";
    ASSERT_FALSE(find_program("mkenvimage").empty()) << "mkenvimage not found (package u-boot-tools)";

    char pattern[] = "/tmp/bootmgr-e500.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = pattern;

    flash_.assign(kFlashSize, 0xFF);
    eeprom_.assign(kEepromSize, 0xFF);
    const char serial[] = "Q9D000000123";
    for (size_t i = 0; i < 12; i++) {
        eeprom_[kEepromSerial + i] = static_cast<uint8_t>(serial[i]);
    }
    eeprom_[kEepromBootImage] = 1;
    eeprom_[kEepromBootedSource] = 0;
    eeprom_[kEepromUsbMarker] = 0;
    cpld_.resize(kCpldSize);
    for (size_t i = 0; i < kCpldSize; i++) {
        cpld_[i] = static_cast<uint8_t>(0xC0 ^ i);
    }
    cpld_[kCpldChannelRegister] = 0x55;  // whatever the channel was left at
    set_boot_partitions("1.0");
    set_environment({});
    set_user_files({});
}

void E500Switch::TearDown() {
    pty_close(pty_);
    if (!work_.empty()) {
        std::error_code ec;
        fs::remove_all(work_, ec);
    }
}

std::vector<uint8_t> E500Switch::partition_bytes(const std::string& name) {
    uint32_t size = 0;
    const uint32_t offset = partition_offset(name, &size);
    return std::vector<uint8_t>(flash_.begin() + offset, flash_.begin() + offset + size);
}

void E500Switch::set_partition(const std::string& name, const std::vector<uint8_t>& bytes) {
    uint32_t size = 0;
    const uint32_t offset = partition_offset(name, &size);
    ASSERT_LE(bytes.size(), size) << name;
    std::fill(flash_.begin() + offset, flash_.begin() + offset + size, 0xFF);
    std::copy(bytes.begin(), bytes.end(), flash_.begin() + offset);
}

void E500Switch::seed_spare_partitions() {
    uint32_t seed = 100;
    for (const char* name : {"uboot", "rescue"}) {
        uint32_t size = 0;
        partition_offset(name, &size);
        std::vector<uint8_t> bytes(size);
        for (uint32_t i = 0; i < size; i++) {
            bytes[i] = e500_pattern_byte(seed, i);
        }
        set_partition(name, bytes);
        seed++;
    }
}

std::vector<uint8_t> E500Switch::kernel_uimage(const std::string& version) {
    // A kernel of another version differs from the factory's throughout, as
    // a real one does (what a torn partition holds depends on it): the same
    // kernel, compressed at another gzip level.
    std::string payload = guest_dir_ + "/vmlinux.bin.gz";
    if (version != "1.0") {
        const std::string other = work_ + "/vmlinux.bin.gz";
        EXPECT_TRUE(run_host("gzip -dc '" + payload + "' | gzip -1n > '" + other + "'"));
        payload = other;
    }
    const std::string out = work_ + "/kernel.uimage";
    const std::string command = "mkimage -A ppc -O linux -T kernel -C gzip -a 0 -e 0 -n 'e500 kernel " + version +
                                "' -d '" + payload + "' '" + out + "' >/dev/null";
    EXPECT_TRUE(run_host(command)) << command;
    return read_file(out);
}

std::vector<uint8_t> E500Switch::ramdisk_uimage(const std::string& version) {
    // The switch's initramfs, then a second archive with the version file:
    // the kernel unpacks both into one root file system.
    const std::string release = work_ + "/e500-release";
    const std::string list = work_ + "/release.list";
    const std::string marker = work_ + "/release.cpio.gz";
    const std::string both = work_ + "/rfs.cpio.gz";
    const std::string out = work_ + "/rfs.uimage";
    const std::string text = version + "\n";
    EXPECT_TRUE(write_file(release, std::vector<uint8_t>(text.begin(), text.end())));
    const std::string entries = "dir /etc 0755 0 0\nfile /etc/e500-release " + release + " 0644 0 0\n";
    EXPECT_TRUE(write_file(list, std::vector<uint8_t>(entries.begin(), entries.end())));
    const std::string command = "'" + guest_dir_ + "/gen_init_cpio' '" + list + "' | gzip -9n > '" + marker +
                                "' && cat '" + guest_dir_ + "/initramfs.cpio.gz' '" + marker + "' > '" + both +
                                "' && mkimage -A ppc -O linux -T ramdisk -C none -n 'e500 root file system " +
                                version + "' -d '" + both + "' '" + out + "' >/dev/null";
    EXPECT_TRUE(run_host(command)) << command;
    return read_file(out);
}

std::vector<uint8_t> E500Switch::device_tree() { return read_file(guest_dir_ + "/e500.dtb"); }

std::vector<TestComponent> E500Switch::boot_components(const std::string& version) {
    const std::string id = "hdr=3,id=" + version + ".0.0,sign={prod}";
    return {{"dft", device_tree(), id}, {"kernel", kernel_uimage(version), id}, {"rfs", ramdisk_uimage(version), id}};
}

void E500Switch::set_boot_partitions(const std::string& version, bool developer) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::vector<TestComponent> components = boot_components(version);
    if (developer) {
        components[2].keys = "hdr=1";
    }
    const std::vector<std::vector<uint8_t>> built = image_components(build_image(dir, components));
    ASSERT_EQ(built.size(), 3u);
    set_partition("devicetree", built[0]);
    set_partition("kernel", built[1]);
    set_partition("rfs", built[2]);
}

void E500Switch::set_environment(const std::vector<std::string>& variables) {
    environment_ = variables;
    set_partition("ubootenv", environment_image(""));
}

std::vector<uint8_t> E500Switch::environment_image(const std::string& extra_arguments) {
    // The boot manager looks at the first 1792 bytes: its flags come first.
    std::string text;
    for (const std::string& v : environment_) {
        text += v + "\n";
    }
    text += "bootargs=console=ttyS0 mem=" + std::to_string(ram_mib_) + "M panic=1 quiet " + mtdparts();
    if (!extra_arguments.empty()) {
        text += " " + extra_arguments;
    }
    text += "\n";
    // Kernel, ramdisk and device tree stay in the first 64 MiB, which the
    // smallest switch's kernel maps first.
    text += "bootm_size=0x4000000\n";
    // payload: the payload address p of the component at c, past its header
    // of version 3 ("HDR3" at 0x10, length at 0x16), 2 (bit 31 of the
    // type, length at 0x12) or 1 (16 bytes).
    text +=
        "payload=setexpr a ${c} + 0x10; setexpr.l m *${a}; setexpr a ${c} + 8; setexpr.l t *${a}; "
        "setexpr v ${t} / 0x80000000; "
        "if test \"${m}\" = 48445233; then setexpr a ${c} + 0x16; setexpr.w h *${a}; "
        "elif test \"${v}\" = 1; then setexpr a ${c} + 0x12; setexpr.w h *${a}; "
        "else setenv h 0x10; fi; setexpr p ${c} + ${h}\n";
    text += "bootcmd=setenv c " + uboot_address("devicetree") + "; run payload; setenv fdt_part ${p}; setenv c " +
            uboot_address("kernel") + "; run payload; setenv kernel_part ${p}; setenv c " + uboot_address("rfs") +
            "; run payload; setenv rfs_part ${p}; bootm ${kernel_part} ${rfs_part} ${fdt_part}\n";
    const std::string source = work_ + "/environment.txt";
    const std::string image = work_ + "/environment.bin";
    EXPECT_TRUE(write_file(source, std::vector<uint8_t>(text.begin(), text.end())));
    char command[512];
    snprintf(command, sizeof command, "mkenvimage -b -s 0x%x -o '%s' '%s'", kEnvSize, image.c_str(), source.c_str());
    EXPECT_TRUE(run_host(command)) << command;
    std::vector<uint8_t> bytes = read_file(image);
    EXPECT_EQ(bytes.size(), kEnvSize);
    return bytes;
}

void E500Switch::set_user_files(const std::map<std::string, std::vector<uint8_t>>& files) {
    const std::string tree = work_ + "/user-tree";
    std::error_code ec;
    fs::remove_all(tree, ec);
    fs::create_directories(tree + "/images");
    for (const auto& [name, bytes] : files) {
        ASSERT_TRUE(write_file(tree + "/" + name, bytes)) << name;
    }
    uint32_t size = 0;
    partition_offset("user", &size);
    const std::string image = work_ + "/user.jffs2";
    char command[512];
    snprintf(command, sizeof command, "'%s' --big-endian --eraseblock=0x%x --pad=0x%x --root='%s' --output='%s'",
             mkfs_jffs2_.c_str(), kEraseSize, size, tree.c_str(), image.c_str());
    ASSERT_TRUE(run_host(command)) << command;
    std::vector<uint8_t> bytes = read_file(image);
    ASSERT_EQ(bytes.size(), size);
    set_partition("user", bytes);
}

// A USB stick as the field engineer brings it: an MBR partition table
// and one FAT partition from 1 MiB on, holding the given files in its
// top directory. Made with mkfs.vfat and mcopy on image files, nothing
// mounted on the host. Returns the stick's raw image.
std::string E500Switch::make_usb_stick(const std::map<std::string, std::vector<uint8_t>>& files) {
    const std::string stick = work_ + "/usb-stick.img";
    const std::string fat = work_ + "/usb-fat.img";
    const std::string mkfs = find_program("mkfs.vfat").empty() ? "/usr/sbin/mkfs.vfat" : find_program("mkfs.vfat");
    unlink(stick.c_str());
    unlink(fat.c_str());
    // 32 MiB stick; the partition (FAT16) from sector 2048 to the end.
    constexpr uint32_t kStart = 2048;
    constexpr uint32_t kSectors = (32u << 20) / 512 - kStart;
    std::vector<uint8_t> mbr(512, 0);
    uint8_t* entry = &mbr[0x1BE];
    entry[4] = 0x06;  // FAT16
    for (int i = 0; i < 4; i++) {
        entry[8 + i] = static_cast<uint8_t>(kStart >> (8 * i));
        entry[12 + i] = static_cast<uint8_t>(kSectors >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const bool made = write_file(stick, mbr) && run_host("truncate -s 32M '" + stick + "'") &&
                      run_host("'" + mkfs + "' -n E500STICK -C '" + fat + "' " + std::to_string(kSectors / 2) +
                               " >/dev/null");
    EXPECT_TRUE(made) << "could not make the USB stick's image";
    for (const auto& [name, bytes] : files) {
        const std::string file = work_ + "/usb-file";
        EXPECT_TRUE(write_file(file, bytes)) << name;
        EXPECT_TRUE(run_host("mcopy -o -i '" + fat + "' '" + file + "' '::" + name + "'")) << name;
    }
    EXPECT_TRUE(run_host("dd if='" + fat + "' of='" + stick + "' bs=1M seek=1 conv=notrunc status=none"));
    return stick;
}

// Sends a command to QEMU's human monitor (set_link mgmt off, ...) and
// returns its answer, up to the next prompt.
std::string E500Switch::monitor(const std::string& command) {
    const std::string path = work_ + "/monitor.sock";
    int fd = -1;
    for (int tries = 0; tries < 100 && fd < 0; tries++) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
            usleep(100000);
        }
    }
    if (fd < 0) {
        ADD_FAILURE() << "no QEMU monitor at " << path;
        return {};
    }
    std::string answer;
    auto read_to_prompt = [&] {
        char buffer[512];
        const size_t start = answer.size();
        for (int waited = 0; waited < 100; waited++) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                ssize_t got = read(fd, buffer, sizeof buffer);
                if (got <= 0) {
                    return;
                }
                answer.append(buffer, static_cast<size_t>(got));
                if (answer.find("(qemu) ", start) != std::string::npos) {
                    return;
                }
            }
        }
    };
    read_to_prompt();
    answer.clear();
    const std::string line = command + "\n";
    EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    read_to_prompt();
    close(fd);
    return answer;
}

// Sends a file with the host's sx (XMODEM-1K) through the guest's
// serial line: relays between the terminal and sx from now on (the
// guest's rx asks first), keeping what the guest prints, until the boot
// manager asks for the old speed back.
void E500Switch::send_with_sx(const std::string& file, const std::string& until) {
    const std::string sx_path = find_program("sx");
    ASSERT_FALSE(sx_path.empty()) << "sx not found (package lrzsz)";
    int to_sx[2];
    int from_sx[2];
    ASSERT_EQ(pipe2(to_sx, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_sx, O_CLOEXEC), 0);
    const pid_t sx = fork();
    ASSERT_GE(sx, 0);
    if (sx == 0) {
        dup2(to_sx[0], 0);
        dup2(from_sx[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(sx_path.c_str(), "sx", "--xmodem", "-k", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_sx[0]);
    close(from_sx[1]);
    signal(SIGPIPE, SIG_IGN);
    const size_t from = pty_.output.size();
    bool sx_open = true;
    for (int polls = 0; polls < 3000 && pty_.output.find(until, from) == std::string::npos; polls++) {
        pollfd fds[2] = {{pty_.master, POLLIN, 0}, {from_sx[0], POLLIN, 0}};
        if (poll(fds, sx_open ? 2 : 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            ssize_t n = read(pty_.master, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            pty_.output.append(buffer, static_cast<size_t>(n));
            if (sx_open && write(to_sx[1], buffer, static_cast<size_t>(n)) < 0) {
                sx_open = false;
            }
        }
        if (sx_open && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            ssize_t n = read(from_sx[0], buffer, sizeof buffer);
            if (n <= 0) {
                sx_open = false;
            } else if (write(pty_.master, buffer, static_cast<size_t>(n)) != n) {
                break;
            }
        }
    }
    kill(sx, SIGKILL);
    int status = 0;
    waitpid(sx, &status, 0);
    close(to_sx[1]);
    close(from_sx[0]);
    const size_t found = pty_.output.find(until, from);
    ASSERT_NE(found, std::string::npos) << pty_.output.substr(from);
    pty_.mark = found + until.size();
}

// Boots the guest with the board as laid out; returns at once, the
void E500Switch::power_on_to_uboot_prompt(const std::string& extra_arguments) {
    const std::string flash = work_ + "/flash.bin";
    const std::string eeprom = work_ + "/eeprom.bin";
    const std::string cpld = work_ + "/cpld.bin";
    // After a power cut the flash file is as the cut left it; otherwise the
    // host lays the board out afresh, the stored environment included.
    const bool restart = power_restored_;
    power_restored_ = false;
    if (!restart) {
        set_partition("ubootenv", environment_image(extra_arguments));
        ASSERT_TRUE(write_file(flash, flash_));
    }
    ASSERT_TRUE(write_file(eeprom, eeprom_));
    ASSERT_TRUE(write_file(cpld, cpld_));

    char cpld_loader[256];
    snprintf(cpld_loader, sizeof cpld_loader, "loader,file=%s,addr=0x%llx,force-raw=on", cpld.c_str(),
             static_cast<unsigned long long>(kCpldBase));
    std::vector<std::string> argv = {
        qemu_,
        "-machine", "ppce500",
        "-cpu", "e500mc",
        // Guest time from the instruction count: QEMU then runs the e500
        // timer in step with the processor. Without it a busy host can lose
        // a decrementer interrupt (QEMU 7.2 sets the timer's status bit from
        // another thread than the one the guest clears it from), and the
        // guest sleeps until the next interrupt.
        "-icount", "shift=auto",
        // 4 GiB, so that the CPLD window at 0xFFB00000 is RAM; the switch's
        // RAM is what the kernel is given (mem=).
        "-m", "4096",
        "-bios", kUbootElf,
        "-drive", "if=pflash,format=raw,file=" + flash,
        "-display", "none",
        "-monitor", "unix:" + work_ + "/monitor.sock,server=on,wait=off",
        // The serial console on the terminal, every byte to the guest
        // (Ctrl-C and XMODEM's binary data included).
        "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
        // A restart stops the machine (finish() then reads the CPLD window
        // and ends QEMU).
        "-no-reboot", "-no-shutdown",
        "-rtc", std::string("base=") + kRtcBase,
        "-drive", "if=none,id=eeprom,format=raw,file=" + eeprom,
        "-device", "at24c-eeprom,address=0x50,rom-size=" + std::to_string(kEepromSize) + ",drive=eeprom",
        "-device", cpld_loader,
    };
    // The management port eth0: an e1000 on QEMU's user networking,
    // restricted to QEMU itself (its TFTP server included): nothing leaves
    // the emulator. The link is switched with set_link mgmt. No option ROM:
    // U-Boot does not start from the network.
    if (management_port_) {
        std::string netdev = "user,id=mgmt,restrict=on,net=10.0.2.0/24";
        if (!tftp_root_.empty()) {
            netdev += ",tftp=" + tftp_root_;
        }
        argv.insert(argv.end(), {"-netdev", netdev, "-device", "e1000,netdev=mgmt,mac=52:54:00:e5:00:01,romfile="});
    } else {
        argv.insert(argv.end(), {"-net", "none"});
    }
    if (!usb_stick_.empty()) {
        argv.insert(argv.end(), {"-device", "qemu-xhci,id=usb", "-drive",
                                 "if=none,id=stick,format=raw,file=" + usb_stick_, "-device",
                                 "usb-storage,bus=usb.0,drive=stick,removable=on"});
    }
    // Extra QEMU arguments for investigating a guest, separated by spaces.
    if (const char* extra = getenv("E500_QEMU_ARGS")) {
        std::string text = extra;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(' ', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            if (end > start) {
                argv.push_back(text.substr(start, end - start));
            }
            start = end + 1;
        }
    }
    pty_close(pty_);
    pty_ = PtySession{};
    ASSERT_TRUE(pty_spawn(pty_, argv));
    ASSERT_TRUE(pty_expect(pty_, "=> ", 60000)) << "no U-Boot prompt:\n" << pty_.output;
}

void E500Switch::boot(const std::string& extra_arguments) {
    power_on_to_uboot_prompt(extra_arguments);
    ASSERT_FALSE(HasFatalFailure());
    // The switch's stored environment, then its boot command.
    usleep(200000);
    char line[96];
    snprintf(line, sizeof line, "env import -c %s 0x%x && run bootcmd\r", uboot_address("ubootenv").c_str(), kEnvSize);
    pty_send(pty_, line);
}

namespace {

// Whether the process still runs (not ended, nor a zombie waiting to be
// reaped).
bool process_running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

}  // namespace

std::string E500Switch::finish(int timeout_ms) {
    // The guest restarts, and QEMU stops the machine (-no-shutdown).
    bool stopped = false;
    for (int waited = 0; waited < timeout_ms && !stopped && process_running(pty_.pid); waited += 500) {
        pty_drain(pty_, 500);
        stopped = monitor("info status").find("shutdown") != std::string::npos;
    }
    if (stopped) {
        const std::string cpld = work_ + "/cpld-after.bin";
        char command[256];
        snprintf(command, sizeof command, "pmemsave 0x%llx %zu \"%s\"", static_cast<unsigned long long>(kCpldBase),
                 kCpldSize, cpld.c_str());
        const std::string answer = monitor(command);
        cpld_after_ = read_file(cpld);
        EXPECT_EQ(cpld_after_.size(), kCpldSize) << command << ": " << answer;
        monitor("quit");
    }
    const int status = pty_wait(pty_, stopped ? 20000 : 1000);
    if (getenv("E500_SHOW_CONSOLE") != nullptr) {
        printf("---- guest console ----\n%s\n---- end of guest console ----\n", pty_.output.c_str());
    }
    EXPECT_TRUE(stopped) << "the guest did not restart:\n" << pty_.output;
    EXPECT_EQ(status, 0) << "QEMU did not end cleanly:\n" << pty_.output;
    EXPECT_EQ(at(pty_.output, kUbootBadCrc), std::string::npos) << pty_.output;
    std::vector<uint8_t> eeprom = read_file(work_ + "/eeprom.bin");
    EXPECT_EQ(eeprom.size(), kEepromSize);
    if (eeprom.size() == kEepromSize) {
        eeprom_ = eeprom;
    }
    std::vector<uint8_t> flash = read_file(work_ + "/flash.bin");
    EXPECT_EQ(flash.size(), kFlashSize);
    if (flash.size() == kFlashSize) {
        flash_ = flash;
    }
    return pty_.output;
}

std::string E500Switch::boot_to_end(const std::string& extra_arguments) {
    boot(extra_arguments);
    return finish();
}

void E500Switch::cut_power() {
    pty_close(pty_);
    std::vector<uint8_t> flash = read_file(work_ + "/flash.bin");
    ASSERT_EQ(flash.size(), kFlashSize);
    flash_ = flash;
    std::vector<uint8_t> eeprom = read_file(work_ + "/eeprom.bin");
    ASSERT_EQ(eeprom.size(), kEepromSize);
    eeprom_ = eeprom;
    power_restored_ = true;
}

bool E500Switch::answer_diagnostics_questions(const char* erase_answer) {
    if (!pty_expect(pty_, "Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: ",
                    120000)) {
        return false;
    }
    usleep(300000);
    pty_send(pty_, erase_answer);
    if (!pty_expect(pty_, "Install recovery image as image 1 or 2 (hit return to just boot image): ", 120000)) {
        return false;
    }
    pty_send(pty_, "1\r");
    return true;
}
