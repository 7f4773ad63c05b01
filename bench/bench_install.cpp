// The installer on a simulated board:
//
// - Installing a 64 MiB Application OS component into a slot file, against
//   the floor measured in the same rounds: one pass that reads the image
//   file, computes its CRC and the SHA-256 of its payload and writes the
//   slot's temporary file, then the flush to the medium and the rename.
//   Beside it, what checking the copied bytes costs on its own: the image
//   read again with its CRC, and the SHA-256 of the payload once more (the
//   installer's copy pass does both for a signed component). Medians of
//   interleaved rounds, wall and CPU seconds, ratios of the installer to
//   the floor, to the floor plus the re-read, and to the floor plus the
//   re-read and the second digest.
// - Peak resident memory of installs of 1, 64 and 200 MiB Application OS
//   components, each in a process of its own (install_driver), side by side
//   with an earlier install_driver when $BENCH_INSTALL_DRIVER_BEFORE names
//   one.
// - Flash writes of a 5 MiB kernel component: erase blocks touched and
//   bytes programmed against the least the component needs.
//
// The board lives under $BENCH_BOARD_DIR, by default /dev/shm (a RAM file
// system, so the figures are the boot manager's own work; give a directory
// on a disk to include the medium).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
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
    size_t app_size = 0;          // the 64 MiB component, in /tmp/image
    size_t app_header = 0;        // its header length
    std::vector<uint8_t> kernel;  // a kernel component of exactly 5 MiB
};

// Application OS components of 1, 64 and 200 MiB, for the memory figures.
constexpr size_t kPeakSizes[] = {1, 64, 200};
std::string peak_image_path(size_t mib) { return "/tmp/app" + std::to_string(mib); }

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
        {
            const std::vector<uint8_t> app = signed_component(IMAGE_TYPE_APPLICATION, 64 * kMiB);
            s.app_size = app.size();
            s.app_header = be16_get(app.data() + 22);  // version 3: the header length
            write_host(s.root + "/tmp/image", app);
        }
        for (size_t mib : kPeakSizes) {
            write_host(s.root + peak_image_path(mib), signed_component(IMAGE_TYPE_APPLICATION, mib * kMiB));
        }
        const size_t kernel_header = signed_component(IMAGE_TYPE_KERNEL, 1).size() - 1;
        s.kernel = signed_component(IMAGE_TYPE_KERNEL, 5 * kMiB - kernel_header);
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

// Wall and CPU (user + system) seconds of one call.
struct Cost {
    double wall = 0;
    double cpu = 0;
};

double cpu_seconds() {
    rusage r {};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

template <typename Fn>
Cost measure(Fn fn) {
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    fn();
    Cost c;
    c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.cpu = cpu_seconds() - cpu_start;
    return c;
}

constexpr size_t kPiece = 256 * 1024;

// The floor: one pass over the image file in 256 KiB pieces, each through
// the CRC (from byte 4), the SHA-256 (the payload's bytes) and into the
// slot's temporary file, which is then flushed to the medium and renamed
// into place.
void floor_once(const Bench& b) {
    const std::string image = b.root + "/tmp/image";
    const std::string slot = b.root + "/user/images/image2";
    const std::string temp = slot + ".tmp";
    int in = open(image.c_str(), O_RDONLY);
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) {
        exit(1);
    }
    std::unique_ptr<uint8_t[]> piece(new uint8_t[kPiece]);
    IMGSIGN_SHA256Stream sha;
    IMGSIGN_beginSHA256(&sha);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t at = 0; at < b.app_size;) {
        const ssize_t n = read(in, piece.get(), kPiece);
        if (n <= 0) {
            exit(1);
        }
        const size_t crc_from = at < 4 ? 4 - at : 0;
        crc = image_crc32(piece.get() + crc_from, static_cast<size_t>(n) - crc_from, crc);
        if (at + static_cast<size_t>(n) > b.app_header) {
            const size_t from = b.app_header > at ? b.app_header - at : 0;
            IMGSIGN_updateSHA256(&sha, piece.get() + from, static_cast<size_t>(n) - from);
        }
        if (write(out, piece.get(), static_cast<size_t>(n)) != n) {
            exit(1);
        }
        at += static_cast<size_t>(n);
    }
    uint8_t digest[32];
    uint32_t digest_length = 0;
    IMGSIGN_finishSHA256(&sha, digest, &digest_length);
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(digest);
    fsync(out);
    close(out);
    close(in);
    rename(temp.c_str(), slot.c_str());
}

// What the copy pass adds to the floor's single pass: the image file read
// again (from the page cache, as the installer reads it back) with its CRC.
void reread_once(const Bench& b) {
    int in = open((b.root + "/tmp/image").c_str(), O_RDONLY);
    std::unique_ptr<uint8_t[]> piece(new uint8_t[kPiece]);
    uint32_t crc = 0xFFFFFFFFu;
    ssize_t n;
    while ((n = read(in, piece.get(), kPiece)) > 0) {
        crc = image_crc32(piece.get(), static_cast<size_t>(n), crc);
    }
    close(in);
    benchmark::DoNotOptimize(crc);
}

