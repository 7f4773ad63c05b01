#include "security/lowsec.h"

#include <cstdio>
#include <sys/stat.h>

#include "board/handles.h"
#include "board/platform.h"
#include "boot/boot_env.h"

int low_security_mode() {
    if (boot_flags.lowsec) {
        puts("NOTE: Uboot low security mode override enabled");
        return 1;
    }
    struct stat st {};
    return platform_stat(LOW_SECURITY_MARKER_PATH, &st) == 0 ? 1 : 0;
}

int set_low_security_mode(int on) {
    if (on) {
        UniqueFile marker(platform_fopen(LOW_SECURITY_MARKER_PATH, "w"));
        if (marker) {
            fputs("bazingha\n", marker.get());
        }
    } else {
        platform_unlink(LOW_SECURITY_MARKER_PATH);
    }
    return 0;
}
