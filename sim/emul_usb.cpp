// The USB stick's readiness. On the switch the initial RAM file system
// mounts the stick on /mnt/usb and then creates /tmp/usb; here the marker
// appears by the board's time, as sim/board.conf says:
//   usb.ready=SECONDS  the marker exists once more than SECONDS of board
//                      time have passed since power-on
//   usb.ready=never    it never appears (a stick that does not mount)
// Without the setting a stick with files on it (a non-empty /mnt/usb) is
// ready from the first moment after power-on; an empty one never is.
#include "sim/emul_usb.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "sim/sim_board.h"

namespace {

struct UsbState {
    bool never = true;
    uint64_t ready_after_us = 0;
};
UsbState usb;

bool stick_has_files() {
    int fd = sim_open("/mnt/usb", O_RDONLY | O_DIRECTORY);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    bool any = false;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            any = true;
            break;
        }
    }
    closedir(d);
    return any;
}

}  // namespace

void sim_usb_reset() {
    usb = UsbState{};
    const std::string* setting = sim_config("usb.ready");
    if (setting == nullptr) {
        usb.never = !stick_has_files();
        return;
    }
    if (*setting == "never") {
        return;
    }
    char* end = nullptr;
    double seconds = strtod(setting->c_str(), &end);
    if (end == setting->c_str() || *end != '\0' || !(seconds >= 0) || seconds > 1e6) {
        return;  // a setting that cannot be read: no stick
    }
    usb.never = false;
    usb.ready_after_us = static_cast<uint64_t>(std::llround(seconds * 1e6));
}

void sim_usb_tick() {
    if (usb.never || sim_board.time_us <= usb.ready_after_us) {
        return;
    }
    int fd = sim_open("/tmp/usb", O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) {
        close(fd);
    }
}
