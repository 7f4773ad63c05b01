// I2C bus 0 and the board devices behind the CPLD channel selector: the
// board EEPROM (0x50, channel 0) and the real-time clock (0x68, channel 2).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t I2C_DEV_EEPROM = 0xA0;  // 8-bit form of 0x50
constexpr uint8_t I2C_DEV_RTC = 0xD0;     // 8-bit form of 0x68
constexpr uint8_t I2C_CHANNEL_EEPROM = 0;
constexpr uint8_t I2C_CHANNEL_RTC = 2;

// Board EEPROM map.
constexpr uint16_t EEPROM_SERIAL_NUMBER = 0x09C;
constexpr size_t EEPROM_SERIAL_NUMBER_SIZE = 12;
constexpr uint16_t EEPROM_BOOT_IMAGE = 0x100;
constexpr uint16_t EEPROM_INSTALL_TIME_SLOT1 = 0x108;
constexpr uint16_t EEPROM_INSTALL_TIME_SLOT2 = 0x110;
constexpr uint16_t EEPROM_BOOTED_SOURCE = 0x13A;
constexpr uint16_t EEPROM_USB_BOOT_MARKER = 0x13B;
constexpr uint8_t USB_BOOT_MARKER_ENABLED = 0xD5;
constexpr size_t RTC_TIME_SIZE = 7;

int i2c_open_buses();
int i2c_close_buses();
// Returns 0 on failure (after a message), 1 on success; a failed read leaves
// the destination untouched.
int i2c_read_registers(int bus, uint8_t device, uint16_t offset, size_t count, int offset_width, uint8_t* dest);

int eeprom_write_byte(uint16_t offset, uint8_t value);
// 1 when all count bytes were read; 0 (after the I2C error line) leaves the
// buffer as the caller preset it.
int eeprom_read(uint16_t offset, size_t count, uint8_t* buffer);

uint8_t eeprom_get_boot_image();
int eeprom_set_boot_image(uint8_t slot);
int eeprom_set_booted_image(uint8_t value);
uint8_t eeprom_read_usb_boot_marker();
// The 12 serial-number bytes; result as eeprom_read.
int eeprom_read_serial_number(uint8_t* buffer12);
// Returns 1 when all seven registers were read; 0 leaves the buffer as the
// caller preset it.
int rtc_read_time(uint8_t* buffer7);
int record_image_install_time(int slot);
