// Platform layer for the simulated board. A board is a directory, the board
// root, given by BOOTMGR_SIM_ROOT; see sim/board_layout.h for its layout.
//
// - Every absolute path the boot manager opens, tests, lists or executes is
//   mapped under the board root, and so is every absolute path inside the
//   shell commands it runs (except /dev/null).
// - Shell commands run the board's own /bin/sh (see sim/board_layout.h) with
//   PATH limited to the board's bin directories, never the host's.
// - Flash partitions are files behaving as NOR flash: erase sets whole
//   aligned blocks to 0xFF, a write can only clear bits, an access past the
//   end fails. sim/board.conf can make the Nth read, erase or write of a
//   partition fail or come up short.
// - I2C bus 0 carries a 24Cxx EEPROM at 0x50 (channel 0) and an RTC at 0x68
//   (channel 2); a device answers only while the CPLD channel register 0x0A
//   selects its channel. dev/mem is the CPLD's 256-byte register window.
// - Sleeps and console time-outs are scaled by BOOTMGR_SIM_TIME_SCALE.
#include "board/platform.h"

#include <climits>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/board_root.h"
#include "sim/sim_files.h"

extern char** environ;

namespace {

constexpr uint64_t kCpldPhysBase = 0xFFB00000u;
constexpr size_t kCpldWindow = 0x100;
constexpr size_t kEepromSize = 8192;  // 24C64
constexpr uint8_t kEepromAddr = 0x50;
constexpr uint8_t kRtcAddr = 0x68;

enum class Fault { none, fail, short_transfer };

struct FaultRule {
    unsigned nth = 0;  // 1-based operation count that misbehaves; 0 = never
    Fault kind = Fault::none;
};

struct MtdDevice {
    std::string name;  // "mtd-kernel"
    uint32_t erase_size = 0x10000;
    unsigned reads = 0, erases = 0, writes = 0;
    FaultRule read_fault, erase_fault, write_fault;
};

struct I2cHandle {
    int address = -1;  // 7-bit address selected with I2C_SLAVE
};

struct SimState {
    std::string root;
    double time_scale = 1.0;
    std::map<std::string, std::string> config;
    std::map<int, MtdDevice> mtd;   // by descriptor
    std::map<int, I2cHandle> i2c;   // by descriptor
    uint16_t eeprom_pointer = 0;
    uint8_t rtc_pointer = 0;
};

SimState sim;

std::string board_path(const char* switch_path) {
    if (switch_path == nullptr || switch_path[0] != '/') {
        return switch_path == nullptr ? std::string() : std::string(switch_path);
    }
    return sim.root + switch_path;
}

std::string sim_file(const char* name) { return sim.root + "/sim/" + name; }

void load_config() {
    sim.config.clear();
    FILE* f = fopen(sim_file("board.conf").c_str(), "r");
    if (f == nullptr) {
        return;
    }
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        char* eq = strchr(line, '=');
        if (line[0] == '#' || eq == nullptr) {
            continue;
        }
        *eq = '\0';
        sim.config[line] = eq + 1;  // later lines override earlier ones
    }
    fclose(f);
}

const std::string* config_get(const std::string& key) {
    auto it = sim.config.find(key);
    return it == sim.config.end() ? nullptr : &it->second;
}

// "N:fail" or "N:short".
FaultRule parse_fault(const std::string* text) {
    FaultRule rule;
    if (text == nullptr) {
        return rule;
    }
    unsigned n = 0;
    char kind[16] = {0};
    if (sscanf(text->c_str(), "%u:%15s", &n, kind) == 2 && n > 0) {
        rule.nth = n;
        rule.kind = strcmp(kind, "short") == 0 ? Fault::short_transfer : Fault::fail;
    }
    return rule;
}

Fault take_fault(const FaultRule& rule, unsigned count) {
    return (rule.nth != 0 && rule.nth == count) ? rule.kind : Fault::none;
}

void append_line(const std::string& path, const std::string& line) {
    FILE* f = fopen(path.c_str(), "a");
    if (f != nullptr) {
        fputs(line.c_str(), f);
        fputc('\n', f);
        fclose(f);
    }
}

