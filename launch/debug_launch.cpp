#include "launch/debug_launch.h"

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

#include "board/file_create.h"
#include "board/handles.h"
#include "board/platform.h"
#include "image/image_format.h"
#include "process/boot_env.h"
#include "process/process.h"

namespace {

constexpr size_t kCopyChunk = 64 * 1024;
constexpr const char* kProgram = "/tmp/home/bin/mp.elf.strip";

const char* slot_path(int slot) { return slot == 1 ? "/user/images/image1" : "/user/images/image2"; }

// Copies length bytes from the slot file's current position to the output
// in chunks; false when the file ends first or a write fails.
bool copy_payload(FILE* from, FILE* to, uint32_t length) {
    static uint8_t chunk[kCopyChunk];
    uint32_t left = length;
    while (left > 0) {
        size_t want = left < kCopyChunk ? left : kCopyChunk;
        size_t got = fread(chunk, 1, want, from);
        if (got != want || fwrite(chunk, 1, got, to) != got) {
            return false;
        }
        left -= static_cast<uint32_t>(got);
    }
    return fflush(to) == 0;
}

// Runs a debug command through the shell and restarts the switch when it
// ends: ending the debugger or the program restarts the switch.
[[noreturn]] void run_then_reboot(const char* command) {
    platform_system(command);
    reboot_system();
}

}  // namespace

int extract_gdb(int slot) {
    if (slot != 1 && slot != 2) {
        return 0;
    }
    const int source_slot = slot == 1 ? 2 : 1;
    printf("Extracting GDB from image slot %d\n", source_slot);
    UniqueFile source(platform_fopen(slot_path(source_slot), "rb"));
    if (!source) {
        fprintf(stderr, "Failed to open GDB image (from slot %d)\n", source_slot);
        return 0;
    }
    UniqueFile out(file_create_new_stream(GDB_COMPRESSED_PATH, 0666));
    if (!out) {
        fprintf(stderr, "Failed to open GDB output file.\n");
        return 0;
    }
    uint8_t head[IMAGE_HEADER_SIZE];
    if (fread(head, 1, sizeof head, source.get()) != sizeof head) {
        fprintf(stderr, "GDB image in slot %d is too short.\n", source_slot);
        out.reset();
        platform_unlink(GDB_COMPRESSED_PATH);
        return 0;
    }
    const ImageHeader header = image_header_decode(head);
    // The magic word as stored: a version-2 or -3 header (bit 31 set) is no
    // debugger image.
    if (header.magic != IMAGE_TYPE_APPLICATION && header.magic != IMAGE_TYPE_DIAGS) {
        fprintf(stderr, "Image has invalid header 0x%x\n", header.magic);
        out.reset();
        platform_unlink(GDB_COMPRESSED_PATH);
        return 0;
    }
    printf("Found GDB image %d of length = %u.\n", source_slot, header.len);
    const bool copied = copy_payload(source.get(), out.get(), header.len);
    source.reset();
    out.reset();
    if (!copied) {
        // Half a debugger must not be unpacked and started.
        fprintf(stderr, "GDB image in slot %d is too short.\n", source_slot);
        platform_unlink(GDB_COMPRESSED_PATH);
        return 0;
    }
    puts("decompressing GDB....");
    // gunzip does not unpack over an existing file, and chmod would follow a
    // symbolic link there: whatever the name holds goes first.
    platform_unlink(GDB_PATH);
    platform_system("gunzip /tmp/gdb.gz");
    platform_system("chmod +x /tmp/gdb");
    return 1;
}

void launch_in_selected_mode() {
    char command[128];
    if (boot_flags.gdbserver) {
        snprintf(command, sizeof command, "%s/bin/gdbserver :%d %s\n",
                 boot_flags.memchk ? "LD_PRELOAD=libduma.so.0.0.0 " : "", static_cast<int>(boot_flags.gdbport),
                 kProgram);
        run_then_reboot(command);
    }
    if (boot_flags.gdb) {
        struct stat st {};
        if (platform_stat(GDB_PATH, &st) == 0) {
            puts("*** Launching under GDB ***");
            snprintf(command, sizeof command, "%s %s", GDB_PATH, kProgram);
            run_then_reboot(command);
        }
        puts("**** GDB mode selected but GDB not available. Please install GDB image ***");
    } else if (boot_flags.memchk) {
        snprintf(command, sizeof command, "LD_PRELOAD=libduma.so.0.0.0 %s\n", kProgram);
        run_then_reboot(command);
    }
    // Normal mode: the launcher of the initial RAM file system replaces the
    // boot manager and runs the Application OS.
    platform_exec("/bin/backtrace");
    fprintf(stderr, "Failed to start Application OS.\n");
    reboot_system();
}
