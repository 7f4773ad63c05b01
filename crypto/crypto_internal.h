// Toolkit-internal state and helpers shared by the toolkit's source files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// Process-wide toolkit record, written only by CRYPTO_init.
struct CryptoToolkit {
    uint32_t init_calls;            // every CRYPTO_init call counts
    uint8_t* base64_table;          // 256 entries, alphabet index + 1, 0 = invalid
    struct RandomCtx* random;       // seeded once, never drawn from by the boot manager
};
extern CryptoToolkit crypto_toolkit;

// Heap hooks of the toolkit: the C heap, so that callers release plain
// buffers with free().
inline void* CRYPTO_alloc(size_t length) { return malloc(length == 0 ? 1 : length); }
inline void CRYPTO_free(void* p) { free(p); }

struct CryptoFree {
    void operator()(void* p) const { CRYPTO_free(p); }
};
template <typename T>
using CryptoPtr = std::unique_ptr<T, CryptoFree>;
