// Lays out and changes simulated boards. See board_layout.h for the layout.
#include "sim/board_layout.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Host programs the board links to.
constexpr const char* kHostBusybox = "/bin/busybox";
constexpr const char* kHostShell = "/bin/bash";

// "#!" lines are cut at 127 bytes by older kernels; keep the board's
// "#!ROOT/bin/sh" well inside that.

struct PartitionLayout {
    const char* name;
    uint32_t size;
};

constexpr PartitionLayout kPartitions[] = {
    {"mtd-uboot", 512 * 1024},      {"mtd-ubootenv", 128 * 1024}, {"mtd-devicetree", 256 * 1024},
    {"mtd-kernel", 5 * 1024 * 1024}, {"mtd-rfs", 0xAC0000},       {"mtd-rescue", 15 * 1024 * 1024},
};

constexpr const char* kDirectories[] = {"bin", "sbin", "usr", "usr/bin", "usr/sbin", "dev", "tmp",
                                        "user", "user/images", "mnt", "mnt/usb", "sim"};

// Busybox applets the boot manager and its scripts run.
constexpr const char* kApplets[] = {"tar", "gunzip", "gzip", "rm", "mkdir", "mv", "cp", "touch", "chmod",
                                    "cat", "echo", "ls", "md5sum", "sed", "sleep", "tftp"};

// Programs that would touch the host; they only log their command line.
constexpr const char* kStandIns[] = {"reboot", "date", "mount", "umount", "flash_eraseall",
                                     "ifconfig", "route", "dhclient", "gdbserver"};

constexpr size_t kCpldWindowSize = 256;
constexpr uint16_t kEepromSerial = 0x09C;
constexpr uint16_t kEepromBootImage = 0x100;
constexpr uint16_t kEepromUsbMarker = 0x13B;
constexpr uint32_t kDefaultEnvPartitionSize = 128 * 1024;

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool directory_is_empty(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) {
        return false;
    }
    bool empty = true;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(d);
    return empty;
}

// mkdir -p; symlinked components are not created by us, only followed.
bool make_dirs(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        partial = path.substr(0, next);
        if (!partial.empty() && !is_directory(partial)) {
            if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
        pos = next + 1;
    }
    return is_directory(path);
}

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Writes a whole file, replacing what was there. A symlink in its place is
// removed, never followed: the board links to host programs, and writing
// through such a link would overwrite the host's file.
bool write_host_file(const std::string& path, const uint8_t* data, size_t length, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == ELOOP) {
        if (unlink(path.c_str()) != 0) {
            return false;
        }
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    ok = fchmod(fd, mode) == 0 && ok;
    return close(fd) == 0 && ok;
}

bool write_host_file(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode = 0644) {
    return write_host_file(path, bytes.data(), bytes.size(), mode);
}

bool write_host_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
    return write_host_file(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), mode);
}


// Overwrites bytes of an existing file in place (size unchanged).
bool patch_host_file(const std::string& path, size_t offset, const uint8_t* data, size_t length) {
    int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t n = length == 0 ? 0 : pwrite(fd, data, length, static_cast<off_t>(offset));
    bool ok = n == static_cast<ssize_t>(length);
    return close(fd) == 0 && ok;
}

bool replace_symlink(const std::string& target, const std::string& link) {
    if (exists_no_follow(link) && unlink(link.c_str()) != 0) {
        return false;
    }
    return symlink(target.c_str(), link.c_str()) == 0;
}

// A switch path inside the board: absolute, no ".." component.
bool switch_path_ok(const std::string& switch_path) {
    if (switch_path.size() < 2 || switch_path[0] != '/') {
        return false;
    }
    size_t pos = 0;
    while (pos < switch_path.size()) {
        size_t next = switch_path.find('/', pos);
        if (next == std::string::npos) {
            next = switch_path.size();
        }
        if (switch_path.compare(pos, next - pos, "..") == 0 && next - pos == 2) {
            return false;
        }
        pos = next + 1;
    }
    return switch_path.find('\0') == std::string::npos;
}

std::string trim_root(const std::string& root) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') {
        r.pop_back();
    }
    return r;
}

// Writers accept only an existing board, never "/" or a relative path.
bool writable_board(const std::string& root) {
    std::string r = trim_root(root);
    return r.size() > 1 && r[0] == '/' && board_looks_like_board(r);
}

// zlib's CRC-32 (reflected 0xEDB88320, complemented), as U-Boot stores with
// its environment.
uint32_t env_crc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return ~crc;
}

