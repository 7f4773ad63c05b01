// The switch build of the boot manager on an emulated e500 switch: QEMU's
// ppce500 machine (e500mc core) boots the guest kernel with the switch's
// initramfs, whose /init lays out the flash partitions and starts the
// PowerPC boot manager on the serial console, as on the switch.
//
// The host lays out the board before each boot and reads it back after the
// guest has ended:
//   flash   one phram region at 0x20000000 (RAM above the kernel's mem=),
//           split by mtdparts= into the switch's partitions; seeded with
//           -device loader and read back from the guest's RAM file;
//   EEPROM  an at24c EEPROM at 0x50 backed by a raw file;
//   RTC     the machine's DS1338 at 0x68, set with -rtc base=;
//   CPLD    the 256-byte window at 0xFFB00000, also RAM outside the kernel.
// and, when a test asks for them:
//   USB     a stick on QEMU's xHCI (usb-storage, an MBR and a FAT16
//           partition made on the host), which the guest's init mounts on
//           /mnt/usb before it creates /tmp/usb;
//   eth0    an e1000 on QEMU's user networking restricted to QEMU itself
//           (its TFTP server at 10.0.2.2), the link set with the monitor.
// A power cut kills QEMU; the next boot runs from the same RAM file.
//
// The guest's artefacts come from tests/system/e500/run.sh, which sets
// E500_GUEST_DIR; without it every test here is skipped.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/install/install_test_util.h"
#include "tests/support/pty_session.h"
#include "tests/support/temp_board.h"
#include "tests/system/e500/flash_pattern.h"
#include "tools/image_build.h"

