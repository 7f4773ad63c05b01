#include <cstdio>

#include "board/platform.h"
#include "boot/startup.h"

int main() {
    // Line by line on whatever the console is, so that dialogue (standard
    // output) and boot failures (standard error) keep their order.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    platform_init();
    platform_power_on();
    return bootmgr_main();
}
