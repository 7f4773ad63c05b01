// Drives the installer on a simulated board as the boot manager's callers
// will (USB start-up, rescue downloads): the start-up steps the installer
// relies on, then one call. The operator answers on the console.
//
//   install_driver install PATH SKIP_IF_SAME SLOT
//   install_driver versions
//   install_driver log FILE SOURCE
//
// With INSTALL_DRIVER_PEAK set, the program's peak resident memory (VmHWM of
// its own address space, which counts nothing from before the exec) goes to
// standard error at the end as "peak_rss_kib N".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/i2c.h"
#include "board/platform.h"
#include "crypto/crypto.h"
#include "image/flash.h"
#include "install/install_files.h"
#include "install/installed_versions.h"
#include "install/installer.h"
#include "process/process.h"
#include "security/keystore.h"

namespace {

void report_peak() {
    if (getenv("INSTALL_DRIVER_PEAK") == nullptr) {
        return;
    }
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
        long kib = 0;
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            fprintf(stderr, "peak_rss_kib %ld\n", kib);
        }
    }
    if (status != nullptr) {
        fclose(status);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    platform_init();
    install_interrupt_handler();
    i2c_open_buses();
    open_flash_partitions();
    CRYPTO_init();
    load_system_keys();
    if (argc == 5 && strcmp(argv[1], "install") == 0) {
        int result = install_image(argv[2], static_cast<uint8_t>(atoi(argv[3])), atoi(argv[4]));
        printf("install_image returned %d\n", result);
        report_peak();
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "versions") == 0) {
        return show_installed_versions();
    }
    if (argc == 4 && strcmp(argv[1], "log") == 0) {
        printf("write_install_log returned %d\n", write_install_log(argv[2], argv[3]));
        return 0;
    }
    fprintf(stderr, "usage: install_driver install PATH SKIP SLOT | versions | log FILE SOURCE\n");
    return 2;
}
