// Platform layer for the simulated board (see sim/README.md). A board is a
// directory, the board root, given by BOOTMGR_SIM_ROOT; sim/board_layout.h
// lays it out. This file holds the board's power-on, time and descriptors;
// it starts every device again at platform_init. The other files of the
// backend:
//   sim/sim_board.cpp     the board record, its settings (sim/board.conf),
//                         contained opens and logs: all a device needs
//   sim/sim_paths.cpp     switch paths, contained in the board root
//   sim/sim_shell.cpp     shell commands and exec
//   sim/sim_files.cpp     whole-file writes (platform_file_write, _sync, rename)
//   sim/sim_net.cpp       the management link, /dev/ttyS0, the working directory
//   sim/sim_powercut.cpp  power cuts at the Nth write (sim/sim_powercut.h)
// and one emulator per device, each with its header, using only
// sim/sim_board.h and never this file:
//   sim/emul_flash.cpp    MTD partitions as NOR flash
//   sim/emul_i2c.cpp      I2C bus 0, handing transfers to the devices below
//   sim/emul_eeprom.cpp   24C64 board EEPROM
//   sim/emul_rtc.cpp      real-time clock
//   sim/emul_cpld.cpp     CPLD register window (/dev/mem)
//   sim/emul_usb.cpp      the USB stick's readiness marker /tmp/usb
// The board's facts (addresses, channels, sizes) are in sim/board_facts.h.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "board/platform.h"
#include "sim/board_root.h"
#include "sim/emul_cpld.h"
#include "sim/emul_eeprom.h"
#include "sim/emul_flash.h"
#include "sim/emul_i2c.h"
#include "sim/emul_rtc.h"
#include "sim/emul_usb.h"
#include "sim/sim_board.h"
#include "sim/sim_powercut.h"

void platform_init() {
    const char* root = getenv("BOOTMGR_SIM_ROOT");
    if (root == nullptr || root[0] != '/') {
        fprintf(stderr, "bootmgr (simulated board): BOOTMGR_SIM_ROOT must name the board root (an absolute path)\n");
        exit(2);
    }
    // Everything the boot manager runs resolves under this directory, so it
    // must be a laid-out board, never the host's root (where "reboot" would
    // be the host's) nor a path that could split the shell commands. Only
    // the resolved path is used from here on: the text as given may hold
    // anything a symlink's name can.
    char resolved[PATH_MAX];
    if (realpath(root, resolved) == nullptr || strcmp(resolved, "/") == 0 || !board_root_chars_safe(resolved) ||
        strlen(resolved) > BOARD_ROOT_MAX_LENGTH || !board_looks_like_board(resolved)) {
        fprintf(stderr,
                "bootmgr (simulated board): %s is not a simulated board (lay one out with simboard create; "
                "letters, digits and / . _ - + , @ only)\n",
                root);
        exit(2);
    }
    sim_board.root = resolved;
    sim_board.time_scale = 1.0;
    sim_board.time_us = 0;
    if (const char* scale = getenv("BOOTMGR_SIM_TIME_SCALE")) {
        double v = strtod(scale, nullptr);
        if (v > 0 && std::isfinite(v)) {
            sim_board.time_scale = v;
        }
    }
    sim_board_load_config();
    sim_flash_reset();
    sim_i2c_reset();
    sim_eeprom_reset();
    sim_rtc_reset();
    sim_cpld_reset();
    sim_powercut_reset();
    sim_usb_reset();
    // Programs started by the boot manager (shell commands, the launcher,
    // the Application OS) find only the board's own programs.
    const std::string& r = sim_board.root;
    std::string path = r + "/bin:" + r + "/sbin:" + r + "/usr/bin:" + r + "/usr/sbin";
    setenv("PATH", path.c_str(), 1);
    // A library preloaded by name (the debug modes' memory checker) is the
    // board's own.
    std::string libraries = r + "/lib";
    setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
}

// The switch's /tmp is a RAM file system: every power-on starts it empty,
// whatever an earlier start-up, its install hooks or its archive left
// there (the low security marker /tmp/lowsec included). A symlink, even
// /tmp itself as one, is removed, never followed.
void platform_power_on() {
    std::filesystem::path tmp = sim_board.root + "/tmp";
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    if (!ec) {
        std::filesystem::create_directory(tmp, ec);
    }
    if (ec) {
        fprintf(stderr, "bootmgr (simulated board): cannot empty %s: %s\n", tmp.c_str(), ec.message().c_str());
        exit(2);
    }
    // Where this run's CPLD writes begin (simboard log --led tells runs apart).
    sim_log_line("/sim/cpld.log", "t=0.000 power on");
    sim_usb_tick();
}

void platform_sleep_us(unsigned long microseconds) {
    sim_board.time_us += microseconds;
    double scaled = static_cast<double>(microseconds) * sim_board.time_scale;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(scaled / 1e6);
    ts.tv_nsec = static_cast<long>(std::fmod(scaled, 1e6) * 1000.0);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    sim_usb_tick();
}

int platform_scale_ms(int milliseconds) {
    if (milliseconds <= 0) {
        return milliseconds;
    }
    double scaled = milliseconds * sim_board.time_scale;
    return scaled < 1.0 ? 1 : static_cast<int>(scaled);
}

int platform_close(int fd) {
    sim_flash_forget(fd);
    sim_i2c_forget(fd);
    return close(fd);
}
