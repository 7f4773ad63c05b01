// The simulated board as its devices see it: the board record (its time
// among other things), its settings (sim/board.conf), its files by switch
// path and its logs. The device emulators (sim/emul_*.cpp) and the
// power-cut facility need nothing else from the backend; the backend
// (sim/platform_sim.cpp) fills the record at power-on and resets the
// devices through their own headers (sim/emul_*.h). Where a switch path
// lies on the host is sim_open's business alone (sim/board_root.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

struct SimBoard {
    std::string root;  // resolved: no symlink, no trailing slash
    double time_scale = 1.0;
    std::map<std::string, std::string> config;  // sim/board.conf, later lines win
    // The board's time since platform_init, in microseconds: the sum of
    // the sleeps' unscaled lengths. Independent of the host's speed and of
    // the time scale, so logs stamped with it are the same on every run.
    uint64_t time_us = 0;
};
extern SimBoard sim_board;

// Reads sim/board.conf into sim_board.config (platform_init).
void sim_board_load_config();

// A setting of sim/board.conf, or nullptr.
const std::string* sim_config(const std::string& key);

// Opens a board file by switch path ("/dev/mem", "/sim/eeprom.bin") with the
// contract of open(2), contained: a path that leads out of the board root
// fails with EACCES, and so does writing a regular file with more than one
// link (a hard link may name a host file). Always close-on-exec.
int sim_open(const std::string& switch_path, int flags, mode_t mode = 0);

// Appends one line to a log file of the board ("/sim/i2c.log").
void sim_log_line(const char* switch_path, const std::string& line);