// The CPLD channel register as the board sees it now (the mapping is
// shared, so the file always holds what the boot manager last wrote).
int cpld_channel() {
    int fd = open((sim.root + "/dev/mem").c_str(), O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    uint8_t value = 0;
    ssize_t n = pread(fd, &value, 1, 0x0A);
    close(fd);
    return n == 1 ? value : -1;
}

bool device_present(int address) {
    int channel = cpld_channel();
    if (address == kEepromAddr) {
        return channel == 0;
    }
    if (address == kRtcAddr) {
        return channel == 2;
    }
    return false;
}

std::string hex_bytes(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, " %02x", p[i]);
        s += b;
    }
    return s;
}

void log_i2c(int address, const char* what, const std::string& detail) {
    char head[64];
    snprintf(head, sizeof head, "ch=%d addr=0x%02x %s", cpld_channel(), address, what);
    append_line(sim_file("i2c.log"), head + detail);
}

uint8_t to_bcd(int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

void rtc_registers(uint8_t regs[8]) {
    memset(regs, 0, 8);
    FILE* f = fopen(sim_file("rtc.bin").c_str(), "rb");
    if (f != nullptr) {
        size_t got = fread(regs, 1, 8, f);
        (void)got;
        fclose(f);
        return;
    }
    time_t now = time(nullptr);
    struct tm t {};
    gmtime_r(&now, &t);
    regs[0] = to_bcd(t.tm_sec);
    regs[1] = to_bcd(t.tm_min);
    regs[2] = to_bcd(t.tm_hour);
    regs[3] = to_bcd(t.tm_wday + 1);
    regs[4] = to_bcd(t.tm_mday);
    regs[5] = to_bcd(t.tm_mon + 1);
    regs[6] = to_bcd(t.tm_year % 100);
}

// Maps every absolute path in a shell command under the board root. A path
// starts with '/' at the start of a word: after the start, blank, quote,
// '=', ':', '(', ';', '&', '|', '<' or '>'.
std::string map_command(const char* command) {
    std::string out;
    const char* p = command;
    char prev = ' ';
    while (*p != '\0') {
        if (*p == '/' && strchr(" \t\n\"'=:(;&|<>", prev) != nullptr) {
            if (strncmp(p, "/dev/null", 9) == 0 && (p[9] == '\0' || strchr(" \t\n;&|)\"'", p[9]) != nullptr)) {
                out += "/dev/null";
                p += 9;
                prev = 'l';
                continue;
            }
            out += sim.root;
        }
        out += *p;
        prev = *p++;
    }
    return out;
}

}  // namespace

void platform_init() {
    const char* root = getenv("BOOTMGR_SIM_ROOT");
    if (root == nullptr || root[0] != '/') {
        fprintf(stderr, "bootmgr (simulated board): BOOTMGR_SIM_ROOT must name the board root (an absolute path)\n");
        exit(2);
    }
    // Everything the boot manager runs resolves under this directory, so it
    // must be a laid-out board, never the host's root (where "reboot" would
    // be the host's) nor a path that could split the shell commands.
    char resolved[PATH_MAX];
    if (realpath(root, resolved) == nullptr || strcmp(resolved, "/") == 0 || !board_root_chars_safe(resolved) ||
        strlen(resolved) > BOARD_ROOT_MAX_LENGTH || !board_looks_like_board(resolved)) {
        fprintf(stderr,
                "bootmgr (simulated board): %s is not a simulated board (lay one out with simboard create; "
                "letters, digits and / . _ - + , @ only)\n",
                root);
        exit(2);
    }
    sim.root = root;
    while (sim.root.size() > 1 && sim.root.back() == '/') {
        sim.root.pop_back();
    }
    sim.time_scale = 1.0;
    if (const char* scale = getenv("BOOTMGR_SIM_TIME_SCALE")) {
        double v = strtod(scale, nullptr);
        if (v > 0 && std::isfinite(v)) {
            sim.time_scale = v;
        }
    }
    sim.mtd.clear();
    sim.i2c.clear();
    sim.eeprom_pointer = 0;
    sim.rtc_pointer = 0;
    load_config();
    sim_files_init(sim.root);
    // Programs started by the boot manager (shell commands, the launcher,
    // the Application OS) find only the board's own programs.
    std::string path = sim.root + "/bin:" + sim.root + "/sbin:" + sim.root + "/usr/bin:" + sim.root + "/usr/sbin";
    setenv("PATH", path.c_str(), 1);
}

