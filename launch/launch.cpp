/*
 * Turns a bootable component into a running Application OS. The payload goes into
 * LAUNCH_ARCHIVE_PATH, either streamed through the CRC check by launch_copy_checked or written
 * from memory by launch_write_archive. launch_application_os then unpacks that archive in /tmp,
 * runs the install hook and leaves through launch_in_selected_mode. The launch unpacks whatever
 * the file holds, so the archive must be complete before it starts.
 */
#include "launch/launch.h"

#include <cstdlib>
#include <sys/stat.h>

#include "board/handles.h"
#include "board/i2c.h"
#include "board/platform.h"
#include "image/image_format.h"
#include "image/image_walk.h"
#include "launch/debug_launch.h"
#include "process/boot_env.h"
#include "process/process.h"

bool launch_type_is_bootable(uint32_t type) { return type == IMAGE_TYPE_APPLICATION || type == IMAGE_TYPE_DIAGS; }

bool launch_write_archive(FILE* archive, std::span<const uint8_t> payload) {
    return fwrite(payload.data(), 1, payload.size(), archive) == payload.size() && fflush(archive) == 0;
}

LaunchCopy launch_copy_checked(const ImageWalk& walk, const ImageComponent& component, uint32_t from, FILE* out) {
    constexpr size_t kPiece = 256 * 1024;
    ByteBuffer piece = make_byte_buffer(kPiece);
    const uint32_t total = component.total_length;
    // A component shorter than its header, a start beyond its end, or a piece buffer that could
    // not be allocated is all reported as a CRC failure.
    if (!piece || total < IMAGE_HEADER_SIZE || from > total) {
        return LaunchCopy::crc_failed;
    }
    uint8_t stored_crc[4] = {0};
    uint32_t crc = 0xFFFFFFFF;
    bool out_ok = true;
    for (uint32_t at = 0; at < total;) {
        const size_t n = total - at < kPiece ? total - at : kPiece;
        if (!image_walk_read(walk, component, at, piece.get(), n)) {
            return LaunchCopy::crc_failed;
        }
        // The first four bytes hold the CRC of the rest.
        size_t skip = 0;
        // Only the first piece holds bytes below offset 4; they go into stored_crc instead of the
        // CRC, so skip stays 0 for every later piece.
        while (at + skip < 4 && skip < n) {
            stored_crc[at + skip] = piece.get()[skip];
            skip++;
        }
        crc = image_crc32(piece.get() + skip, n - skip, crc);
        if (out_ok && at + n > from) {
            // With from = 64 and the first piece starting at 0, first is 64 and the piece is
            // written from its 65th byte on; every later piece starts past from and is written
            // whole.
            const size_t first = from > at ? from - at : 0;
            out_ok = fwrite(piece.get() + first, 1, n - first, out) == n - first;
        }
        at += static_cast<uint32_t>(n);
    }
    // The stored CRC is read big-endian from those first four bytes.
    if (crc != be32_get(stored_crc)) {
        return LaunchCopy::crc_failed;
    }
    return out_ok && fflush(out) == 0 ? LaunchCopy::written : LaunchCopy::write_failed;
}

void apply_env_setup(FILE* env_setup) {
    char name[512];
    char value[512];
    for (;;) {
        name[0] = '\0';
        value[0] = '\0';
        int got = fscanf(env_setup, "%511s %511s", name, value);
        // When a name is read but no value follows (got is 1), the name is still set, with an
        // empty value.
        if (got < 1) {
            break;
        }
        setenv(name, value, 1);
    }
}

void launch_application_os(int is_diags) {
    platform_sleep_us(1000000);
    char script[128];
    snprintf(script, sizeof script, "cd /tmp \ntar mxzf %s \nrm %s\n", LAUNCH_ARCHIVE_PATH, LAUNCH_ARCHIVE_PATH);
    if (platform_system(script) < 0) {
        fprintf(stderr, "Failed to gunzip Application OS.\n");
        reboot_system();
    }
    i2c_close_buses();
    if (is_diags) {
        puts("install diags image");
        platform_system("mkdir -p /tmp/home/bin");
        platform_system("mv /tmp/mpdiag.elf.strip /tmp/home/bin/mp.elf.strip");
    }
    struct stat st {};
    if (platform_stat("/tmp/home/bin/install.sh", &st) == 0) {
        puts("Running install script");
        platform_system("/tmp/home/bin/install.sh");
        UniqueFile env_setup(platform_fopen("/tmp/home/bin/env-setup", "r"));
        if (env_setup) {
            apply_env_setup(env_setup.get());
        }
    }
    if (boot_flags.shell) {
        puts("Dropping into shell");
        platform_system("/bin/sh\n");
        puts("Dropping out of shell");
    }
    launch_in_selected_mode();
}
