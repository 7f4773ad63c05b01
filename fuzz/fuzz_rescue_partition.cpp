// Fuzzes the rescue partition as the standalone diagnostics start reads it,
// on a simulated board: the input is the whole of /dev/mtd-rescue (the
// partition is exactly as long as the input), walked through the flash
// reader (flash_image_reader) and by the rescue boot path
// (boot_rescue_partition).
//
// What must hold after every input, besides no crash, leak or undefined
// behaviour:
// - the walk through the flash gives the same components, ends and load
//   results as the same bytes walked in memory, and every component lies
//   inside the partition;
// - when the first component is not a bootable one that reads whole with a
//   good CRC, boot_rescue_partition returns 0 and leaves no archive (the
//   archive of a component that failed its CRC is removed) or an empty one
//   (no bootable component was found).
//   (When it is, the boot path would start it: that input's boot is not run;
//   the walk above covers its reads.)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz/fuzz_board.h"
#include "image/flash.h"
#include "image/image_walk.h"
#include "launch/launch.h"
#include "launch/rescue_boot.h"

namespace {

std::string root;
int partition = -1;       // the board's /dev/mtd-rescue, as the host sees it
FILE* quiet = nullptr;    // where the boot path's messages go (not libFuzzer's)

bool same_component(const ImageComponent& a, const ImageComponent& b) {
    return a.offset == b.offset && memcmp(a.head, b.head, sizeof a.head) == 0 && a.type == b.type &&
           a.total_length == b.total_length && a.parsed.magic == b.parsed.magic;
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size()) == 0);
}

// Walks the partition through the flash and the input in memory side by
// side; returns whether the boot path would start the first component.
bool walk_both(std::span<const uint8_t> bytes) {
    ImageWalk flash = image_walk_begin(flash_image_reader(flash_partition_fd(FLASH_RESCUE)));
    ImageWalk memory = image_walk_begin(image_reader_memory(bytes));
    bool first = true;
    bool bootable = false;
    for (;;) {
        ImageComponent a, b;
        const ImageWalkStatus sa = image_walk_next(&flash, &a);
        const ImageWalkStatus sb = image_walk_next(&memory, &b);
        if (sa != sb || !same_component(a, b)) {
            __builtin_trap();
        }
        if (sa != IMAGE_WALK_COMPONENT) {
            return bootable;
        }
        if (a.offset + a.total_length > bytes.size()) {
            __builtin_trap();
        }
        LoadedComponent la, lb;
        const ImageLoadStatus loaded = image_walk_load(flash, a, &la);
        if (loaded != image_walk_load(memory, b, &lb) || !same_bytes(la.bytes.whole, lb.bytes.whole) ||
            !same_bytes(la.bytes.payload, lb.bytes.payload)) {
            __builtin_trap();
        }
        if (loaded == IMAGE_LOAD_OK && !same_bytes(la.bytes.whole, bytes.subspan(a.offset, a.total_length))) {
            __builtin_trap();
        }
        if (first) {
            bootable = launch_type_is_bootable(a.type) && loaded == IMAGE_LOAD_OK;
            first = false;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    root = fuzz_board_open();
    open_flash_partitions();
    partition = open((root + "/dev/mtd-rescue").c_str(), O_WRONLY);
    quiet = fopen("/dev/null", "w");
    if (partition < 0 || flash_partition_fd(FLASH_RESCUE) < 0 || quiet == nullptr) {
        perror("mtd-rescue");
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(partition, 0) != 0 || (size > 0 && pwrite(partition, data, size, 0) != static_cast<ssize_t>(size))) {
        abort();
    }
    if (walk_both(std::span<const uint8_t>(data, size))) {
        return 0;
    }
    // The boot path tells the operator on standard error, where libFuzzer
    // reports: its lines go to /dev/null (the sanitizers write to the
    // descriptor, not through this stream).
    FILE* saved = stderr;
    stderr = quiet;
    const int booted = boot_rescue_partition();
    stderr = saved;
    struct stat archive {};
    if (booted != 0 || (stat((root + LAUNCH_ARCHIVE_PATH).c_str(), &archive) == 0 && archive.st_size != 0)) {
        __builtin_trap();
    }
    return 0;
}
