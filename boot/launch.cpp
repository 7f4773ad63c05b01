/*
 * Writes a bootable component's payload to the launch archive, then unpacks it in /tmp, runs an
 * install script if one was unpacked, applies its env-setup pairs with setenv, opens a shell when
 * the boot flags ask, and hands over to the selected launch mode. launch_application_os never
 * returns: it either replaces the process or reboots.
 */
#include "boot/launch.h"

#include <cstdlib>
#include <sys/stat.h>

#include "board/handles.h"
#include "board/i2c.h"
#include "board/platform.h"
#include "boot/boot_env.h"
#include "boot/debug_launch.h"
#include "boot/process.h"
#include "image/image_format.h"

bool launch_type_is_bootable(uint32_t type) { return type == IMAGE_TYPE_APPLICATION || type == IMAGE_TYPE_DIAGS; }

bool launch_write_archive(FILE* archive, std::span<const uint8_t> payload) {
    // The fflush is part of the check, so a full /tmp is reported here and not only when the file
    // is closed.
    return fwrite(payload.data(), 1, payload.size(), archive) == payload.size() && fflush(archive) == 0;
}

void apply_env_setup(FILE* env_setup) {
    char name[512];
    char value[512];
    for (;;) {
        name[0] = '\0';
        value[0] = '\0';
        // A name without a value (got == 1) still sets the variable, to an empty string, since
        // value was cleared. EOF or a read error stops the loop, and a token longer than 511
        // characters is split into further tokens.
        int got = fscanf(env_setup, "%511s %511s", name, value);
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
