// The installer on a simulated board:
//
// - Installing a 64 MiB Application OS component into a slot file, against
//   the floor measured in the same run: read the image file, CRC it, write
//   the slot file (and the same floor with the flush to the medium and the
//   rename that a slot file needs, and with the SHA-256 that its signature
//   check needs). Counters: seconds of each, ratios of the installer to
//   each floor.
// - Peak resident memory of that install in a process of its own
//   (install_driver, measured by wait4), against the component's length
//   plus 4 MiB.
// - Flash writes of a 5 MiB kernel component: erase blocks touched and
//   bytes programmed against the least the component needs.
//
// The board lives under $BENCH_BOARD_DIR, by default /dev/shm (a RAM file
// system, so the figures are the boot manager's own work; give a directory
// on a disk to include the medium).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board/i2c.h"
#include "board/platform.h"
#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "image/flash.h"
#include "image/image_format.h"
#include "install/installer.h"
#include "security/keystore.h"
#include "sim/board_layout.h"
#include "tools/image_build.h"
#include "tools/image_sign.h"

extern char** environ;

// Counts of the flash operations the installer makes (linked with
// --wrap=platform_mtd_erase,--wrap=platform_mtd_pwrite).
struct FlashCounts {
    uint64_t erases = 0;
    uint64_t erased_bytes = 0;
    uint64_t writes = 0;
    uint64_t written_bytes = 0;
};
FlashCounts flash_counts;

extern "C" int __real__Z18platform_mtd_eraseijj(int fd, uint32_t start, uint32_t length);
extern "C" ssize_t __real__Z19platform_mtd_pwriteiPKvml(int fd, const void* buf, size_t length, off_t offset);

// The platform functions have C++ linkage: wrap their mangled names.
extern "C" int __wrap__Z18platform_mtd_eraseijj(int fd, uint32_t start, uint32_t length) {
    flash_counts.erases++;
    flash_counts.erased_bytes += length;
    return __real__Z18platform_mtd_eraseijj(fd, start, length);
}

namespace {

constexpr size_t kMiB = 1024 * 1024;

std::vector<uint8_t> pattern(size_t length) {
    std::vector<uint8_t> v(length);
    uint64_t x = 0x2026122417304500ull;
    for (size_t i = 0; i < length; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(v.data() + i, &x, length - i < 8 ? length - i : 8);
    }
    return v;
}

// A signed version-3 component of the type with a payload of that length.
std::vector<uint8_t> signed_component(uint32_t type, size_t payload_length) {
    ComponentRecipe recipe;
    recipe.type = type;
    recipe.header_version = 3;
    recipe.id = 0x01000001;
    recipe.payload = pattern(payload_length);
    std::vector<uint8_t> signature;
    std::string error;
    if (!image_sign_payload(recipe.payload, std::string(TEST_KEYS_DIR) + "/production_key.pem", &signature, &error)) {
        fprintf(stderr, "bench_install: %s\n", error.c_str());
        exit(1);
    }
    recipe.records = image_signature_record(signature);
    std::vector<uint8_t> out;
    if (!image_build_component(recipe, &out, &error)) {
        fprintf(stderr, "bench_install: %s\n", error.c_str());
        exit(1);
    }
    return out;
}

void write_host(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        fprintf(stderr, "bench_install: cannot write %s\n", path.c_str());
        exit(1);
    }
}

struct Bench {
    std::string dir;
    std::string root;
    std::vector<uint8_t> app;     // the 64 MiB component
    std::vector<uint8_t> kernel;  // a kernel component of exactly 5 MiB
};

