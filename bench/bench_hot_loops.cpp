// Throughput of the boot manager's hot loops, the image CRC and SHA-256,
// against a plain byte-at-a-time table CRC built into this program: a
// yardstick that moves with the machine (or emulator) but not with the
// boot manager's own build flags. A plain program, so that a cross build
// runs it under qemu-user:
//
//   bench_hot_loops [MiB]        (default 16)
//
// Prints MB/s of each and the ratios to the byte-at-a-time CRC, best of five
// passes (CPU time of the process).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "crypto/crypto.h"
#include "image/image_format.h"

namespace {

struct ByteTable {
    uint32_t t[256];
};

constexpr ByteTable make_table() {
    ByteTable table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) {
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        table.t[i] = c;
    }
    return table;
}

constexpr ByteTable kTable = make_table();

// The textbook loop: one table look-up per byte.
__attribute__((noinline)) uint32_t crc_bytewise(const uint8_t* p, size_t n, uint32_t crc) {
    for (size_t i = 0; i < n; i++) {
        crc = kTable.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

volatile uint32_t sink;

template <typename Fn>
double best_mb_per_s(size_t bytes, Fn fn) {
    double best = 0;
    for (int pass = 0; pass < 5; pass++) {
        const double start = cpu_seconds();
        fn();
        const double took = cpu_seconds() - start;
        const double rate = took > 0 ? static_cast<double>(bytes) / took / 1e6 : 0;
        best = rate > best ? rate : best;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 16;
    const size_t n = (mib > 0 ? mib : 16) << 20;
    std::vector<uint8_t> data(n);
    uint32_t x = 0x12345678;
    for (uint8_t& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    if (crc_bytewise(data.data(), n, 0xFFFFFFFF) != image_crc32(data.data(), n, 0xFFFFFFFF)) {
        fprintf(stderr, "bench_hot_loops: the CRCs disagree\n");
        return 1;
    }
    const double bytewise = best_mb_per_s(n, [&] { sink = crc_bytewise(data.data(), n, 0xFFFFFFFF); });
    const double crc = best_mb_per_s(n, [&] { sink = image_crc32(data.data(), n, 0xFFFFFFFF); });
    uint8_t digest[SHA256_DIGEST_SIZE];
    const double sha = best_mb_per_s(n, [&] {
        SHA256_digest(data.data(), n, digest);
        sink = digest[0];
    });
    printf("%zu MiB, best of 5 (CPU time)\n", n >> 20);
    printf("byte-at-a-time CRC : %8.1f MB/s  1.00\n", bytewise);
    printf("image CRC          : %8.1f MB/s  %.2f\n", crc, crc / bytewise);
    printf("SHA-256            : %8.1f MB/s  %.2f\n", sha, sha / bytewise);
    return 0;
}
