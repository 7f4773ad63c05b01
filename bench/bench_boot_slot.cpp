// The boot path's own work on a simulated board: read the slot file, check
// the bootable component's CRC, write its payload to the archive in /tmp,
// for components of 1, 64 and 200 MiB (or the sizes given, in MiB).
//
//   bench_boot_slot [MiB...]
//
// Each measurement is a process of its own (this program started again with
// --child), so that its peak resident memory (VmHWM) is the boot path's:
//   streaming   boot_image_slot(1) as the boot manager runs it, up to the
//               moment it records the booted slot (the archive is complete
//               and closed; the launch that follows is not measured)
//   whole       the same steps done the earlier way, for comparison: the
//               component read whole into one buffer, its CRC checked, then
//               its payload written (image_walk_load, launch_write_archive)
// Side by side, in the same run, the floor as a new user would try it:
// `cat` of the slot file, one CRC pass over the component in memory, and
// `dd` of the payload into the board's /tmp. Medians of 3 runs, wall time.
//
// The board lives under $BENCH_BOARD_DIR (default /dev/shm: the switch's
// /tmp is RAM, and the figures are then the boot manager's own work).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "board/handles.h"
#include "board/i2c.h"
#include "board/platform.h"
#include "boot/slot_boot.h"
#include "image/flash.h"
#include "image/image_format.h"
#include "image/image_walk.h"
#include "launch/launch.h"
#include "sim/board_layout.h"
#include "tools/image_build.h"

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point child_start;

long peak_kib() {
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
        sscanf(line, "VmHWM: %ld kB", &kib);
    }
    if (status != nullptr) {
        fclose(status);
    }
    return kib;
}

[[noreturn]] void child_report() {
    const double seconds = std::chrono::duration<double>(Clock::now() - child_start).count();
    printf("%.6f %ld\n", seconds, peak_kib());
    fflush(stdout);
    _exit(0);
}

}  // namespace

// boot_image_slot records the booted slot right after the archive is
// closed: the end of the measured work (linked with --wrap).
extern "C" int __wrap__Z23eeprom_set_booted_imageh(uint8_t) { child_report(); }

namespace {

// The earlier boot path's steps, with the library functions it used.
void whole_buffer_path() {
    UniqueFile source(platform_fopen("/user/images/image1", "rb"));
    UniqueFile archive(platform_fopen(LAUNCH_ARCHIVE_PATH, "wb"));
    if (!source || !archive) {
        _exit(3);
    }
    ImageWalk walk = image_walk_begin(image_reader_file(source.get()));
    ImageComponent component;
    LoadedComponent loaded;
    if (image_walk_next(&walk, &component) != IMAGE_WALK_COMPONENT ||
        image_walk_load(walk, component, &loaded) != IMAGE_LOAD_OK ||
        !launch_write_archive(archive.get(), loaded.bytes.payload)) {
        _exit(4);
    }
    loaded = LoadedComponent{};
    source.reset();
    archive.reset();
    child_report();
}

int child_main(const char* how) {
    platform_init();
    i2c_open_buses();
    open_flash_partitions();
    child_start = Clock::now();
    if (strcmp(how, "whole") == 0) {
        whole_buffer_path();
    }
    boot_image_slot(1);
    return 5;  // the slot did not boot
}

struct Measured {
    double seconds = 0;
    long kib = 0;
};

// Runs this program again as a child; false when it did not report.
bool run_child(const char* self, const char* how, Measured* m) {
    std::string command = std::string("'") + self + "' --child " + how;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return false;
    }
    int got = fscanf(p, "%lf %ld", &m->seconds, &m->kib);
    return pclose(p) == 0 && got == 2;
}

double timed_shell(const std::string& command) {
    const Clock::time_point start = Clock::now();
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "bench_boot_slot: failed: %s\n", command.c_str());
        exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--child") == 0) {
        return child_main(argv[2]);
    }
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; i++) {
        sizes.push_back(strtoul(argv[i], nullptr, 10));
    }
    if (sizes.empty()) {
        sizes = {1, 64, 200};
    }
    const char* base = getenv("BENCH_BOARD_DIR") != nullptr ? getenv("BENCH_BOARD_DIR") : "/dev/shm";
    const std::string root = std::string(base) + "/bench-boot-slot-" + std::to_string(getpid());
    std::string error;
    if (!board_create(root, BoardOptions{}, &error)) {
        fprintf(stderr, "bench_boot_slot: %s\n", error.c_str());
        return 1;
    }
    setenv("BOOTMGR_SIM_ROOT", root.c_str(), 1);
    setenv("BOOTMGR_SIM_TIME_SCALE", "0.001", 1);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return 1;
    }
    self[n] = '\0';

    printf("%-8s %-10s %-10s %-10s %-9s %-10s %-12s %-12s\n", "MiB", "floor s", "stream s", "ratio", "whole s",
           "ratio", "stream MiB", "whole MiB");
    for (size_t mib : sizes) {
        ComponentRecipe recipe;
        recipe.header_version = 3;
        recipe.payload.resize(mib << 20);
        uint64_t x = 0x2026122417304500ull + mib;
        for (size_t i = 0; i < recipe.payload.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(recipe.payload.data() + i, &x, std::min<size_t>(8, recipe.payload.size() - i));
        }
        std::vector<uint8_t> component = image_component(recipe);
        recipe.payload = {};
        const size_t header = component.size() - (mib << 20);
        if (component.empty() || !board_set_slot(root, 1, component)) {
            fprintf(stderr, "bench_boot_slot: cannot lay out slot 1\n");
            return 1;
        }
        const std::string slot = root + "/user/images/image1";
        const std::string out = root + "/tmp/dd.out";
        std::vector<double> floor, stream, whole;
        std::vector<long> stream_kib, whole_kib;
        for (int run = 0; run < 3; run++) {
            double f = timed_shell("cat '" + slot + "' > /dev/null");
            const Clock::time_point crc_start = Clock::now();
            volatile uint32_t crc = image_crc32(component.data() + 4, component.size() - 4, 0xFFFFFFFF);
            (void)crc;
            f += std::chrono::duration<double>(Clock::now() - crc_start).count();
            f += timed_shell("dd if='" + slot + "' of='" + out + "' bs=1M iflag=skip_bytes skip=" +
                             std::to_string(header) + " status=none");
            std::filesystem::remove(out);
            floor.push_back(f);
            Measured m;
            if (!run_child(self, "stream", &m)) {
                fprintf(stderr, "bench_boot_slot: the slot did not boot\n");
                return 1;
            }
            stream.push_back(m.seconds);
            stream_kib.push_back(m.kib);
            if (!run_child(self, "whole", &m)) {
                fprintf(stderr, "bench_boot_slot: the whole-buffer path failed\n");
                return 1;
            }
            whole.push_back(m.seconds);
            whole_kib.push_back(m.kib);
        }
        const double fl = median(floor);
        const double st = median(stream);
        const double wh = median(whole);
        printf("%-8zu %-10.3f %-10.3f %-10.2f %-9.3f %-10.2f %-12.1f %-12.1f\n", mib, fl, st, st / fl, wh, wh / fl,
               static_cast<double>(*std::max_element(stream_kib.begin(), stream_kib.end())) / 1024,
               static_cast<double>(*std::max_element(whole_kib.begin(), whole_kib.end())) / 1024);
        fflush(stdout);
    }
    std::filesystem::remove_all(root);
    return 0;
}
