/*
 * Talks to the board EEPROM and the real-time clock over bus 0, which i2c_open_buses must open
 * first. A register read writes the offset, then reads the count in a second transaction. An
 * EEPROM byte write sends the offset and the value together, then waits out the write cycle. Each
 * access points the CPLD channel selector at its device and leaves it on the EEPROM channel
 * afterwards.
 */
#include "board/i2c.h"

#include <cerrno>
#include <cstdio>

#include "board/cpld.h"
#include "board/platform.h"

namespace {

constexpr int kBusCount = 1;
// One descriptor per bus; -1 while closed.
int i2c_bus_fd[kBusCount] = {-1};
// The initializer sets only the first element to -1; any further bus would start at 0, a
// descriptor that looks open, so the count is pinned to one.
static_assert(kBusCount == 1, "every bus starts closed (-1)");

// The descriptor of an open bus, or -1.
int bus_fd(int bus) { return (bus >= 0 && bus < kBusCount && i2c_bus_fd[bus] >= 0) ? i2c_bus_fd[bus] : -1; }

// The EEPROM's internal write cycle after each byte.
constexpr unsigned long kEepromWriteCycleUs = 100000;

}  // namespace

int i2c_open_buses() {
    int result = 0;
    for (int bus = 0; bus < kBusCount; bus++) {
        char path[32];
        snprintf(path, sizeof path, "/dev/i2c-%d", bus);
        i2c_bus_fd[bus] = platform_i2c_open(path);
        if (i2c_bus_fd[bus] < 0) {
            printf("ERROR: driver %s couldn't be opened\n", path);
            result = -1;
        }
    }
    return result;
}

int i2c_close_buses() {
    for (int bus = 0; bus < kBusCount; bus++) {
        if (i2c_bus_fd[bus] >= 0) {
            platform_i2c_close(i2c_bus_fd[bus]);
        }
        i2c_bus_fd[bus] = -1;
    }
    return 0;
}

int i2c_read_registers(int bus, uint8_t device, uint16_t offset, size_t count, int offset_width, uint8_t* dest) {
    uint8_t offset_bytes[2];
    size_t offset_length;
    // Two-byte offsets go high byte first: the serial number at 0x09C is sent as 0x00, 0x9C. Any
    // other width sends only the low byte, as for the clock's register 0.
    if (offset_width == 2) {
        offset_bytes[0] = static_cast<uint8_t>(offset >> 8);
        offset_bytes[1] = static_cast<uint8_t>(offset);
        offset_length = 2;
    } else {
        offset_bytes[0] = static_cast<uint8_t>(offset);
        offset_length = 1;
    }
    int fd = bus_fd(bus);
    // The device is given in 8-bit form; shifting right gives the 7-bit address, 0xA0 to 0x50.
    if (platform_i2c_set_slave(fd, device >> 1) < 0) {
        printf("I2C error when setting bus %d, device 0x%x: %d\n", bus, device, errno);
        return 0;
    }
    if (platform_i2c_write(fd, offset_bytes, offset_length) != static_cast<ssize_t>(offset_length)) {
        printf("I2C error - device 0x%x writing bus %d offset %d: %d\n", device, bus, offset, errno);
        return 0;
    }
    // Read into a scratch buffer first: a failed or short read must leave
    // the caller's destination as it was.
    uint8_t scratch[64];
    // A request larger than the 64-byte scratch buffer fails with EINVAL before any read; the
    // 12-byte serial number and the 7 clock registers fit.
    if (count > sizeof scratch) {
        printf("I2C error - device 0x%x @ %d, %d bytes : %d\n", device, offset, static_cast<int>(count), EINVAL);
        return 0;
    }
    ssize_t got = platform_i2c_read(fd, scratch, count);
    if (got != static_cast<ssize_t>(count)) {
        if (got >= 0) {
            errno = EIO;  // a short read sets no error of its own
        }
        printf("I2C error - device 0x%x @ %d, %d bytes : %d\n", device, offset, static_cast<int>(count), errno);
        return 0;
    }
    for (size_t i = 0; i < count; i++) {
        dest[i] = scratch[i];
    }
    return 1;
}

