// Toolkit initialisation, trace output, memory wiping and the digest switch.
#include "crypto/crypto.h"

#include <cstdio>
#include <cstring>

#include "board/handles.h"
#include "board/platform.h"
#include "crypto/crypto_internal.h"

CryptoToolkit crypto_toolkit = {0, nullptr, nullptr};

namespace {

// Trace output record: the stream trace text goes to (null until
// CRYPTO_init resets it to standard output) and the fixed class mask.
struct TraceConsole {
    FILE* stream;
    uint32_t mask;
};
TraceConsole trace_console = {nullptr, TRACE_MASK};

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool trace_enabled(uint32_t trace_class) {
    return trace_console.stream != nullptr && (trace_console.mask & trace_class) == trace_class;
}

int32_t build_base64_table() {
    auto* table = static_cast<uint8_t*>(CRYPTO_alloc(256));
    if (table == nullptr) {
        return ERR_MEM_ALLOC_FAIL;
    }
    memset(table, 0, 256);
    for (size_t i = 0; i + 1 < sizeof kBase64Alphabet; i++) {
        table[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<uint8_t>(i + 1);
    }
    crypto_toolkit.base64_table = table;
    return 0;
}

}  // namespace

// The toolkit's random generator: a 256-bit pool that absorbs entropy one
// bit at a time; every 32 bits are folded into the pool with SHA-256.
struct RandomCtx {
    uint8_t pool[SHA256_DIGEST_SIZE];
    uint32_t pending;       // bits gathered since the last fold, LSB first
    uint32_t pending_bits;
};

namespace {

void random_add_bit(RandomCtx* rng, uint32_t bit) {
    rng->pending |= (bit & 1u) << rng->pending_bits;
    if (++rng->pending_bits < 32) {
        return;
    }
    uint8_t input[SHA256_DIGEST_SIZE + 4];
    memcpy(input, rng->pool, SHA256_DIGEST_SIZE);
    for (int i = 0; i < 4; i++) {
        input[SHA256_DIGEST_SIZE + i] = static_cast<uint8_t>(rng->pending >> (8 * i));
    }
    SHA256_digest(input, sizeof input, rng->pool);
    CRYPTO_wipe(input, sizeof input);
    rng->pending = 0;
    rng->pending_bits = 0;
}

int32_t random_create() {
    auto* rng = static_cast<RandomCtx*>(CRYPTO_alloc(sizeof(RandomCtx)));
    if (rng == nullptr) {
        return ERR_MEM_ALLOC_FAIL;
    }
    memset(rng, 0, sizeof *rng);
    crypto_toolkit.random = rng;
    return 0;
}

// Eight reads of four bytes, each value fed least significant bit first.
int32_t random_seed() {
    UniqueFile urandom(platform_fopen("/dev/urandom", "rb"));
    if (!urandom) {
        return ERR_RANDOM_OPEN;
    }
    for (int round = 0; round < 8; round++) {
        uint8_t bytes[4];
        if (fread(bytes, 1, sizeof bytes, urandom.get()) != sizeof bytes) {
            return ERR_RANDOM_SHORT_READ;
        }
        uint32_t value = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
                         (uint32_t{bytes[3]} << 24);
        for (int bit = 0; bit < 32; bit++) {
            random_add_bit(crypto_toolkit.random, value >> bit);
        }
        CRYPTO_wipe(bytes, sizeof bytes);
    }
    return 0;
}

}  // namespace

int32_t CRYPTO_init() {
    if (crypto_toolkit.init_calls++ != 0) {
        return 0;
    }
    // The heap, file and mutex hooks are the C library's and need no set-up.
    trace_console.stream = stdout;
    trace_console.mask = TRACE_MASK;
    int32_t status = build_base64_table();
    if (status < 0) {
        return status;
    }
    status = random_create();
    if (status < 0) {
        return status;
    }
    status = random_seed();
    if (status < 0) {
        return status;
    }
    return 1;
}

int32_t DIGEST_compute(const uint8_t* data, size_t length, uint8_t* out, uint32_t* out_length,
                       int32_t digest_id) {
    if (data == nullptr || out == nullptr || out_length == nullptr) {
        return ERR_NULL_POINTER;
    }
    memset(out, 0, DIGEST_MAX_SIZE);
    if (digest_id != DIGEST_SHA256) {
        return ERR_UNKNOWN_DIGEST;
    }
    int32_t status = SHA256_digest(data, length, out);
    if (status < 0) {
        return status;
    }
    *out_length = SHA256_DIGEST_SIZE;
    return 0;
}

void CRYPTO_wipe(void* p, size_t length) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (length-- > 0) {
        *v++ = 0;
    }
}

void TRACE_printString(uint32_t trace_class, const char* text) {
    if (!trace_enabled(trace_class) || text == nullptr) {
        return;
    }
    fputs(text, trace_console.stream);
    fflush(trace_console.stream);
}

void TRACE_printInteger(uint32_t trace_class, int32_t value) {
    if (!trace_enabled(trace_class)) {
        return;
    }
    fprintf(trace_console.stream, "%d", static_cast<int>(value));
    fflush(trace_console.stream);
}

void TRACE_dump(uint32_t trace_class, const uint8_t* bytes, size_t length) {
    if (!trace_enabled(trace_class) || (bytes == nullptr && length != 0)) {
        return;
    }
    fprintf(trace_console.stream, "length = %zu\r\n", length);
    for (size_t i = 0; i < length; i++) {
        fprintf(trace_console.stream, "%02x ", bytes[i]);
        if (i % 16 == 15 || i + 1 == length) {
            fputs("\r\n", trace_console.stream);
        }
    }
    fflush(trace_console.stream);
}
