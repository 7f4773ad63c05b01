// CPLD register window: 256 byte-wide registers at physical 0xFFB00000,
// mapped through /dev/mem on first use.
#pragma once

#include <cstdint>

constexpr uint64_t CPLD_PHYS_BASE = 0xFFB00000u;
constexpr uint32_t CPLD_WINDOW_SIZE = 0x100;
constexpr uint8_t CPLD_REG_LED = 0x07;
constexpr uint8_t CPLD_REG_I2C_CHANNEL = 0x0A;
constexpr uint8_t CPLD_LED_NORMAL = 0x18;
constexpr uint8_t CPLD_LED_LOCATE = 0x38;

int cpld_init();
// With a destination the byte is stored there; without one it is printed.
int cpld_read(uint8_t offset, uint8_t* value = nullptr);
int cpld_write(uint8_t offset, uint8_t value);
// Unmaps the window and closes /dev/mem; the next access maps it again. The
// boot manager keeps the mapping for its whole run; the unit tests release it
// between boards.
void cpld_release();
