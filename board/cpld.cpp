/*
 * Gives byte access to the CPLD registers through a /dev/mem window held in the shared cpld state.
 * Reads and writes map the window on first use through cpld_ready and cpld_init. cpld_release
 * unmaps it and closes the descriptor, so the next access maps it again.
 */
#include "board/cpld.h"

#include <cstdio>

#include "board/platform.h"

namespace {

// Mapping state: the /dev/mem descriptor (-1) and the window (nullptr)
// while unmapped.
struct CpldState {
    int fd = -1;
    volatile uint8_t* base = nullptr;
};
CpldState cpld;

bool cpld_ready() {
    if (cpld.base == nullptr && cpld_init() == 0) {
        puts("ERROR - failed to open access to CPLD");
        return false;
    }
    return true;
}

}  // namespace

int cpld_init() {
    int fd = platform_mem_open();
    if (fd < 0) {
        puts("cpld_init open() FAILED");
        cpld.fd = -1;
        return 0;
    }
    volatile uint8_t* base = platform_mem_map(fd, CPLD_WINDOW_SIZE, CPLD_PHYS_BASE);
    if (base == nullptr) {
        puts("mmap() FAILED");
        platform_close(fd);
        cpld.fd = -1;
        cpld.base = nullptr;
        return 0;
    }
    cpld.fd = fd;
    cpld.base = base;
    return 1;
}

int cpld_read(uint8_t offset, uint8_t* value) {
    if (!cpld_ready()) {
        return 0;
    }
    // offset is a uint8_t, so it always stays within the 256-byte window.
    uint8_t v = cpld.base[offset];
    if (value != nullptr) {
        *value = v;
    } else {
        printf("CPLD offset 0x%x = 0x%x\n", offset, v);
    }
    return 1;
}

int cpld_write(uint8_t offset, uint8_t value) {
    if (!cpld_ready()) {
        return 0;
    }
    // Writes go through platform_mem_write8, which the simulated board also records.
    platform_mem_write8(cpld.base, offset, value);
    return 1;
}

void cpld_release() {
    if (cpld.base != nullptr) {
        platform_mem_unmap(cpld.base, CPLD_WINDOW_SIZE);
    }
    if (cpld.fd >= 0) {
        platform_close(cpld.fd);
    }
    cpld.fd = -1;
    cpld.base = nullptr;
}
