#include "security/diags.h"

#include "boot/rescue_boot.h"

// Placeholder until the security gate (developer images, low security mode,
// physical presence) and the optional erase of /user land: the diagnostics
// start boots the rescue partition directly and returns when that fails.
int run_standalone_diags() {
    boot_rescue_partition();
    return 1;
}