namespace {

namespace fs = std::filesystem;

// Guest physical layout.
constexpr uint64_t kFlashBase = 0x20000000;
constexpr uint32_t kEraseSize = 0x10000;
constexpr uint64_t kCpldBase = 0xFFB00000;
constexpr size_t kCpldSize = 0x100;
constexpr size_t kEepromSize = 4096;

struct Partition {
    const char* name;
    uint32_t size;
};
// In flash order, as mtdparts= gives them to the kernel.
constexpr Partition kPartitions[] = {
    {"uboot", 0x40000},   {"ubootenv", 0x10000}, {"devicetree", 0x10000}, {"kernel", 0x100000},
    {"rfs", 0x100000},    {"rescue", 0x200000},  {"user", 0x800000},
};

constexpr uint32_t flash_size() {
    uint32_t total = 0;
    for (const Partition& p : kPartitions) {
        total += p.size;
    }
    return total;
}

const Partition& partition(const std::string& name, uint32_t* offset) {
    uint32_t at = 0;
    for (const Partition& p : kPartitions) {
        if (name == p.name) {
            *offset = at;
            return p;
        }
        at += p.size;
    }
    throw std::runtime_error("no partition " + name);
}

// EEPROM map of the board.
constexpr uint16_t kEepromSerial = 0x09C;
constexpr uint16_t kEepromBootImage = 0x100;
constexpr uint16_t kEepromBootedSource = 0x13A;
constexpr uint16_t kEepromUsbMarker = 0x13B;

// The RTC's time for every boot; the Application OS prints the system
// clock, which the boot manager sets from the RTC.
constexpr const char* kRtcBase = "2026-12-24T17:30:45";
constexpr const char* kRtcDate = "2026-12-24 17:3";

constexpr uint8_t kCpldChannelRegister = 0x0A;

// A whole root file system with a version-1 header: the switch runs
// developer images (an erased partition does not).
std::vector<uint8_t> developer_rfs() {
    ComponentRecipe rfs;
    rfs.type = IMAGE_TYPE_RFS;
    rfs.payload = std::vector<uint8_t>(3000, 0x5A);
    return image_component(rfs);
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> read_range(const std::string& path, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return {};
    }
    ssize_t got = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
    close(fd);
    if (got != static_cast<ssize_t>(length)) {
        return {};
    }
    return bytes;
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
std::vector<uint8_t> app_image(const std::string& banner, size_t padding = 0, const std::string& report = "") {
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
std::vector<uint8_t> slot_image(const std::string& banner, const std::string& report = "") {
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
std::string line_after(const std::string& console, const std::string& text, size_t from = 0) {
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
                                           const std::string& report = "") {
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

class E500Switch : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = getenv("E500_GUEST_DIR");
        if (dir == nullptr || *dir == '\0') {
            GTEST_SKIP() << "E500_GUEST_DIR not set: run tests/system/e500/run.sh";
        }
        kernel_ = std::string(dir) + "/vmlinux";
        initramfs_ = std::string(dir) + "/initramfs.cpio";
        qemu_ = find_program("qemu-system-ppc");
        mkfs_jffs2_ = find_program("mkfs.jffs2");
        if (mkfs_jffs2_.empty() && access("/usr/sbin/mkfs.jffs2", X_OK) == 0) {
            mkfs_jffs2_ = "/usr/sbin/mkfs.jffs2";  // sbin is not always on PATH
        }
        ASSERT_TRUE(fs::exists(kernel_)) << kernel_;
        ASSERT_TRUE(fs::exists(initramfs_)) << initramfs_;
        ASSERT_FALSE(qemu_.empty()) << "qemu-system-ppc not found";
        ASSERT_FALSE(mkfs_jffs2_.empty()) << "mkfs.jffs2 not found";

        // The guest's RAM file is 4 GiB, sparse: some tens of MiB of it get
        // written. Shared memory keeps that off the disk when it has room
        // (a full tmpfs would kill QEMU with SIGBUS).
        for (const char* base : {"/dev/shm", "/tmp"}) {
            struct statvfs space {};
            if (statvfs(base, &space) != 0 || uint64_t{space.f_bavail} * space.f_frsize < (uint64_t{512} << 20)) {
                continue;
            }
            std::string pattern = std::string(base) + "/bootmgr-e500.XXXXXX";
            std::vector<char> buf(pattern.begin(), pattern.end());
            buf.push_back('\0');
            if (mkdtemp(buf.data()) != nullptr) {
                work_ = buf.data();
                break;
            }
        }
        ASSERT_FALSE(work_.empty()) << "no room for the guest's RAM file in /dev/shm or /tmp";

        flash_.assign(flash_size(), 0xFF);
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
        set_environment({"bootcmd=bootm 0xe8000000"});
        set_user_files({});
    }

    void TearDown() override {
        pty_close(pty_);
        if (!work_.empty()) {
            std::error_code ec;
            fs::remove_all(work_, ec);
        }
    }

    std::vector<uint8_t>::iterator partition_begin(const std::string& name, uint32_t* size) {
        uint32_t offset = 0;
        *size = partition(name, &offset).size;
        return flash_.begin() + offset;
    }

    std::vector<uint8_t> partition_bytes(const std::string& name) {
        uint32_t size = 0;
        auto begin = partition_begin(name, &size);
        return std::vector<uint8_t>(begin, begin + size);
    }

    // Puts bytes at the start of a partition; the rest reads erased.
    void set_partition(const std::string& name, const std::vector<uint8_t>& bytes) {
        uint32_t size = 0;
        auto begin = partition_begin(name, &size);
        ASSERT_LE(bytes.size(), size) << name;
        std::fill(begin, begin + size, 0xFF);
        std::copy(bytes.begin(), bytes.end(), begin);
    }

    // Every partition but /user filled with a pattern of its own, so that a
    // stray erase or write anywhere shows.
    void seed_partitions() {
        uint32_t seed = 100;
        for (const Partition& p : kPartitions) {
            if (std::string(p.name) == "user") {
                continue;
            }
            std::vector<uint8_t> bytes(p.size);
            for (uint32_t i = 0; i < p.size; i++) {
                bytes[i] = e500_pattern_byte(seed, i);
            }
            set_partition(p.name, bytes);
            seed++;
        }
    }

    // The U-Boot environment: a checksum (which the boot manager does not
    // check) and NUL-ended NAME=VALUE texts, then an empty one.
    void set_environment(const std::vector<std::string>& variables) {
        std::vector<uint8_t> env(4, 0);
        for (const std::string& v : variables) {
            env.insert(env.end(), v.begin(), v.end());
            env.push_back(0);
        }
        env.push_back(0);
        env.resize(0x1000, 0);
        set_partition("ubootenv", env);
    }

    // /user as the switch has it: a big-endian jffs2 file system made with
    // the switch's erase size, holding the given files.
    void set_user_files(const std::map<std::string, std::vector<uint8_t>>& files) {
        const std::string tree = work_ + "/user-tree";
        std::error_code ec;
        fs::remove_all(tree, ec);
        fs::create_directories(tree + "/images");
        for (const auto& [name, bytes] : files) {
            ASSERT_TRUE(write_file(tree + "/" + name, bytes)) << name;
        }
        uint32_t size = 0;
        partition_begin("user", &size);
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
    std::string make_usb_stick(const std::map<std::string, std::vector<uint8_t>>& files) {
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
    std::string monitor(const std::string& command) {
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
    void send_with_sx(const std::string& file, const std::string& until) {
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
    // guest runs on the pseudo-terminal (its serial console).
    void boot(const std::string& extra_arguments = "") {
        const std::string ram = work_ + "/ram.bin";
        const std::string flash = work_ + "/flash.bin";
        const std::string eeprom = work_ + "/eeprom.bin";
        const std::string cpld = work_ + "/cpld.bin";
        // After a power cut the flash is what the RAM file holds.
        const bool restart = power_restored_;
        power_restored_ = false;
        if (!restart) {
            unlink(ram.c_str());
        }
        ASSERT_TRUE(write_file(flash, flash_));
        ASSERT_TRUE(write_file(eeprom, eeprom_));
        ASSERT_TRUE(write_file(cpld, cpld_));

        std::string mtdparts = "mtdparts=flash:";
        for (const Partition& p : kPartitions) {
            if (p.name != kPartitions[0].name) {
                mtdparts += ",";
            }
            mtdparts += std::to_string(p.size / 1024) + "k(" + p.name + ")";
        }
        char phram[128];
        snprintf(phram, sizeof phram, "phram.phram=flash,0x%llx,0x%x,0x%x", static_cast<unsigned long long>(kFlashBase),
                 flash_size(), kEraseSize);
        // The switch's RAM is what the kernel is given (mem=); QEMU's RAM
        // above it holds the flash and the CPLD window, outside the kernel.
        std::string append = "console=ttyS0 mem=" + std::to_string(ram_mib_) + "M panic=1 quiet " +
                             std::string(phram) + " " + mtdparts;
        if (!extra_arguments.empty()) {
            append += " " + extra_arguments;
        }
        char flash_loader[256];
        snprintf(flash_loader, sizeof flash_loader, "loader,file=%s,addr=0x%llx,force-raw=on", flash.c_str(),
                 static_cast<unsigned long long>(kFlashBase));
        char cpld_loader[256];
        snprintf(cpld_loader, sizeof cpld_loader, "loader,file=%s,addr=0x%llx,force-raw=on", cpld.c_str(),
                 static_cast<unsigned long long>(kCpldBase));
        std::vector<std::string> argv = {
            qemu_,
            "-machine", "ppce500,memory-backend=ram",
            "-cpu", "e500mc",
            // Guest time from the instruction count: QEMU then runs the
            // e500 timer in step with the processor. Without it a busy host
            // can lose a decrementer interrupt (QEMU 7.2 sets the timer's
            // status bit from another thread than the one the guest clears
            // it from), and the guest sleeps until the next interrupt.
            "-icount", "shift=auto",
            "-m", "4096",
            "-object", "memory-backend-file,id=ram,size=4096M,share=on,mem-path=" + ram,
            "-display", "none",
            "-monitor", "unix:" + work_ + "/monitor.sock,server=on,wait=off",
            // The serial console on the terminal, every byte to the guest
            // (Ctrl-C and XMODEM's binary data included).
            "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
            "-no-reboot",
            "-kernel", kernel_,
            "-initrd", initramfs_,
            "-append", append,
            "-rtc", std::string("base=") + kRtcBase,
            "-drive", "if=none,id=eeprom,format=raw,file=" + eeprom,
            "-device", "at24c-eeprom,address=0x50,rom-size=" + std::to_string(kEepromSize) + ",drive=eeprom",
            "-device", cpld_loader,
        };
        if (!restart) {
            argv.insert(argv.end(), {"-device", flash_loader});
        }
        // The management port eth0: an e1000 on QEMU's user networking,
        // restricted to QEMU itself (its TFTP server included): nothing
        // leaves the emulator. The link is switched with set_link mgmt.
        if (management_port_) {
            std::string netdev = "user,id=mgmt,restrict=on,net=10.0.2.0/24";
            if (!tftp_root_.empty()) {
                netdev += ",tftp=" + tftp_root_;
            }
            argv.insert(argv.end(), {"-netdev", netdev, "-device", "e1000,netdev=mgmt,mac=52:54:00:e5:00:01,romfile="});
        } else {
            argv.insert(argv.end(), {"-nic", "none"});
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
    }

    // Waits for the guest to end (it restarts, and QEMU stops on that),
    // then reads the board back: EEPROM file, flash and CPLD window from
    // the guest's RAM.
    std::string finish(int timeout_ms = 60000) {
        int status = pty_wait(pty_, timeout_ms);
        if (getenv("E500_SHOW_CONSOLE") != nullptr) {
            printf("---- guest console ----\n%s\n---- end of guest console ----\n", pty_.output.c_str());
        }
        EXPECT_EQ(status, 0) << "QEMU did not end cleanly:\n" << pty_.output;
        std::vector<uint8_t> eeprom = read_file(work_ + "/eeprom.bin");
        EXPECT_EQ(eeprom.size(), kEepromSize);
        if (eeprom.size() == kEepromSize) {
            eeprom_ = eeprom;
        }
        std::vector<uint8_t> flash = read_range(work_ + "/ram.bin", kFlashBase, flash_size());
        EXPECT_EQ(flash.size(), flash_size());
        if (flash.size() == flash_size()) {
            flash_ = flash;
        }
        std::vector<uint8_t> cpld = read_range(work_ + "/ram.bin", kCpldBase, kCpldSize);
        EXPECT_EQ(cpld.size(), kCpldSize);
        if (cpld.size() == kCpldSize) {
            cpld_after_ = cpld;
        }
        return pty_.output;
    }

    std::string boot_to_end(const std::string& extra_arguments = "") {
        boot(extra_arguments);
        return finish();
    }

    // Pulls the power: QEMU is killed where it stands, and the next boot()
    // starts from the RAM file as it was left, flash included.
    void cut_power() {
        pty_close(pty_);
        std::vector<uint8_t> flash = read_range(work_ + "/ram.bin", kFlashBase, flash_size());
        ASSERT_EQ(flash.size(), flash_size());
        flash_ = flash;
        std::vector<uint8_t> eeprom = read_file(work_ + "/eeprom.bin");
        ASSERT_EQ(eeprom.size(), kEepromSize);
        eeprom_ = eeprom;
        power_restored_ = true;
    }

    std::string kernel_;
    std::string initramfs_;
    std::string qemu_;
    std::string mkfs_jffs2_;
    std::string work_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> eeprom_;
    std::vector<uint8_t> cpld_;
    std::vector<uint8_t> cpld_after_;
    PtySession pty_;
    // What the next boot() attaches besides the board.
    std::string usb_stick_;         // raw image of a USB stick, or none
    bool management_port_ = false;  // eth0
    std::string tftp_root_;         // QEMU's TFTP server on 10.0.2.2 serves this
    bool power_restored_ = false;   // set by cut_power()
    unsigned ram_mib_ = 192;        // the guest kernel's RAM in MiB (below kFlashBase)
};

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

TEST_F(E500Switch, SlotChosenByTheEepromBootsWithTheClockFromTheRtc) {
    eeprom_[kEepromBootImage] = 2;
    const std::vector<uint8_t> image1 = slot_image("Application OS from slot 1");
    const std::vector<uint8_t> image2 = slot_image("Application OS from slot 2");
    set_user_files({{"images/image1", image1}, {"images/image2", image2}});
    const std::vector<uint8_t> cpld_before = cpld_;

    const std::string console = boot_to_end();

    expect_in_order(console, {"init: flash partitions: mtd-devicetree mtd-kernel mtd-rescue mtd-rfs mtd-uboot "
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

TEST_F(E500Switch, RescuePartitionImageIsInstalledAsSlotOneAndBootsNextTime) {
    // The boot environment asks for the diagnostics start, which boots the
    // rescue partition; /user holds no images yet.
    eeprom_[kEepromBootImage] = 2;
    const std::vector<uint8_t> recovery = app_image("Recovery Application OS", 300000);
    ASSERT_GT(recovery.size(), 4 * kEraseSize);
    set_partition("rescue", recovery);
    set_partition("rfs", developer_rfs());
    set_environment({"bootcmd=bootm 0xe8000000", "diagnostics=diags"});
    const std::vector<uint8_t> rescue_before = partition_bytes("rescue");

    boot();
    // The diagnostics start is open on a switch that runs developer images
    // (a version-1 root file system); /user is kept.
    ASSERT_TRUE(pty_expect(pty_, "Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: ",
                           120000))
        << pty_.output;
    usleep(300000);
    pty_send(pty_, "n");
    ASSERT_TRUE(pty_expect(pty_, "Install recovery image as image 1 or 2 (hit return to just boot image): ", 120000))
        << pty_.output;
    pty_send(pty_, "1\r");
    std::string console = finish();

    expect_in_order(console, {"Installing recovery image as image1...", "Setting boot image to 1",
                              "Recovery Application OS", "appos: md5 ", "/user/images/image1", "appos: done"});
    EXPECT_EQ(eeprom_[kEepromBootImage], 1);
    EXPECT_EQ(eeprom_[kEepromBootedSource], 1);
    EXPECT_EQ(partition_bytes("rescue"), rescue_before);

    // Next start-up, without the diagnostics request: the boot-image byte
    // now picks slot 1, which holds the recovery image copied to jffs2.
    set_environment({"bootcmd=bootm 0xe8000000"});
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
    set_partition("rfs", developer_rfs());
    set_environment({"bootcmd=bootm 0xe8000000", "diagnostics=diags"});

    boot();
    ASSERT_TRUE(pty_expect(pty_, "Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: ",
                           120000))
        << pty_.output;
    usleep(300000);
    pty_send(pty_, "y");
    ASSERT_TRUE(pty_expect(pty_, "Install recovery image as image 1 or 2 (hit return to just boot image): ", 120000))
        << pty_.output;
    pty_send(pty_, "1\r");
    std::string console = finish();
    expect_in_order(console, {"Erasing filesystem for clean install", "Mounting...", "creating default filesystem",
                              "Booting diags image...", "Installing recovery image as image1...",
                              "Recovery Application OS", "appos: keyfile /user/production_key.pub.pem missing",
                              "appos: user holds images", "appos: slot file image1", "appos: done"});
    EXPECT_EQ(at(console, "config.txt"), std::string::npos) << console;
    EXPECT_EQ(at(console, "appos: slot file image2"), std::string::npos) << console;

    set_environment({"bootcmd=bootm 0xe8000000"});
    console = boot_to_end();
    expect_in_order(console, {"Booting image '1'", "Recovery Application OS",
                              "appos: keyfile /user/production_key.pub.pem size 464",
                              "appos: keyfile /user/development_key.pub.pem size 464", "appos: slot file image1",
                              "appos: done"});
    EXPECT_EQ(eeprom_[kEepromBootedSource], 1);
}

TEST_F(E500Switch, FlashWritesReachTheMtdPartitionByteForByte) {
    // Every partition starts with its own pattern, so that a stray erase or
    // write anywhere shows.
    uint32_t seed = 100;
    for (const Partition& p : kPartitions) {
        std::vector<uint8_t> bytes(p.size);
        for (uint32_t i = 0; i < p.size; i++) {
            bytes[i] = e500_pattern_byte(seed, i);
        }
        set_partition(p.name, bytes);
        seed++;
    }
    const std::vector<uint8_t> before = flash_;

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
        {0x100000 - 0x20, 0x20, 2, true},
        {0x100000 - 0x10, 0x20, 3, false},
        {0x30000, 0, 4, true},
    };
    std::string probe = "e500.probe=/dev/mtd-kernel";
    for (const Write& w : writes) {
        char text[64];
        snprintf(text, sizeof text, ",0x%x,0x%x,%u", w.offset, w.length, w.seed);
        probe += text;
    }

    const std::string console = boot_to_end(probe);

    expect_in_order(console, {"flash probe: /dev/mtd-kernel size 0x100000 erase size 0x10000 blocks 16 shift 16",
                              "flash probe: write 0x12345+0x23456 result 0",
                              "flash probe: read back 0x12345+0x23456 matches",
                              "flash probe: write 0xfffe0+0x20 result 0", "flash probe: read back 0xfffe0+0x20 matches",
                              "Flash Write out of range.", "flash probe: write 0xffff0+0x20 result -1",
                              "flash probe: write 0x30000+0x0 result 0", "init: flash probe ended (status 0)"});
    // The progress of the first write: three blocks.
    EXPECT_NE(at(console, "     \b\b\b\b000%\b\b\b\b033%\b\b\b\b066%\b\b\b\b100%"), std::string::npos) << console;

    std::vector<uint8_t> expected = before;
    uint32_t kernel_offset = 0;
    partition("kernel", &kernel_offset);
    for (const Write& w : writes) {
        if (!w.lands) {
            continue;
        }
        for (uint32_t i = 0; i < w.length; i++) {
            expected[kernel_offset + w.offset + i] = e500_pattern_byte(w.seed, i);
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
    set_environment({"bootcmd=bootm 0xe8000000"});
    seed_partitions();
    const std::vector<uint8_t> before = flash_;

    SampleOsOptions os;
    os.banner = "Application OS from the USB stick";
    os.extra_script = kInstallReport + "for f in /user/images/image1 /user/images/image2; do\n"
                                       "  [ -f $f ] && echo \"appos: md5 $(md5sum $f)\"\n"
                                       "done\n"
                                       "echo 'appos: done'\n";
    const std::vector<uint8_t> image = build_image(
        dir, {{"dft", test_pattern(20000, 1)}, {"kernel", test_pattern(300000, 2)}, {"rfs", test_pattern(400000, 3)},
              {"application", image_sample_os_payload(os)}});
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
        uint32_t offset = 0;
        partition(p.partition, &offset);
        std::copy(components[p.component].begin(), components[p.component].end(), expected.begin() + offset);
    }
    uint32_t user_offset = 0;
    const uint32_t user_size = partition("user", &user_offset).size;
    ASSERT_EQ(flash_.size(), expected.size());
    size_t differences = 0;
    size_t first = 0;
    for (size_t i = 0; i < expected.size(); i++) {
        if ((i < user_offset || i >= user_offset + user_size) && flash_[i] != expected[i] && differences++ == 0) {
            first = i;
        }
    }
    EXPECT_EQ(differences, 0u) << "first difference at flash offset 0x" << std::hex << first;

    // The stick pulled, the switch boots the new slot.
    usb_stick_.clear();
    eeprom_[kEepromBootedSource] = 0;
    console = boot_to_end();
    const std::string digest = md5_of(components[3], work_ + "/app.img");
    expect_in_order(console, {"USB mount timed out", "Booting image '1'", "Application OS from the USB stick",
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
// the stick: each cut at a percentage the console showed, then a start-up
// from the same RAM (flash) without the stick, which boots a whole image,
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

constexpr const char* kMenuPrompt = "Option? : ";
constexpr const char* kAppQuestion = "Install image as image 1 or 2 (hit return to just boot image): ";

// An Application OS image for the rescue downloads, signed with the test
// production key.
std::vector<uint8_t> rescue_image(const TempDir& dir, const std::string& banner) {
    SampleOsOptions os;
    os.banner = banner;
    os.extra_script = kInstallReport + "for f in /user/images/image1 /user/images/image2; do\n"
                                       "  [ -f $f ] && echo \"appos: md5 $(md5sum $f)\"\n"
                                       "done\n"
                                       "echo 'appos: done'\n";
    return build_image(dir, {{"application", image_sample_os_payload(os)}});
}

// The rescue menu on the guest's serial console: X, Enter at 115200 bit/s,
// the image sent with the host's sx, Enter at the old speed, the slot
// answered; the switch restarted from the menu boots the new image.
TEST_F(E500Switch, XmodemRescueOverTheSerialLineInstallsAnImageThatBootsNextTime) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    eeprom_[kEepromBootImage] = 2;
    set_user_files({{"images/image2", slot_image("Application OS from slot 2")}});
    set_environment({"bootcmd=bootm 0xe8000000", "diagnostics=rescue"});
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

    set_environment({"bootcmd=bootm 0xe8000000"});
    console = boot_to_end();
    const std::string component = md5_of(image, work_ + "/digest");
    expect_in_order(console, {"Booting image '1'", "Application OS over XMODEM",
                              "appos: log File image installed from xmodem",
                              "appos: md5 " + component + "  /user/images/image1", "appos: done"});
}

// The management port's link check on the guest's e1000: with the link down
// (QEMU's set_link) the TFTP rescue quits after configuring the port; with
// it up the image comes from QEMU's own TFTP server (nothing leaves the
// emulator) and boots next time.
TEST_F(E500Switch, TftpRescueChecksTheManagementLinkDownAndUp) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    eeprom_[kEepromBootImage] = 1;
    set_user_files({{"images/image1", slot_image("Application OS from slot 1")}});
    set_environment({"bootcmd=bootm 0xe8000000", "diagnostics=rescue"});
    const std::vector<uint8_t> image = rescue_image(dir, "Application OS over TFTP");
    ASSERT_FALSE(image.empty());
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
                              "Installing Application: ", kVerified, "Installing image as image2: ",
                              "Image2 updated succeeded",
                              "Updating install log. File rescue.img installed from 10.0.2.2",
                              "init: reboot requested"});
    EXPECT_EQ(at(console, "Attempt 1/3 of tftp timed out"), std::string::npos) << console;
    EXPECT_EQ(eeprom_[kEepromBootImage], 2);

    set_environment({"bootcmd=bootm 0xe8000000"});
    console = boot_to_end();
    expect_in_order(console, {"Booting image '2'", "Application OS over TFTP",
                              "appos: md5 " + md5_of(image, work_ + "/digest") + "  /user/images/image2",
                              "appos: done"});
}

// The TFTP rescue on a switch with little RAM: the download stays in /tmp,
// which is RAM, while it is installed. The guest gets the least RAM it
// starts with (QEMU puts the initramfs at 64 MiB: 64+4+1 MiB, the kernel
// maps RAM in power-of-4 pieces) and a /tmp that may fill it (the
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
    constexpr size_t kPassedOver = 39u << 20;  // another model's part
    constexpr size_t kBlob = 6u << 20;         // the Application OS's data, which gzip cannot shrink
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ram_mib_ = kRamMib;
    eeprom_[kEepromBootImage] = 1;
    set_user_files({{"images/image1", slot_image("Application OS from slot 1")}});
    set_environment({"bootcmd=bootm 0xe8000000", "diagnostics=rescue"});
    // The flash components as big as their partitions take, less room for
    // their headers.
    uint32_t offset = 0;
    const size_t kernel_size = partition("kernel", &offset).size - 0x10000;
    const size_t rfs_size = partition("rfs", &offset).size - 0x10000;
    const std::vector<uint8_t> image = build_image(
        dir, {{"kernel", test_pattern(kernel_size, 2)},
              {"rfs", test_pattern(rfs_size, 3)},
              {"0x07513944", test_pattern(kPassedOver, 4), "hdr=1"},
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

    set_environment({"bootcmd=bootm 0xe8000000"});
    boot(whole_ram_tmp);
    console = finish(300000);
    expect_in_order(console, {"Booting image '2'", "Application OS from a big image",
                              "appos: log File firmware.img installed from 10.0.2.2", "appos: memory MemTotal:",
                              "appos: md5 " + md5_of(components[3], work_ + "/digest") + "  /user/images/image2",
                              "appos: done"});
    EXPECT_EQ(at(console, "Out of memory"), std::string::npos) << console;
    printf("guest %s\n", line_after(console, "appos: memory ").c_str());
}

}  // namespace
