// The board EEPROM, a 24C64 (8 KiB) on I2C bus 0, held in sim/eeprom.bin.
// As the chip: a write's first two bytes set the address pointer (big-
// endian), further bytes are stored from there; a read returns bytes from
// the pointer on. The pointer wraps at the end of the chip. A write that
// stores bytes counts for the power-cut facility (sim/sim_powercut.h): a
// cut one stores only its first data bytes (none of a single byte).
#include "sim/emul_eeprom.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "sim/board_facts.h"
#include "sim/sim_board.h"
#include "sim/sim_powercut.h"

namespace {

uint16_t pointer = 0;

void advance() { pointer = static_cast<uint16_t>((pointer + 1) % SIM_EEPROM_SIZE); }

}  // namespace

void sim_eeprom_reset() { pointer = 0; }

ssize_t sim_eeprom_write(const uint8_t* bytes, size_t length) {
    if (length < 2) {
        errno = EIO;
        return -1;
    }
    pointer = static_cast<uint16_t>(((bytes[0] << 8) | bytes[1]) % SIM_EEPROM_SIZE);
    if (length > 2) {
        int fd = sim_open("/sim/eeprom.bin", O_RDWR);
        if (fd < 0) {
            errno = EIO;
            return -1;
        }
        const uint16_t first = pointer;
        const SimWriteFate fate = sim_powercut_count(length - 2);
        for (size_t i = 2; i < 2 + fate.land; i++) {
            ssize_t w = pwrite(fd, &bytes[i], 1, pointer);
            (void)w;
            advance();
        }
        close(fd);
        if (fate.cut) {
            char what[128];
            snprintf(what, sizeof what, "EEPROM write of %zu bytes at 0x%04x, %zu landed", length - 2, first,
                     fate.land);
            sim_powercut_now(what);
        }
    }
    return static_cast<ssize_t>(length);
}

ssize_t sim_eeprom_read(uint8_t* out, size_t length) {
    int fd = sim_open("/sim/eeprom.bin", O_RDONLY);
    if (fd < 0) {
        errno = EIO;
        return -1;
    }
    for (size_t i = 0; i < length; i++) {
        out[i] = 0xFF;
        ssize_t r = pread(fd, &out[i], 1, pointer);
        (void)r;
        advance();
    }
    close(fd);
    return static_cast<ssize_t>(length);
}
