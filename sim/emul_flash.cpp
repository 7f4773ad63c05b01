// MTD partitions of the simulated board: files under dev/ that behave as NOR
// flash. Erase sets whole aligned erase blocks to 0xFF, programming can only
// clear bits, nothing reaches past the end. sim/board.conf sets erase sizes
// ("erasesize", "erasesize.mtd-NAME") and can make the Nth read, erase or
// write of a partition fail or come up short ("fault.mtd-NAME.read=N:fail",
// "...=N:short": half the length is transferred), or stop the boot manager
// just before it ("...=N:stop": it stops itself with SIGSTOP and carries on
// untouched once continued, so a test can act at a known point of a long
// flash write, such as dropping the console line). Every erase and program
// that reaches the flash counts for the power-cut facility
// (sim/sim_powercut.h): a cut erase sets only the first part of its range to
// 0xFF (some of its blocks, or part of one), a cut program clears the bits of
// only its first bytes.
#include "sim/emul_flash.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board/platform.h"
#include "sim/board_facts.h"
#include "sim/sim_board.h"
#include "sim/sim_powercut.h"

namespace {

enum class Fault { none, fail, short_transfer, stop };

struct FaultRule {
    unsigned nth = 0;  // 1-based operation count that misbehaves; 0 = never
    Fault kind = Fault::none;
};

struct MtdDevice {
    std::string name;  // "mtd-kernel"
    uint32_t erase_size = SIM_DEFAULT_ERASE_SIZE;
    unsigned reads = 0, erases = 0, writes = 0;
    FaultRule read_fault, erase_fault, write_fault;
};

std::map<int, MtdDevice> devices;  // by descriptor

// "N:fail", "N:short" or "N:stop".
FaultRule parse_fault(const std::string* text) {
    FaultRule rule;
    if (text == nullptr) {
        return rule;
    }
    unsigned n = 0;
    char kind[16] = {0};
    if (sscanf(text->c_str(), "%u:%15s", &n, kind) == 2 && n > 0) {
        rule.nth = n;
        rule.kind = strcmp(kind, "short") == 0  ? Fault::short_transfer
                    : strcmp(kind, "stop") == 0 ? Fault::stop
                                                : Fault::fail;
    }
    return rule;
}

// The fault of the count-th operation; a stop happens here and the
// operation then goes on as any other.
Fault take_fault(const FaultRule& rule, unsigned count) {
    const Fault fault = (rule.nth != 0 && rule.nth == count) ? rule.kind : Fault::none;
    if (fault == Fault::stop) {
        raise(SIGSTOP);
        return Fault::none;
    }
    return fault;
}

// The device behind a descriptor and the size of its file, or nullptr with
// errno set when the descriptor is no open partition.
MtdDevice* device(int fd, struct stat* st, int error) {
    auto it = devices.find(fd);
    if (it == devices.end() || fstat(fd, st) != 0) {
        errno = error;
        return nullptr;
    }
    return &it->second;
}

}  // namespace

void sim_flash_reset() { devices.clear(); }
void sim_flash_forget(int fd) { devices.erase(fd); }

int platform_mtd_open(const char* path, int flags) {
    int fd = path != nullptr ? sim_open(path, flags) : -1;
    if (fd < 0) {
        return fd;
    }
    MtdDevice dev;
    const char* slash = strrchr(path, '/');
    dev.name = slash != nullptr ? slash + 1 : path;
    if (const std::string* v = sim_config("erasesize." + dev.name)) {
        dev.erase_size = static_cast<uint32_t>(strtoul(v->c_str(), nullptr, 0));
    } else if (const std::string* all = sim_config("erasesize")) {
        dev.erase_size = static_cast<uint32_t>(strtoul(all->c_str(), nullptr, 0));
    }
    dev.read_fault = parse_fault(sim_config("fault." + dev.name + ".read"));
    dev.erase_fault = parse_fault(sim_config("fault." + dev.name + ".erase"));
    dev.write_fault = parse_fault(sim_config("fault." + dev.name + ".write"));
    devices[fd] = dev;
    return fd;
}

int platform_mtd_info(int fd, uint32_t* size, uint32_t* erase_size) {
    struct stat st {};
    MtdDevice* dev = device(fd, &st, ENOTTY);
    if (dev == nullptr) {
        return -1;
    }
    *size = static_cast<uint32_t>(st.st_size);
    *erase_size = dev->erase_size;
    return 0;
}

int platform_mtd_erase(int fd, uint32_t start, uint32_t length) {
    struct stat st {};
    MtdDevice* dev = device(fd, &st, ENOTTY);
    if (dev == nullptr) {
        return -1;
    }
    dev->erases++;
    // As the MTD layer: the range must be whole erase blocks inside the part.
    uint64_t end = uint64_t{start} + length;
    if (dev->erase_size == 0 || start % dev->erase_size != 0 || length % dev->erase_size != 0 ||
        end > static_cast<uint64_t>(st.st_size)) {
        errno = EINVAL;
        return -1;
    }
    if (take_fault(dev->erase_fault, dev->erases) != Fault::none) {
        errno = EIO;
        return -1;
    }
    const SimWriteFate fate = sim_powercut_count(length);
    const uint64_t erased_end = start + uint64_t{fate.land};
    std::string ones(dev->erase_size, '\xFF');
    for (uint64_t b = start; b < erased_end; b += dev->erase_size) {
        const size_t n = erased_end - b < dev->erase_size ? static_cast<size_t>(erased_end - b) : dev->erase_size;
        if (pwrite(fd, ones.data(), n, static_cast<off_t>(b)) != static_cast<ssize_t>(n)) {
            errno = EIO;
            return -1;
        }
    }
    if (fate.cut) {
        char what[160];
        snprintf(what, sizeof what, "erase of %u bytes at 0x%x of /dev/%s, %zu erased", length, start,
                 dev->name.c_str(), fate.land);
        sim_powercut_now(what);
    }
    return 0;
}

ssize_t platform_mtd_pread(int fd, void* buf, size_t length, off_t offset) {
    struct stat st {};
    MtdDevice* dev = device(fd, &st, EBADF);
    if (dev == nullptr) {
        return -1;
    }
    dev->reads++;
    if (offset < 0 || offset > st.st_size) {
        errno = EINVAL;
        return -1;
    }
    Fault fault = take_fault(dev->read_fault, dev->reads);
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
    MtdDevice* dev = device(fd, &st, EBADF);
    if (dev == nullptr) {
        return -1;
    }
    dev->writes++;
    // Flash cannot grow: a write past the end fails as on the device.
    if (offset < 0 || static_cast<uint64_t>(offset) + length > static_cast<uint64_t>(st.st_size)) {
        errno = ENOSPC;
        return -1;
    }
    Fault fault = take_fault(dev->write_fault, dev->writes);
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
    const SimWriteFate fate = sim_powercut_count(length);
    const auto* src = static_cast<const uint8_t*>(buf);
    for (size_t i = 0; i < fate.land; i++) {
        cell[i] = static_cast<char>(static_cast<uint8_t>(cell[i]) & src[i]);
    }
    if (fate.cut) {
        ssize_t landed = pwrite(fd, cell.data(), fate.land, offset);
        (void)landed;
        char what[160];
        snprintf(what, sizeof what, "program of %zu bytes at 0x%llx of /dev/%s, %zu landed", length,
                 static_cast<unsigned long long>(offset), dev->name.c_str(), fate.land);
        sim_powercut_now(what);
    }
    return pwrite(fd, cell.data(), length, offset);
}