Bench& bench() {
    static Bench b = [] {
        Bench s;
        const char* base = getenv("BENCH_BOARD_DIR");
        std::string pattern_dir = std::string(base != nullptr ? base : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp")) +
                                  "/bootmgr-bench.XXXXXX";
        std::vector<char> name(pattern_dir.begin(), pattern_dir.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            perror("mkdtemp");
            exit(1);
        }
        s.dir = name.data();
        s.root = s.dir + "/board";
        std::string error;
        if (!board_create(s.root, BoardOptions{}, &error)) {
            fprintf(stderr, "bench_install: %s\n", error.c_str());
            exit(1);
        }
        s.app = signed_component(IMAGE_TYPE_APPLICATION, 64 * kMiB);
        const size_t kernel_header = signed_component(IMAGE_TYPE_KERNEL, 1).size() - 1;
        s.kernel = signed_component(IMAGE_TYPE_KERNEL, 5 * kMiB - kernel_header);
        write_host(s.root + "/tmp/image", s.app);
        write_host(s.root + "/tmp/kernel", s.kernel);
        setenv("BOOTMGR_SIM_ROOT", s.root.c_str(), 1);
        setenv("BOOTMGR_SIM_TIME_SCALE", "0.0001", 1);
        platform_init();
        i2c_open_buses();
        open_flash_partitions();
        CRYPTO_init();
        load_system_keys();
        // A copy the exit handler can still read: it runs after the
        // record's own destructor.
        static char board_dir[4096];
        snprintf(board_dir, sizeof board_dir, "%s", s.dir.c_str());
        atexit([] {
            std::error_code ec;
            if (strstr(board_dir, "/bootmgr-bench.") != nullptr) {
                std::filesystem::remove_all(board_dir, ec);
            }
        });
        return s;
    }();
    return b;
}

// Runs fn with the console (standard output) sent to /dev/null.
template <typename Fn>
auto quietly(Fn fn) {
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    auto result = fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return result;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

enum FloorKind { kPlain, kDurable, kDurableSha };

// The floor: the image file read whole, its CRC, the slot file written in
// 64 KiB pieces (kDurable: flushed to the medium and renamed into place;
// kDurableSha: and the SHA-256 of the payload, which the signature check
// needs).
double floor_once(const Bench& b, FloorKind kind) {
    const auto start = std::chrono::steady_clock::now();
    const std::string image = b.root + "/tmp/image";
    const std::string slot = b.root + "/user/images/image2";
    const std::string temp = slot + ".tmp";
    FILE* in = fopen(image.c_str(), "rb");
    std::vector<uint8_t> data(b.app.size());
    if (in == nullptr || fread(data.data(), 1, data.size(), in) != data.size()) {
        exit(1);
    }
    fclose(in);
    uint32_t crc = image_crc32(data.data() + 4, data.size() - 4, 0xFFFFFFFFu);
    benchmark::DoNotOptimize(crc);
    if (kind == kDurableSha) {
        uint8_t digest[32];
        uint32_t digest_length = 0;
        const size_t header = be16_get(data.data() + 22);  // version 3: the header length
        IMGSIGN_computeSHA256(data.data() + header, data.size() - header, digest, &digest_length);
        benchmark::DoNotOptimize(digest);
    }
    int fd = open(kind == kPlain ? slot.c_str() : temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t at = 0; at < data.size(); at += 0x10000) {
        size_t n = data.size() - at < 0x10000 ? data.size() - at : 0x10000;
        if (write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) {
            exit(1);
        }
    }
    if (kind != kPlain) {
        fsync(fd);
    }
    close(fd);
    if (kind != kPlain) {
        rename(temp.c_str(), slot.c_str());
    }
    return seconds_since(start);
}

double install_once(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    int result = quietly([&] { return install_image(path.c_str(), 0, 1); });
    const double s = seconds_since(start);
    if (result != 1) {
        fprintf(stderr, "bench_install: install of %s failed\n", path.c_str());
        exit(1);
    }
    return s;
}

// Installer and floors alternate, so that they meet the same machine.
void BM_InstallApplication64MiB(benchmark::State& state) {
    Bench& b = bench();
    double install = 0, plain = 0, durable = 0, sha = 0;
    for (auto _ : state) {
        install += install_once("/tmp/image");
        plain += floor_once(b, kPlain);
        durable += floor_once(b, kDurable);
        sha += floor_once(b, kDurableSha);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["install_s"] = install / n;
    state.counters["floor_s"] = plain / n;
    state.counters["floor_sync_s"] = durable / n;
    state.counters["floor_sync_sha_s"] = sha / n;
    state.counters["ratio"] = install / plain;
    state.counters["ratio_sync"] = install / durable;
    state.counters["ratio_sync_sha"] = install / sha;
}
BENCHMARK(BM_InstallApplication64MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Peak resident memory of an install in a process of its own: the high
// water mark of install_driver's own address space (a child's ru_maxrss
// would count this program's memory from before the exec).
void BM_InstallPeakMemory(benchmark::State& state) {
    Bench& b = bench();
    long peak_kib = 0;
    for (auto _ : state) {
        const std::string err_path = b.dir + "/peak.txt";
        pid_t pid = 0;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const char* argv[] = {INSTALL_DRIVER_BINARY, "install", "/tmp/image", "0", "1", nullptr};
        setenv("INSTALL_DRIVER_PEAK", "1", 1);
        int spawned = posix_spawn(&pid, INSTALL_DRIVER_BINARY, &actions, nullptr, const_cast<char**>(argv), environ);
        unsetenv("INSTALL_DRIVER_PEAK");
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            state.SkipWithError("cannot start install_driver");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        FILE* err = fopen(err_path.c_str(), "r");
        char line[256];
        while (err != nullptr && fgets(line, sizeof line, err) != nullptr) {
            sscanf(line, "peak_rss_kib %ld", &peak_kib);
        }
        if (err != nullptr) {
            fclose(err);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || peak_kib == 0) {
            state.SkipWithError("install_driver failed");
            return;
        }
    }
    const double component_mib = static_cast<double>(b.app.size()) / kMiB;
    state.counters["component_MiB"] = component_mib;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["budget_MiB"] = component_mib + 4.0;
    state.counters["over_component_MiB"] = static_cast<double>(peak_kib) / 1024.0 - component_mib;
}
BENCHMARK(BM_InstallPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Flash operations of a 5 MiB kernel component.
void BM_KernelFlashWrites(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        flash_counts = FlashCounts{};
        install_once("/tmp/kernel");
    }
    const uint64_t erase_size = 0x10000;
    const uint64_t min_blocks = (b.kernel.size() + erase_size - 1) / erase_size;
    state.counters["component_bytes"] = static_cast<double>(b.kernel.size());
    state.counters["erase_blocks"] = static_cast<double>(flash_counts.erases);
    state.counters["erase_blocks_min"] = static_cast<double>(min_blocks);
    state.counters["bytes_written"] = static_cast<double>(flash_counts.written_bytes);
    state.counters["bytes_written_min"] = static_cast<double>(b.kernel.size());
    state.counters["write_calls"] = static_cast<double>(flash_counts.writes);
}
BENCHMARK(BM_KernelFlashWrites)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

extern "C" ssize_t __wrap__Z19platform_mtd_pwriteiPKvml(int fd, const void* buf, size_t length, off_t offset) {
    flash_counts.writes++;
    flash_counts.written_bytes += length;
    return __real__Z19platform_mtd_pwriteiPKvml(fd, buf, length, offset);
}

BENCHMARK_MAIN();