int platform_open(const char* path, int flags, mode_t mode) { return open(board_path(path).c_str(), flags, mode); }
FILE* platform_fopen(const char* path, const char* mode) { return fopen(board_path(path).c_str(), mode); }
int platform_stat(const char* path, struct stat* st) { return stat(board_path(path).c_str(), st); }
int platform_lstat(const char* path, struct stat* st) { return lstat(board_path(path).c_str(), st); }
DIR* platform_opendir(const char* path) { return opendir(board_path(path).c_str()); }
int platform_unlink(const char* path) { return unlink(board_path(path).c_str()); }

int platform_system(const char* command) {
    if (command == nullptr) {
        return 1;
    }
    fflush(nullptr);  // the console text so far comes before the command's
    std::string shell = sim.root + "/bin/sh";
    std::string mapped = map_command(command);
    // As system(3): SIGINT and SIGQUIT are ignored and SIGCHLD blocked in the
    // caller while the command runs.
    struct sigaction ignore {}, old_int {}, old_quit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old_mask);

    int status = -1;
    pid_t pid = fork();
    if (pid == 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        execl(shell.c_str(), "sh", "-c", mapped.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return status;
}

int platform_exec(const char* program) {
    std::string mapped = board_path(program);
    fflush(nullptr);  // exec discards what stdio still buffers
    return execl(mapped.c_str(), program, static_cast<char*>(nullptr));
}

void platform_sleep_us(unsigned long microseconds) {
    double scaled = static_cast<double>(microseconds) * sim.time_scale;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(scaled / 1e6);
    ts.tv_nsec = static_cast<long>(std::fmod(scaled, 1e6) * 1000.0);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int platform_scale_ms(int milliseconds) {
    if (milliseconds <= 0) {
        return milliseconds;
    }
    double scaled = milliseconds * sim.time_scale;
    return scaled < 1.0 ? 1 : static_cast<int>(scaled);
}

int platform_mtd_open(const char* path, int flags) {
    int fd = open(board_path(path).c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return fd;
    }
    MtdDevice dev;
    const char* slash = strrchr(path, '/');
    dev.name = slash != nullptr ? slash + 1 : path;
    if (const std::string* v = config_get("erasesize." + dev.name)) {
        dev.erase_size = static_cast<uint32_t>(strtoul(v->c_str(), nullptr, 0));
    } else if (const std::string* all = config_get("erasesize")) {
        dev.erase_size = static_cast<uint32_t>(strtoul(all->c_str(), nullptr, 0));
    }
    dev.read_fault = parse_fault(config_get("fault." + dev.name + ".read"));
    dev.erase_fault = parse_fault(config_get("fault." + dev.name + ".erase"));
    dev.write_fault = parse_fault(config_get("fault." + dev.name + ".write"));
    sim.mtd[fd] = dev;
    return fd;
}

int platform_mtd_info(int fd, uint32_t* size, uint32_t* erase_size) {
    auto it = sim.mtd.find(fd);
    struct stat st {};
    if (it == sim.mtd.end() || fstat(fd, &st) != 0) {
        errno = ENOTTY;
        return -1;
    }
    *size = static_cast<uint32_t>(st.st_size);
    *erase_size = it->second.erase_size;
    return 0;
}

int platform_mtd_erase(int fd, uint32_t start, uint32_t length) {
    auto it = sim.mtd.find(fd);
    struct stat st {};
    if (it == sim.mtd.end() || fstat(fd, &st) != 0) {
        errno = ENOTTY;
        return -1;
    }
    MtdDevice& dev = it->second;
    dev.erases++;
    // As the MTD layer: the range must be whole erase blocks inside the part.
    uint64_t end = uint64_t{start} + length;
    if (dev.erase_size == 0 || start % dev.erase_size != 0 || length % dev.erase_size != 0 ||
        end > static_cast<uint64_t>(st.st_size)) {
        errno = EINVAL;
        return -1;
    }
    if (take_fault(dev.erase_fault, dev.erases) != Fault::none) {
        errno = EIO;
        return -1;
    }
    std::string ones(dev.erase_size, '\xFF');
    for (uint64_t b = start; b < end; b += dev.erase_size) {
        if (pwrite(fd, ones.data(), ones.size(), static_cast<off_t>(b)) != static_cast<ssize_t>(ones.size())) {
            errno = EIO;
            return -1;
        }
    }
    return 0;
}

// The simulated device behind a descriptor and the size of its file, or
// nullptr (errno EBADF) when the descriptor is no open partition.
static MtdDevice* mtd_device(int fd, struct stat* st) {
    auto it = sim.mtd.find(fd);
    if (it == sim.mtd.end() || fstat(fd, st) != 0) {
        errno = EBADF;
        return nullptr;
    }
    return &it->second;
}

ssize_t platform_mtd_pread(int fd, void* buf, size_t length, off_t offset) {
    struct stat st {};
    MtdDevice* found = mtd_device(fd, &st);
    if (found == nullptr) {
        return -1;
    }
    MtdDevice& dev = *found;
    dev.reads++;
    if (offset < 0 || offset > st.st_size) {
        errno = EINVAL;
        return -1;
    }
    Fault fault = take_fault(dev.read_fault, dev.reads);
    if (fault == Fault::fail) {
        errno = EIO;
        return -1;
    }
    if (fault == Fault::short_transfer && length > 1) {
        length /= 2;
    }
    return pread(fd, buf, length, offset);
}

ssize_t platform_mtd_pwrite(int fd, const void* buf, size_t length, off_t offset) {
    struct stat st {};
    MtdDevice* found = mtd_device(fd, &st);
    if (found == nullptr) {
        return -1;
    }
    MtdDevice& dev = *found;
    dev.writes++;
    // Flash cannot grow: a write past the end fails as on the device.
    if (offset < 0 || static_cast<uint64_t>(offset) + length > static_cast<uint64_t>(st.st_size)) {
        errno = ENOSPC;
        return -1;
    }
    Fault fault = take_fault(dev.write_fault, dev.writes);
    if (fault == Fault::fail) {
        errno = EIO;
        return -1;
    }
    if (fault == Fault::short_transfer && length > 1) {
        length /= 2;
    }
    // NOR: programming can only clear bits.
    std::string cell(length, '\0');
    if (pread(fd, cell.data(), length, offset) != static_cast<ssize_t>(length)) {
        errno = EIO;
        return -1;
    }
    const auto* src = static_cast<const uint8_t*>(buf);
    for (size_t i = 0; i < length; i++) {
        cell[i] = static_cast<char>(static_cast<uint8_t>(cell[i]) & src[i]);
    }
    return pwrite(fd, cell.data(), length, offset);
}

int platform_i2c_open(const char* path) {
    int fd = open(board_path(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        sim.i2c[fd] = I2cHandle{};
    }
    return fd;
}

int platform_i2c_set_slave(int fd, int address7) {
    auto it = sim.i2c.find(fd);
    if (it == sim.i2c.end()) {
        errno = fd < 0 ? EBADF : ENOTTY;
        return -1;
    }
    if (address7 < 0 || address7 > 0x7F) {
        errno = EINVAL;
        return -1;
    }
    it->second.address = address7;
    return 0;
}

ssize_t platform_i2c_write(int fd, const void* buf, size_t length) {
    auto it = sim.i2c.find(fd);
    if (it == sim.i2c.end()) {
        errno = EBADF;
        return -1;
    }
    int address = it->second.address;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    if (!device_present(address)) {
        log_i2c(address, "write nack", hex_bytes(bytes, length));
        errno = ENXIO;
        return -1;
    }
    log_i2c(address, "write", hex_bytes(bytes, length));
    if (address == kEepromAddr) {
        // 24Cxx: two address bytes set the pointer; more bytes store data.
        if (length < 2) {
            errno = EIO;
            return -1;
        }
        sim.eeprom_pointer = static_cast<uint16_t>(((bytes[0] << 8) | bytes[1]) % kEepromSize);
        if (length > 2) {
            int efd = open(sim_file("eeprom.bin").c_str(), O_RDWR);
            if (efd < 0) {
                errno = EIO;
                return -1;
            }
            for (size_t i = 2; i < length; i++) {
                ssize_t w = pwrite(efd, &bytes[i], 1, sim.eeprom_pointer);
                (void)w;
                sim.eeprom_pointer = static_cast<uint16_t>((sim.eeprom_pointer + 1) % kEepromSize);
            }
            close(efd);
        }
        return static_cast<ssize_t>(length);
    }
    // RTC: the first byte sets the register pointer; the clock is read-only
    // for the boot manager, so further bytes are accepted and dropped.
    if (length >= 1) {
        sim.rtc_pointer = bytes[0];
    }
    return static_cast<ssize_t>(length);
}

ssize_t platform_i2c_read(int fd, void* buf, size_t length) {
    auto it = sim.i2c.find(fd);
    if (it == sim.i2c.end()) {
        errno = EBADF;
        return -1;
    }
    int address = it->second.address;
    char count[32];
    snprintf(count, sizeof count, " %zu", length);
    if (!device_present(address)) {
        log_i2c(address, "read nack", count);
        errno = ENXIO;
        return -1;
    }
    // A short-read fault: "i2c.short_read=N" answers with N bytes at most.
    if (const std::string* s = config_get("i2c.short_read")) {
        size_t limit = strtoul(s->c_str(), nullptr, 0);
        if (limit < length) {
            length = limit;
        }
    }
    log_i2c(address, "read", count);
    auto* out = static_cast<uint8_t*>(buf);
    if (address == kEepromAddr) {
        int efd = open(sim_file("eeprom.bin").c_str(), O_RDONLY);
        if (efd < 0) {
            errno = EIO;
            return -1;
        }
        for (size_t i = 0; i < length; i++) {
            out[i] = 0xFF;
            ssize_t r = pread(efd, &out[i], 1, sim.eeprom_pointer);
            (void)r;
            sim.eeprom_pointer = static_cast<uint16_t>((sim.eeprom_pointer + 1) % kEepromSize);
        }
        close(efd);
        return static_cast<ssize_t>(length);
    }
    uint8_t regs[8];
    rtc_registers(regs);
    for (size_t i = 0; i < length; i++) {
        out[i] = regs[sim.rtc_pointer & 7];
        sim.rtc_pointer = static_cast<uint8_t>((sim.rtc_pointer + 1) & 7);
    }
    return static_cast<ssize_t>(length);
}

int platform_i2c_close(int fd) {
    sim.i2c.erase(fd);
    return close(fd);
}

int platform_mem_open() { return open((sim.root + "/dev/mem").c_str(), O_RDWR | O_SYNC | O_CLOEXEC); }

volatile uint8_t* platform_mem_map(int fd, size_t length, uint64_t physical) {
    // dev/mem of the board holds only the CPLD window.
    if (physical < kCpldPhysBase || physical - kCpldPhysBase + length > kCpldWindow) {
        errno = EINVAL;
        return nullptr;
    }
    // Mapping past the end of a short window file would fault on access.
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < physical - kCpldPhysBase + length) {
        errno = ENXIO;
        return nullptr;
    }
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                      static_cast<off_t>(physical - kCpldPhysBase));
    if (base == MAP_FAILED) {
        return nullptr;
    }
    return static_cast<volatile uint8_t*>(base);
}

void platform_mem_unmap(volatile uint8_t* base, size_t length) { munmap(const_cast<uint8_t*>(base), length); }

int platform_close(int fd) {
    sim.mtd.erase(fd);
    sim.i2c.erase(fd);
    return close(fd);
}
