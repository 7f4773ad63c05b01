// Lays out and changes a simulated board: a directory (the board root) that
// mirrors the switch's file system, with the simulator's own files under
// ROOT/sim. Used by the simboard tool and by the tests.
//
// Board root layout:
//   bin/ sbin/ usr/bin/ usr/sbin/   the board's programs (busybox links and
//                                   stand-ins); the only PATH of the board
//   dev/mtd-uboot ... dev/mtd-rescue  flash partitions (NOR model)
//   dev/i2c-0                       marker: I2C bus 0 exists
//   dev/mem                         the 256-byte CPLD register window
//   tmp/ user/images/ mnt/usb/      the switch's directories
//   sim/board.conf                  erase sizes and fault injection
//   sim/eeprom.bin                  board EEPROM contents (8 KiB, 24C64)
//   sim/rtc.bin                     RTC registers 0..6, BCD (absent: host clock)
//   sim/i2c.log                     one line per I2C transaction
//   sim/commands.log                one line per stand-in command run
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BoardOptions {
    uint32_t erase_size = 0x10000;
    // Twelve raw serial-number bytes at EEPROM 0x09C.
    std::array<uint8_t, 12> serial{'Q', '9', 'D', '0', '0', '0', '0', '0', '0', '1', '2', '3'};
    uint8_t boot_image = 1;   // EEPROM 0x100
    uint8_t usb_marker = 0;   // EEPROM 0x13B
    // RTC registers 0..6 (seconds .. year), BCD. Default 2026-12-24 17:30:45.
    std::array<uint8_t, 7> rtc{0x45, 0x30, 0x17, 0x04, 0x24, 0x12, 0x26};
    bool rtc_from_host = false;  // no sim/rtc.bin: the RTC follows the host clock
    std::vector<std::string> env{"bootdelay=3", "baudrate=115200"};
};

// Creates a fresh board at root (the directory is created; existing board
// files are replaced). Returns false with a message in *error on failure.
bool board_create(const std::string& root, const BoardOptions& options, std::string* error);

// Writes the U-Boot environment partition: 4-byte CRC, then NAME=VALUE
// entries each ended by NUL, an extra NUL, the rest 0xFF... as U-Boot lays
// it out. Raw variant writes the bytes after the CRC as given.
bool board_set_env(const std::string& root, const std::vector<std::string>& vars);
bool board_set_env_raw(const std::string& root, const std::vector<uint8_t>& bytes_after_crc);

// EEPROM bytes (file sim/eeprom.bin).
bool board_eeprom_write(const std::string& root, uint16_t offset, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> board_eeprom_read(const std::string& root, uint16_t offset, size_t count);

// RTC registers (sim/rtc.bin).
bool board_set_rtc(const std::string& root, const std::array<uint8_t, 7>& registers);

// Slot files /user/images/image1 and image2; an empty vector removes it.
bool board_set_slot(const std::string& root, int slot, const std::vector<uint8_t>& image);

// Whole files by switch path ("/dev/mtd-rescue", "/tmp/x"): read and write.
bool board_write_file(const std::string& root, const std::string& switch_path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> board_read_file(const std::string& root, const std::string& switch_path);

// Appends "key=value" to sim/board.conf (erase sizes, faults).
bool board_set_config(const std::string& root, const std::string& key, const std::string& value);

// Replaces a stand-in program (by switch path, e.g. "/bin/reboot") with a
// shell script body run by the board's busybox sh.
bool board_set_program(const std::string& root, const std::string& switch_path, const std::string& script_body);

// Contents of sim/commands.log and sim/i2c.log.
std::string board_command_log(const std::string& root);
std::string board_i2c_log(const std::string& root);
