#include "security/diags.h"

#include <cstdint>
#include <cstdio>

#include "board/platform.h"
#include "console/console.h"
#include "launch/rescue_boot.h"
#include "security/lowsec.h"
#include "security/signature.h"

namespace {

// The erase of /user, line printed then command run, in this order. Fixed
// texts: nothing the operator types reaches the shell.
struct EraseStep {
    const char* line;
    const char* command;
};
constexpr EraseStep kEraseUser[] = {
    {"unmount filesystem", "/bin/umount /user &> /dev/null"},
    {"\nErasing filesystem for clean install", "flash_eraseall /dev/mtd-user-char"},
    {"Mounting...", "/bin/mount -o sync -t jffs2 /dev/mtd-user /user &> /dev/null"},
    {"creating default filesystem", "mkdir /user/images &> /dev/null"},
};

// Developer images, or else low security mode (asked only then).
bool diags_allowed() {
    if (developer_images_operational() == 1) {
        puts("NOTE: switch running developer signed images");
        return true;
    }
    return low_security_mode() == 1;
}

}  // namespace

int run_standalone_diags() {
    if (!diags_allowed()) {
        puts("Standalone diags cannot be run on a secured switch");
        puts("Please establish physical presence first");
        return 0;
    }
    printf("Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: ");
    fflush(stdout);
    uint8_t key = console_read_key();
    putchar('\n');
    if (key == 'y' || key == 'Y') {
        for (const EraseStep& step : kEraseUser) {
            puts(step.line);
            platform_system(step.command);
        }
    }
    puts("Booting diags image...");
    boot_rescue_partition();
    return 1;
}
