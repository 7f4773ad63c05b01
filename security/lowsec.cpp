#include "security/lowsec.h"

#include <cstdio>
#include <sys/stat.h>

#include "board/file_create.h"
#include "board/handles.h"
#include "board/platform.h"
#include "process/boot_env.h"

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
        // A new file in place of whatever the name held: never the target
        // of a link there (a key file, say).
        UniqueFile marker(file_create_new_stream(LOW_SECURITY_MARKER_PATH, 0666));
        if (marker) {
            fputs("bazingha\n", marker.get());
        }
    } else {
        platform_unlink(LOW_SECURITY_MARKER_PATH);
    }
    return 0;
}