// Text of a stand-in: logs "NAME ARGS" with the board root taken out of the
// arguments (both as the boot manager named it and canonical), then `tail`.
std::string standin_script(const std::string& root, const std::string& name, const std::string& tail) {
    std::string s;
    s += "#!" + root + "/bin/sh\n";
    s += "# Simulated-board stand-in for " + name + ": records its command line.\n";
    s += "board=" + root + "\n";
    s += "line=" + name + "\n";
    s += "[ $# -gt 0 ] && line=\"" + name + " $*\"\n";
    s += "given=${BOOTMGR_SIM_ROOT%/}\n";
    s += "[ -n \"$given\" ] && line=${line//\"$given\"/}\n";
    s += "line=${line//\"$board\"/}\n";
    s += "printf '%s\\n' \"$line\" >> \"$board/sim/commands.log\"\n";
    s += tail + "\n";
    return s;
}

bool set_error(std::string* error, const std::string& message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

std::vector<uint8_t> eeprom_image(const BoardOptions& options) {
    std::vector<uint8_t> e(BOARD_EEPROM_SIZE, 0xFF);
    for (size_t i = 0; i < options.serial.size(); i++) {
        e[kEepromSerial + i] = options.serial[i];
    }
    e[kEepromBootImage] = options.boot_image;
    e[kEepromUsbMarker] = options.usb_marker;
    return e;
}

bool write_erased_partition(const std::string& path, uint32_t size) {
    std::vector<uint8_t> ff(size, 0xFF);
    return write_host_file(path, ff);
}

}  // namespace

std::vector<uint8_t> read_host_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    fclose(f);
    return bytes;
}


bool board_resolve_root(const std::string& given, bool for_create, std::string* resolved, std::string* error) {
    if (given.empty()) {
        return set_error(error, "board root is empty");
    }
    // The board may not exist yet: resolve the nearest existing ancestor
    // and append the rest.
    std::string path = given;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            return set_error(error, "cannot resolve board root " + given);
        }
        path = std::string(cwd) + "/" + path;
    }
    path = trim_root(path);
    std::string tail;
    std::string head = path;
    char buf[PATH_MAX];
    while (realpath(head.c_str(), buf) == nullptr) {
        if (errno != ENOENT || head == "/" || !for_create) {
            return set_error(error, "board root " + given + " does not exist or cannot be resolved");
        }
        size_t slash = head.rfind('/');
        std::string part = head.substr(slash + 1);
        if (part == "." || part == "..") {
            return set_error(error, "board root " + given + " has a missing directory before '..'");
        }
        tail = "/" + part + tail;
        head = slash == 0 ? std::string("/") : head.substr(0, slash);
    }
    std::string canonical = std::string(buf) == "/" ? tail : std::string(buf) + tail;
    if (canonical.empty() || canonical == "/" || canonical[0] != '/') {
        return set_error(error, "refusing the host's root directory as a board root");
    }
    if (!board_root_chars_safe(canonical)) {
        return set_error(error, "board root " + canonical +
                                    " may hold only letters, digits and / . _ - + , @ (it is used in shell commands)");
    }
    if (canonical.size() > BOARD_ROOT_MAX_LENGTH) {
        return set_error(error, "board root " + canonical + " is longer than " + std::to_string(BOARD_ROOT_MAX_LENGTH) +
                                    " characters (it must fit in a #! line)");
    }
    if (exists_no_follow(canonical)) {
        if (!is_directory(canonical)) {
            return set_error(error, "board root " + canonical + " is not a directory");
        }
        if (!board_looks_like_board(canonical) && !(for_create && directory_is_empty(canonical))) {
            return set_error(error, for_create ? "refusing to lay out a board in " + canonical +
                                                     ": it is not empty and holds no board"
                                               : canonical + " holds no simulated board");
        }
    } else if (!for_create) {
        return set_error(error, canonical + " holds no simulated board");
    }
    if (resolved != nullptr) {
        *resolved = canonical;
    }
    return true;
}

