#include "crypto/crypto.h"

// Placeholder until the toolkit lands: nothing to initialise yet.
int32_t CRYPTO_init() { return 0; }
