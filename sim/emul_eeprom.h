// The board EEPROM on I2C bus 0 (sim/emul_eeprom.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The address pointer back to 0 (platform_init).
void sim_eeprom_reset();

// One I2C transfer each, as i2c-dev passes it; results as write(2) and
// read(2) (-1 with errno set).
ssize_t sim_eeprom_write(const uint8_t* bytes, size_t length);
ssize_t sim_eeprom_read(uint8_t* out, size_t length);