bool board_create(const std::string& root_given, const BoardOptions& options, std::string* error) {
    std::string root;
    if (!board_resolve_root(root_given, true, &root, error)) {
        return false;
    }
    if (options.erase_size == 0) {
        return set_error(error, "erase size must not be 0");
    }
    if (access(kHostBusybox, X_OK) != 0) {
        return set_error(error, std::string(kHostBusybox) + " is missing: install the busybox-static package");
    }
    if (access(kHostShell, X_OK) != 0) {
        return set_error(error, std::string(kHostShell) + " is missing: the board's sh is the host's bash");
    }
    if (!make_dirs(root)) {
        return set_error(error, "cannot create " + root + ": " + strerror(errno));
    }
    for (const char* dir : kDirectories) {
        std::string p = root + "/" + dir;
        if (!make_dirs(p)) {
            return set_error(error, "cannot create " + p + ": " + strerror(errno));
        }
    }
    auto fail = [&](const std::string& what) { return set_error(error, "cannot write " + what + ": " + strerror(errno)); };

    // The board marker first, so that a half-made board can be made again.
    char conf[64];
    snprintf(conf, sizeof conf, "erasesize=0x%x\n", options.erase_size);
    if (!write_host_text(root + "/sim/board.conf", conf)) {
        return fail(root + "/sim/board.conf");
    }
    std::vector<uint8_t> window(kCpldWindowSize, 0x00);
    if (!write_host_file(root + "/dev/mem", window)) {
        return fail(root + "/dev/mem");
    }
    if (!write_host_text(root + "/dev/i2c-0", "")) {
        return fail(root + "/dev/i2c-0");
    }
    // The crypto toolkit seeds itself from the kernel's random source.
    if (!replace_symlink("/dev/urandom", root + "/dev/urandom")) {
        return fail(root + "/dev/urandom");
    }
    for (const PartitionLayout& part : kPartitions) {
        if (!write_erased_partition(root + "/dev/" + part.name, part.size)) {
            return fail(root + "/dev/" + part.name);
        }
    }
    if (!write_host_file(root + "/sim/eeprom.bin", eeprom_image(options))) {
        return fail(root + "/sim/eeprom.bin");
    }
    std::string rtc = root + "/sim/rtc.bin";
    if (options.rtc_from_host) {
        if (exists_no_follow(rtc) && unlink(rtc.c_str()) != 0) {
            return fail(rtc);
        }
    } else if (!write_host_file(rtc, std::vector<uint8_t>(options.rtc.begin(), options.rtc.end()))) {
        return fail(rtc);
    }
    if (!write_host_text(root + "/sim/commands.log", "") || !write_host_text(root + "/sim/i2c.log", "")) {
        return fail(root + "/sim logs");
    }
    if (!board_set_env(root, options.env)) {
        return set_error(error, "cannot write the boot environment (entries must be NAME=VALUE and fit in " +
                                    std::to_string(BOARD_ENV_AREA_SIZE) + " bytes)");
    }

    // Programs.
    if (!replace_symlink(kHostBusybox, root + "/bin/busybox") || !replace_symlink(kHostShell, root + "/bin/sh")) {
        return fail(root + "/bin links");
    }
    for (const char* applet : kApplets) {
        if (!replace_symlink("busybox", root + "/bin/" + applet)) {
            return fail(root + "/bin/" + applet);
        }
    }
    for (const char* name : kStandIns) {
        if (!write_host_text(root + "/bin/" + name, standin_script(root, name, "exit 0"), 0755)) {
            return fail(root + "/bin/" + name);
        }
    }
    std::string launcher =
        standin_script(root, "backtrace", "exec " + root + "/bin/sh " + root + "/tmp/home/bin/mp.elf.strip \"$@\"");
    if (!write_host_text(root + "/bin/backtrace", launcher, 0755)) {
        return fail(root + "/bin/backtrace");
    }
    return true;
}

bool board_set_env(const std::string& root, const std::vector<std::string>& vars) {
    std::vector<uint8_t> bytes;
    for (const std::string& v : vars) {
        size_t eq = v.find('=');
        if (eq == std::string::npos || eq == 0 || v.find('\0') != std::string::npos) {
            return false;
        }
        bytes.insert(bytes.end(), v.begin(), v.end());
        bytes.push_back(0);
    }
    bytes.push_back(0);
    if (bytes.size() > BOARD_ENV_AREA_SIZE - 4) {
        return false;
    }
    return board_set_env_raw(root, bytes);
}

bool board_set_env_raw(const std::string& root_given, const std::vector<uint8_t>& bytes_after_crc) {
    if (!writable_board(root_given)) {
        return false;
    }
    std::string path = trim_root(root_given) + "/dev/mtd-ubootenv";
    struct stat st {};
    size_t size = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size)
                                                                       : kDefaultEnvPartitionSize;
    if (size < BOARD_ENV_AREA_SIZE || bytes_after_crc.size() > size - 4) {
        return false;
    }
    std::vector<uint8_t> part(size, 0xFF);
    std::fill(part.begin() + 4, part.begin() + BOARD_ENV_AREA_SIZE, 0x00);
    std::copy(bytes_after_crc.begin(), bytes_after_crc.end(), part.begin() + 4);
    uint32_t crc = env_crc32(part.data() + 4, BOARD_ENV_AREA_SIZE - 4);
    part[0] = static_cast<uint8_t>(crc >> 24);
    part[1] = static_cast<uint8_t>(crc >> 16);
    part[2] = static_cast<uint8_t>(crc >> 8);
    part[3] = static_cast<uint8_t>(crc);
    return write_host_file(path, part);
}

