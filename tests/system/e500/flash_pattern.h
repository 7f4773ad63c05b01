// Byte patterns shared by the flash probe (which writes them inside the e500
// guest) and the system test (which seeds the flash with them and checks the
// result from the host). Each seed gives a different sequence.
#pragma once

#include <cstdint>

constexpr uint8_t e500_pattern_byte(uint32_t seed, uint32_t index) {
    uint32_t x = (index + 1) * 2654435761u ^ (seed * 0x9E3779B9u);
    return static_cast<uint8_t>((x >> 24) ^ (x >> 11) ^ seed);
}
