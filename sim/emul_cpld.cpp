// The CPLD's register window of the simulated board: dev/mem holds the
// 256-byte window at physical SIM_CPLD_PHYS_BASE and nothing else, so only
// mappings inside it succeed. The mapping is shared: the file always holds
// what the boot manager last wrote, which is how the I2C bus sees the
// channel register.
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/platform.h"
#include "sim/board_facts.h"
#include "sim/platform_sim.h"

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
    return static_cast<volatile uint8_t*>(base);
}

void platform_mem_unmap(volatile uint8_t* base, size_t length) { munmap(const_cast<uint8_t*>(base), length); }