int eeprom_write_byte(uint16_t offset, uint8_t value) {
    cpld_write(CPLD_REG_I2C_CHANNEL, I2C_CHANNEL_EEPROM);
    uint8_t bytes[3] = {static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), value};
    int result;
    if (platform_i2c_set_slave(bus_fd(0), I2C_DEV_EEPROM >> 1) < 0) {
        printf("I2C error when setting bus %d: %d\n", 0, errno);
        result = -1;
    } else {
        ssize_t written = platform_i2c_write(bus_fd(0), bytes, sizeof bytes);
        // errno is saved before the sleep so that the message reports the write's own error.
        int saved_errno = errno;
        platform_sleep_us(kEepromWriteCycleUs);
        // A write that moved fewer than the three bytes did not store the
        // value: it fails like an error from the bus.
        if (written >= 0 && written != static_cast<ssize_t>(sizeof bytes)) {
            saved_errno = EIO;
            written = -1;
        }
        if (written < 0) {
            printf("I2C error when writing bus %d offset %d: %d\n", 0, offset, saved_errno);
            result = -1;
        } else {
            result = static_cast<int>(written);
        }
    }
    cpld_write(CPLD_REG_I2C_CHANNEL, I2C_CHANNEL_EEPROM);
    return result;
}

int eeprom_read(uint16_t offset, size_t count, uint8_t* buffer) {
    cpld_write(CPLD_REG_I2C_CHANNEL, I2C_CHANNEL_EEPROM);
    int ok = i2c_read_registers(0, I2C_DEV_EEPROM, offset, count, 2, buffer);
    cpld_write(CPLD_REG_I2C_CHANNEL, I2C_CHANNEL_EEPROM);
    return ok;
}

uint8_t eeprom_get_boot_image() {
    // The preset 0 is what a failed read returns, since a failed read leaves the value untouched.
    uint8_t value = 0;
    eeprom_read(EEPROM_BOOT_IMAGE, 1, &value);
    return value;
}

int eeprom_set_boot_image(uint8_t slot) { return eeprom_write_byte(EEPROM_BOOT_IMAGE, slot); }

int eeprom_set_booted_image(uint8_t value) { return eeprom_write_byte(EEPROM_BOOTED_SOURCE, value); }

uint8_t eeprom_read_usb_boot_marker() {
    uint8_t value = 0;
    eeprom_read(EEPROM_USB_BOOT_MARKER, 1, &value);
    return value;
}

int eeprom_read_serial_number(uint8_t* buffer12) {
    return eeprom_read(EEPROM_SERIAL_NUMBER, EEPROM_SERIAL_NUMBER_SIZE, buffer12);
}

int rtc_read_time(uint8_t* buffer7) {
    cpld_write(CPLD_REG_I2C_CHANNEL, I2C_CHANNEL_RTC);
    int ok = i2c_read_registers(0, I2C_DEV_RTC, 0, RTC_TIME_SIZE, 1, buffer7);
    cpld_write(CPLD_REG_I2C_CHANNEL, I2C_CHANNEL_EEPROM);
    return ok;
}

int record_image_install_time(int slot) {
    uint8_t now[RTC_TIME_SIZE] = {0};
    rtc_read_time(now);
    // The clock is read before the slot is checked; a slot other than 1 or 2 writes nothing and
    // returns 0. If the clock read fails, the zeros preset in now are what gets written.
    if (slot != 1 && slot != 2) {
        return 0;
    }
    // Slot 1 takes 0x108 to 0x10E and slot 2 takes 0x110 to 0x116; seven writes with a 100 ms
    // cycle each take 700 ms before time scaling.
    uint16_t base = slot == 1 ? EEPROM_INSTALL_TIME_SLOT1 : EEPROM_INSTALL_TIME_SLOT2;
    for (int i = 0; i < static_cast<int>(RTC_TIME_SIZE); i++) {
        // The loop stops at the first failed byte; bytes already written stay in the EEPROM.
        if (eeprom_write_byte(static_cast<uint16_t>(base + i), now[i]) < 0) {
            printf("Error setting image timestamp at offset 0x%x byte %d\n", base, i);
            return 0;
        }
    }
    return 1;
}