std::vector<std::string> board_get_env(const std::string& root) {
    std::vector<std::string> vars;
    std::vector<uint8_t> part = read_host_file(trim_root(root) + "/dev/mtd-ubootenv");
    size_t end = std::min(part.size(), BOARD_ENV_AREA_SIZE);
    size_t pos = 4;
    while (pos < end && part[pos] != 0) {
        size_t stop = pos;
        while (stop < end && part[stop] != 0) {
            stop++;
        }
        vars.emplace_back(part.begin() + static_cast<long>(pos), part.begin() + static_cast<long>(stop));
        pos = stop + 1;
    }
    return vars;
}

bool board_eeprom_write(const std::string& root, uint16_t offset, const std::vector<uint8_t>& bytes) {
    if (!writable_board(root) || size_t{offset} + bytes.size() > BOARD_EEPROM_SIZE) {
        return false;
    }
    return patch_host_file(trim_root(root) + "/sim/eeprom.bin", offset, bytes.data(), bytes.size());
}

std::vector<uint8_t> board_eeprom_read(const std::string& root, uint16_t offset, size_t count) {
    std::vector<uint8_t> all = read_host_file(trim_root(root) + "/sim/eeprom.bin");
    if (offset >= all.size()) {
        return {};
    }
    size_t n = std::min(count, all.size() - offset);
    return std::vector<uint8_t>(all.begin() + offset, all.begin() + static_cast<long>(offset + n));
}

bool board_set_rtc(const std::string& root, const std::array<uint8_t, 7>& registers) {
    if (!writable_board(root)) {
        return false;
    }
    return write_host_file(trim_root(root) + "/sim/rtc.bin", std::vector<uint8_t>(registers.begin(), registers.end()));
}

bool board_set_slot(const std::string& root, int slot, const std::vector<uint8_t>& image) {
    if (slot != 1 && slot != 2) {
        return false;
    }
    std::string switch_path = "/user/images/image" + std::to_string(slot);
    if (image.empty()) {
        if (!writable_board(root)) {
            return false;
        }
        std::string path = trim_root(root) + switch_path;
        return unlink(path.c_str()) == 0 || errno == ENOENT;
    }
    return board_write_file(root, switch_path, image);
}

bool board_write_file(const std::string& root, const std::string& switch_path, const std::vector<uint8_t>& bytes) {
    if (!writable_board(root) || !switch_path_ok(switch_path)) {
        return false;
    }
    std::string path = trim_root(root) + switch_path;
    struct stat st {};
    if (switch_path.rfind("/dev/mtd-", 0) == 0 && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // A flash partition keeps its size.
        size_t size = static_cast<size_t>(st.st_size);
        if (bytes.size() > size) {
            return false;
        }
        std::vector<uint8_t> part(size, 0xFF);
        std::copy(bytes.begin(), bytes.end(), part.begin());
        return patch_host_file(path, 0, part.data(), part.size());
    }
    if (!make_dirs(parent_of(path))) {
        return false;
    }
    return write_host_file(path, bytes, 0644);
}

std::vector<uint8_t> board_read_file(const std::string& root, const std::string& switch_path) {
    if (!switch_path_ok(switch_path)) {
        return {};
    }
    return read_host_file(trim_root(root) + switch_path);
}

bool board_set_config(const std::string& root, const std::string& key, const std::string& value) {
    if (!writable_board(root) || key.empty() || key.find_first_of("=\n\r#") != std::string::npos ||
        value.find_first_of("\n\r") != std::string::npos) {
        return false;
    }
    FILE* f = fopen((trim_root(root) + "/sim/board.conf").c_str(), "a");
    if (f == nullptr) {
        return false;
    }
    bool ok = fprintf(f, "%s=%s\n", key.c_str(), value.c_str()) > 0;
    return fclose(f) == 0 && ok;
}

bool board_set_program(const std::string& root_given, const std::string& switch_path, const std::string& script_body) {
    if (!writable_board(root_given) || !switch_path_ok(switch_path) || !board_root_chars_safe(root_given)) {
        return false;
    }
    std::string root = trim_root(root_given);
    std::string path = root + switch_path;
    if (!make_dirs(parent_of(path))) {
        return false;
    }
    std::string text = "#!" + root + "/bin/sh\n" + script_body;
    if (text.back() != '\n') {
        text += '\n';
    }
    return write_host_text(path, text, 0755);
}

std::string board_command_log(const std::string& root) {
    std::vector<uint8_t> b = read_host_file(trim_root(root) + "/sim/commands.log");
    return std::string(b.begin(), b.end());
}

std::string board_i2c_log(const std::string& root) {
    std::vector<uint8_t> b = read_host_file(trim_root(root) + "/sim/i2c.log");
    return std::string(b.begin(), b.end());
}
