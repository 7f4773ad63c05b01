// Platform layer for the simulated board (see sim/README.md). A board is a
// directory, the board root, given by BOOTMGR_SIM_ROOT; sim/board_layout.h
// lays it out. This file holds the board itself: its root, configuration,
// power-on, time and descriptors. The paths, the shell and each device are
// files of their own (sim/platform_sim.h lists them).
#include "sim/platform_sim.h"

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

SimBoard sim_board;

namespace {

void load_config() {
    sim_board.config.clear();
    int fd = sim_open("/sim/board.conf", O_RDONLY);
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        char* eq = strchr(line, '=');
        if (line[0] == '#' || eq == nullptr) {
            continue;
        }
        *eq = '\0';
        sim_board.config[line] = eq + 1;  // later lines override earlier ones
    }
    fclose(f);
}

}  // namespace

const std::string* sim_config(const std::string& key) {
    auto it = sim_board.config.find(key);
    return it == sim_board.config.end() ? nullptr : &it->second;
}

void sim_log_line(const char* switch_path, const std::string& line) {
    int fd = sim_open(switch_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        return;
    }
    std::string text = line + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;  // a log line lost is no fault of the boot manager
    close(fd);
}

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
    load_config();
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
