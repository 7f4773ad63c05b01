// Platform layer for the switch itself: Linux MTD character devices,
// i2c-dev, /dev/mem and the initramfs's /bin/sh. Paths are used as written.
#include "board/platform.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

// The switch is a 32-bit PowerPC: 64-bit file offsets and time come only
// from _FILE_OFFSET_BITS=64 and _TIME_BITS=64 (set for the whole build). A
// build without them would map the CPLD window at a truncated offset (its
// physical address 0xFFB00000 does not fit a 32-bit off_t) and take the
// clock chip's dates from 2038 on for negative times.
static_assert(sizeof(off_t) == 8, "the switch backend needs a 64-bit off_t (_FILE_OFFSET_BITS=64)");
static_assert(sizeof(time_t) == 8, "the switch backend needs a 64-bit time_t (_TIME_BITS=64)");

void platform_init() {}

// The kernel has just started the initial RAM file system: /tmp is empty.
void platform_power_on() {}

int platform_open(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
FILE* platform_fopen(const char* path, const char* mode) { return fopen(path, mode); }
int platform_stat(const char* path, struct stat* st) { return stat(path, st); }
int platform_lstat(const char* path, struct stat* st) { return lstat(path, st); }
DIR* platform_opendir(const char* path) { return opendir(path); }
int platform_unlink(const char* path) { return unlink(path); }

int platform_system(const char* command) {
    fflush(nullptr);  // the console text so far comes before the command's
    return system(command);
}

int platform_exec(const char* program) {
    fflush(nullptr);  // exec discards what stdio still buffers
    return execlp(program, program, static_cast<char*>(nullptr));
}

// Sleeps the whole time even when a signal (Ctrl-C on the console) arrives:
// the EEPROM's write cycle and the waits before a launch or a reboot must
// not be cut short.
void platform_sleep_us(unsigned long microseconds) {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(microseconds / 1000000);
    left.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
int platform_scale_ms(int milliseconds) { return milliseconds; }

int platform_mtd_open(const char* path, int flags) { return open(path, flags | O_CLOEXEC); }

int platform_mtd_info(int fd, uint32_t* size, uint32_t* erase_size) {
    mtd_info_user info{};
    int rc = ioctl(fd, MEMGETINFO, &info);
    if (rc == 0) {
        *size = info.size;
        *erase_size = info.erasesize;
    }
    return rc;
}

int platform_mtd_erase(int fd, uint32_t start, uint32_t length) {
    erase_info_user erase{};
    erase.start = start;
    erase.length = length;
    return ioctl(fd, MEMERASE, &erase);
}

ssize_t platform_mtd_pread(int fd, void* buf, size_t length, off_t offset) { return pread(fd, buf, length, offset); }
ssize_t platform_mtd_pwrite(int fd, const void* buf, size_t length, off_t offset) {
    return pwrite(fd, buf, length, offset);
}

int platform_i2c_open(const char* path) { return open(path, O_RDWR | O_CLOEXEC); }
int platform_i2c_set_slave(int fd, int address7) { return ioctl(fd, I2C_SLAVE, address7); }
ssize_t platform_i2c_write(int fd, const void* buf, size_t length) { return write(fd, buf, length); }
ssize_t platform_i2c_read(int fd, void* buf, size_t length) { return read(fd, buf, length); }
int platform_i2c_close(int fd) { return close(fd); }

int platform_mem_open() { return open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC); }

volatile uint8_t* platform_mem_map(int fd, size_t length, uint64_t physical) {
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(physical));
    if (base == MAP_FAILED) {
        return nullptr;
    }
    return static_cast<volatile uint8_t*>(base);
}

void platform_mem_unmap(volatile uint8_t* base, size_t length) {
    munmap(const_cast<uint8_t*>(base), length);
}

void platform_mem_write8(volatile uint8_t* base, size_t offset, uint8_t value) { base[offset] = value; }

int platform_close(int fd) { return close(fd); }
