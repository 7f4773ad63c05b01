// Shared between the files of the simulated platform backend: the board
// record, its configuration (sim/board.conf) and logs, contained file access,
// and the hooks through which sim/platform_sim.cpp resets the device
// emulators and forgets their descriptors. Each device is one file:
//   sim/sim_paths.cpp     switch paths, contained in the board root
//   sim/sim_shell.cpp     shell commands and exec
//   sim/emul_flash.cpp    MTD partitions as NOR flash
//   sim/emul_i2c.cpp      I2C bus 0, handing transfers to the devices below
//   sim/emul_eeprom.cpp   24C64 board EEPROM
//   sim/emul_rtc.cpp      real-time clock
//   sim/emul_cpld.cpp     CPLD register window (/dev/mem)
//   sim/sim_files.cpp     whole-file writes (platform_file_write, _sync, rename)
//   sim/sim_powercut.cpp  power cuts at the Nth write (sim/sim_powercut.h)
//   sim/emul_usb.cpp      the USB stick's readiness marker /tmp/usb
// The board's facts (addresses, channels, sizes) are in sim/board_facts.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

#include "sim/board_root.h"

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

// A setting of sim/board.conf, or nullptr.
const std::string* sim_config(const std::string& key);

// Opens a board file by switch path ("/dev/mem", "/sim/eeprom.bin") with the
// contract of open(2), contained: a path that leads out of the board root
// fails with EACCES, and so does writing a regular file with more than one
// link (a hard link may name a host file). Always close-on-exec.
int sim_open(const std::string& switch_path, int flags, mode_t mode = 0);

// Appends one line to a log file of the board ("/sim/i2c.log").
void sim_log_line(const char* switch_path, const std::string& line);

// Device emulators: start again (platform_init), forget a descriptor
// (platform_close).
void sim_flash_reset();
void sim_flash_forget(int fd);
void sim_i2c_reset();
void sim_i2c_forget(int fd);
void sim_eeprom_reset();
void sim_rtc_reset();
void sim_cpld_reset();
// Re-reads the powercut.* settings and counts writes from zero.
void sim_powercut_reset();
// Re-reads usb.ready; sim_usb_tick creates /tmp/usb once the board's time
// has passed it (called at power-on and after every sleep).
void sim_usb_reset();
void sim_usb_tick();

// The CPLD's I2C channel register as the board holds it now, or -1.
int sim_cpld_i2c_channel();

// I2C devices behind the bus: one transfer each, as i2c-dev passes it.
// Results as write(2)/read(2) (-1 with errno set).
ssize_t sim_eeprom_write(const uint8_t* bytes, size_t length);
ssize_t sim_eeprom_read(uint8_t* out, size_t length);
ssize_t sim_rtc_write(const uint8_t* bytes, size_t length);
ssize_t sim_rtc_read(uint8_t* out, size_t length);
