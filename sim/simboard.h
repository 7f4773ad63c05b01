// What the files of simboard share (sim/README.md, "simboard"): each command
// or family of commands is a file of its own, run from simboard.cpp's
// command table.
//   simboard.cpp         main, the command table, usage and help, numbers
//   simboard_board.cpp   create, env, slot, file, program, usb, config
//   simboard_eeprom.cpp  eeprom, boot-image, usb-marker, serial, rtc
//   simboard_log.cpp     log, and the location LED read from the CPLD log
//   simboard_status.cpp  status
//   simboard_run.cpp     run: the boot manager on the board, on a terminal
//                        of its own or with a TFTP server
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The commands: the board root (resolved; create's as given) and the
// arguments after it; the exit status.
int simboard_create(const std::string& given, int argc, char** argv);
int simboard_status(const std::string& root, int argc, char** argv);
int simboard_env(const std::string& root, int argc, char** argv);
int simboard_boot_image(const std::string& root, int argc, char** argv);
int simboard_usb_marker(const std::string& root, int argc, char** argv);
int simboard_eeprom(const std::string& root, int argc, char** argv);
int simboard_serial(const std::string& root, int argc, char** argv);
int simboard_rtc(const std::string& root, int argc, char** argv);
int simboard_slot(const std::string& root, int argc, char** argv);
int simboard_file(const std::string& root, int argc, char** argv);
int simboard_program(const std::string& root, int argc, char** argv);
int simboard_usb(const std::string& root, int argc, char** argv);
int simboard_config(const std::string& root, int argc, char** argv);
int simboard_log(const std::string& root, int argc, char** argv);
int simboard_run(const std::string& root, int argc, char** argv);

// A usage error of the command being run: what was wrong, then its usage;
// returns the exit status 2.
int simboard_usage_error(const std::string& message);
// An argument the command does not take (an unknown option or one too many).
int simboard_unexpected(const char* arg);
// "simboard: MESSAGE" on standard error; returns the exit status 1.
int simboard_fail(const std::string& message);

// A whole C-style number (decimal, 0x hex or 0 octal) no larger than max.
bool simboard_parse_number(const char* text, unsigned long max, unsigned long* value);
// YYMMDDhhmmss -> RTC registers 0..6 (BCD seconds .. year); the weekday
// register counts Sunday as 1 (simboard_eeprom.cpp).
bool simboard_parse_rtc(const char* text, std::array<uint8_t, 7>* regs);
// The serial number's bytes as text, "(blank)" when all are zero.
std::string simboard_serial_text(const std::vector<uint8_t>& serial);
// The USB boot marker's byte and what it does.
std::string simboard_usb_marker_text(uint8_t v);

// The location LED over one run of the boot manager, read from the CPLD
// write log (simboard_log.cpp).
struct SimboardLedRun {
    std::vector<unsigned> series;  // blinks per series
    bool written = false;
    bool lit_at_end = false;
};
std::vector<SimboardLedRun> simboard_led_runs(const std::string& log);
std::string simboard_led_run_text(const SimboardLedRun& run);
