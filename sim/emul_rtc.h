// The real-time clock on I2C bus 0 (sim/emul_rtc.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The register pointer back to 0 (platform_init).
void sim_rtc_reset();

// One I2C transfer each, as i2c-dev passes it; results as write(2) and
// read(2) (-1 with errno set).
ssize_t sim_rtc_write(const uint8_t* bytes, size_t length);
ssize_t sim_rtc_read(uint8_t* out, size_t length);
