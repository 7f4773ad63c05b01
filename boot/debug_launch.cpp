#include "boot/debug_launch.h"

#include <cstdio>

#include "board/platform.h"
#include "boot/process.h"

// Placeholder until the debug modes land: there is no debugger to extract.
int extract_gdb(int) { return 0; }

void launch_in_selected_mode() {
    // Normal mode: the launcher of the initial RAM file system replaces the
    // boot manager and runs the Application OS.
    platform_exec("/bin/backtrace");
    fprintf(stderr, "Failed to start Application OS.\n");
    reboot_system();
}
