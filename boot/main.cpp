#include "board/platform.h"
#include "boot/startup.h"

int main() {
    platform_init();
    return bootmgr_main();
}
