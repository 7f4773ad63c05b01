// The CPLD's register window of the simulated board: dev/mem holds the
// 256-byte window at physical SIM_CPLD_PHYS_BASE and nothing else, so only
// mappings inside it succeed. The mapping is shared: the file always holds
// what the boot manager last wrote, which is how the I2C bus sees the
// channel register. Every register write is appended to sim/cpld.log with
// the board's time, so that a test can follow the LED register (0x07) as
// an operator watches the LED: one line "t=SECONDS reg=0xRR write 0xVV".
#include "sim/emul_cpld.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board/platform.h"
#include "sim/board_facts.h"
#include "sim/sim_board.h"

namespace {

// The windows mapped now, by their address: which register each starts at.
struct CpldMapping {
    const volatile uint8_t* base;
    uint64_t first_register;
    size_t length;
};
std::vector<CpldMapping> mappings;

}  // namespace

void sim_cpld_reset() { mappings.clear(); }

int sim_cpld_i2c_channel() {
    int fd = sim_open("/dev/mem", O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    uint8_t value = 0;
    ssize_t n = pread(fd, &value, 1, SIM_CPLD_REG_I2C_CHANNEL);
    close(fd);
    return n == 1 ? value : -1;
}

int platform_mem_open() { return sim_open("/dev/mem", O_RDWR | O_SYNC); }

volatile uint8_t* platform_mem_map(int fd, size_t length, uint64_t physical) {
    if (physical < SIM_CPLD_PHYS_BASE || length > SIM_CPLD_WINDOW_SIZE ||
        physical - SIM_CPLD_PHYS_BASE > SIM_CPLD_WINDOW_SIZE - length) {
        errno = EINVAL;
        return nullptr;
    }
    // Mapping past the end of a short window file would fault on access.
    uint64_t offset = physical - SIM_CPLD_PHYS_BASE;
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < offset + length) {
        errno = ENXIO;
        return nullptr;
    }
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (base == MAP_FAILED) {
        return nullptr;
    }
    mappings.push_back({static_cast<volatile uint8_t*>(base), offset, length});
    return static_cast<volatile uint8_t*>(base);
}

void platform_mem_unmap(volatile uint8_t* base, size_t length) {
    std::erase_if(mappings, [base](const CpldMapping& m) { return m.base == base; });
    munmap(const_cast<uint8_t*>(base), length);
}

void platform_mem_write8(volatile uint8_t* base, size_t offset, uint8_t value) {
    base[offset] = value;
    uint64_t reg = offset;
    for (const CpldMapping& m : mappings) {
        if (m.base == base) {
            reg += m.first_register;
            break;
        }
    }
    char line[64];
    snprintf(line, sizeof line, "t=%" PRIu64 ".%03" PRIu64 " reg=0x%02" PRIx64 " write 0x%02x",
             sim_board.time_us / 1000000, sim_board.time_us / 1000 % 1000, reg, value);
    sim_log_line("/sim/cpld.log", line);
}
