#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "board/platform.h"
#include "boot/startup.h"

namespace {

// Standard input, output and error must be open before anything else is
// opened: a device that got descriptor 0, 1 or 2 would receive console text
// (the U-Boot environment, the EEPROM's bus). Any that is closed gets
// /dev/null. Without /dev/null nothing can be opened safely: stop.
void standard_descriptors_open() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor: this one, as those below are open.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd != fd) {
            _exit(1);
        }
    }
}

}  // namespace

int main() {
    standard_descriptors_open();
    // Line by line on whatever the console is, so that dialogue (standard
    // output) and boot failures (standard error) keep their order.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    platform_init();
    platform_power_on();
    return bootmgr_main();
}
