// The boot manager's own crypto toolkit.
#pragma once

#include <cstdint>

// One-time initialisation of the toolkit's tables; a second call does nothing.
int32_t CRYPTO_init();