// What the SHA-256 on the copy pass adds: the payload's digest once more
// (over bytes already in memory, the hashing alone).
void sha_once(const std::vector<uint8_t>& payload) {
    uint8_t digest[32];
    uint32_t digest_length = 0;
    IMGSIGN_computeSHA256(payload.data(), payload.size(), digest, &digest_length);
    benchmark::DoNotOptimize(digest);
}

void install_once(const std::string& path) {
    int result = quietly([&] { return install_image(path.c_str(), 0, 1); });
    if (result != 1) {
        fprintf(stderr, "bench_install: install of %s failed\n", path.c_str());
        exit(1);
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Installer, floor, re-read and digest alternate round by round, so that
// they meet the same machine; the counters are medians over the rounds.
void BM_InstallApplication64MiB(benchmark::State& state) {
    Bench& b = bench();
    const std::vector<uint8_t> payload = pattern(b.app_size - b.app_header);
    std::vector<double> install_wall, install_cpu, floor_wall, floor_cpu, reread_wall, reread_cpu, sha_wall, sha_cpu;
    for (auto _ : state) {
        const Cost install = measure([] { install_once("/tmp/image"); });
        const Cost floor = measure([&] { floor_once(b); });
        const Cost reread = measure([&] { reread_once(b); });
        const Cost sha = measure([&] { sha_once(payload); });
        install_wall.push_back(install.wall);
        install_cpu.push_back(install.cpu);
        floor_wall.push_back(floor.wall);
        floor_cpu.push_back(floor.cpu);
        reread_wall.push_back(reread.wall);
        reread_cpu.push_back(reread.cpu);
        sha_wall.push_back(sha.wall);
        sha_cpu.push_back(sha.cpu);
    }
    const double iw = median(install_wall), ic = median(install_cpu);
    const double fw = median(floor_wall), fc = median(floor_cpu);
    const double rw = median(reread_wall), rc = median(reread_cpu);
    const double sw = median(sha_wall), sc = median(sha_cpu);
    state.counters["install_wall_s"] = iw;
    state.counters["install_cpu_s"] = ic;
    state.counters["floor_wall_s"] = fw;
    state.counters["floor_cpu_s"] = fc;
    state.counters["reread_crc_wall_s"] = rw;
    state.counters["reread_crc_cpu_s"] = rc;
    state.counters["copy_sha_wall_s"] = sw;
    state.counters["copy_sha_cpu_s"] = sc;
    state.counters["ratio_wall"] = iw / fw;
    state.counters["ratio_cpu"] = ic / fc;
    state.counters["ratio_wall_with_reread"] = iw / (fw + rw);
    state.counters["ratio_cpu_with_reread"] = ic / (fc + rc);
    state.counters["ratio_wall_with_recheck"] = iw / (fw + rw + sw);
    state.counters["ratio_cpu_with_recheck"] = ic / (fc + rc + sc);
}
BENCHMARK(BM_InstallApplication64MiB)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

// Peak resident memory (VmHWM) of install_driver installing the image at
// path into slot 1, in a process of its own; 0 when it failed.
long peak_install_kib(const Bench& b, const char* driver, const std::string& path) {
    const std::string err_path = b.dir + "/peak.txt";
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] = {driver, "install", path.c_str(), "0", "1", nullptr};
    setenv("INSTALL_DRIVER_PEAK", "1", 1);
    int spawned = posix_spawn(&pid, driver, &actions, nullptr, const_cast<char**>(argv), environ);
    unsetenv("INSTALL_DRIVER_PEAK");
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return 0;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    long peak_kib = 0;
    FILE* err = fopen(err_path.c_str(), "r");
    char line[256];
    while (err != nullptr && fgets(line, sizeof line, err) != nullptr) {
        sscanf(line, "peak_rss_kib %ld", &peak_kib);
    }
    if (err != nullptr) {
        fclose(err);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak_kib : 0;
}

// Peak resident memory of installs of 1, 64 and 200 MiB components (the
// argument), against the 8 MiB budget; with $BENCH_INSTALL_DRIVER_BEFORE,
// the same install by that driver (an earlier build) beside it.
void BM_InstallPeakMemory(benchmark::State& state) {
    Bench& b = bench();
    const size_t mib = static_cast<size_t>(state.range(0));
    const char* before = getenv("BENCH_INSTALL_DRIVER_BEFORE");
    long now_kib = 0, before_kib = 0;
    for (auto _ : state) {
        now_kib = peak_install_kib(b, INSTALL_DRIVER_BINARY, peak_image_path(mib));
        if (now_kib == 0) {
            state.SkipWithError("install_driver failed");
            return;
        }
        if (before != nullptr) {
            before_kib = peak_install_kib(b, before, peak_image_path(mib));
        }
    }
    state.counters["component_MiB"] = static_cast<double>(mib);
    state.counters["peak_rss_MiB"] = static_cast<double>(now_kib) / 1024.0;
    state.counters["budget_MiB"] = 8.0;
    if (before != nullptr) {
        state.counters["before_peak_rss_MiB"] = static_cast<double>(before_kib) / 1024.0;
    }
}
BENCHMARK(BM_InstallPeakMemory)->Arg(1)->Arg(64)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
