// Lays out and changes a simulated board: a directory (the board root) that
// mirrors the switch's file system, with the simulator's own files under
// ROOT/sim. Used by the simboard tool and by the tests; sim/README.md
// describes the board for its users.
//
// Board root layout:
//   bin/ sbin/ usr/bin/ usr/sbin/   the board's programs (busybox links and
//                                   stand-ins); the only PATH of the board
//   dev/mtd-uboot ... dev/mtd-rescue  flash partitions (NOR model)
//   dev/i2c-0                       marker: I2C bus 0 exists
//   dev/mem                         the 256-byte CPLD register window
//   dev/urandom                     link to the host's random source
//   tmp/ user/images/ mnt/usb/      the switch's directories
//   sim/board.conf                  erase sizes and fault injection
//   sim/eeprom.bin                  board EEPROM contents (8 KiB, 24C64)
//   sim/rtc.bin                     RTC registers 0..6, BCD (absent: host clock)
//   sim/i2c.log                     one line per I2C transaction
//   sim/commands.log                one line per stand-in command run
//   sim/cpld.log                    one line per CPLD register write, with
//                                   the board's time
// Sizes and addresses are in sim/board_facts.h.
//
// Programs: bin/busybox links to the host's static busybox and the busybox
// applets the boot manager uses are links to it. bin/sh is the host's bash,
// not busybox: Debian's busybox ash runs its own applets before searching
// PATH, so a "reboot" or "date" run through it would reach the host instead
// of the board's stand-ins. bash honours PATH and understands the ash
// extensions the boot manager's commands use ("&>").
// Stand-ins (reboot, date, mount, umount, flash_eraseall, ifconfig, route,
// dhclient, gdbserver) append "NAME ARGS" (just "NAME" without arguments) to
// sim/commands.log, with the board root removed from the arguments and
// "LD_PRELOAD=LIB " before it when that was set, and exit 0; reboot first prints "reboot: Restarting system" on the console, as the
// switch's kernel does. bin/backtrace logs "backtrace" and runs
// /tmp/home/bin/mp.elf.strip with the board's sh when that resolves inside
// the board. lib/libduma.so.0.0.0 is the memory-checking library's stand-in
// (sim/duma_standin.c), when the build made it.
//
// Every board file is reached as the simulated platform reaches it
// (board_resolve_path): a symlink that leads out of the board root is
// refused, never followed, so these functions never write, create or remove
// anything outside the board.
//
// The board root goes into shell text, so it is refused when it holds
// anything but letters, digits and / . _ - + , @, or is longer than
// BOARD_ROOT_MAX_LENGTH. The board's own scripts do not name it: they find
// the board from where they lie, so a board may be copied or moved.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/board_facts.h"
#include "sim/board_root.h"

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

// Checks a board root for use: resolves it to a canonical absolute path in
// *resolved, refuses "/" and unsafe characters, and (unless for_create)
// requires an existing board. For create, an existing non-empty directory
// must already be a board. Returns false with a message in *error.
bool board_resolve_root(const std::string& given, bool for_create, std::string* resolved, std::string* error);


// Creates a fresh board at root (the directory is created). On an existing
// board it starts over: the environment, EEPROM, RTC, CPLD window and logs
// are laid out anew and every flash partition is erased; other files (slot
// images, /tmp, /user) are kept. Returns false with a message in *error on
// failure.
bool board_create(const std::string& root, const BoardOptions& options, std::string* error);

// Writes the U-Boot environment partition: 4-byte CRC, then NAME=VALUE
// entries each ended by NUL, an extra NUL, the rest 0xFF... as U-Boot lays
// it out. Raw variant writes the bytes after the CRC as given.
// Layout: CRC-32 (zlib's) of bytes 4..0x1FFF stored big-endian as on the
// switch, the entries, an extra NUL, 0x00 up to SIM_ENV_AREA_SIZE, then
// 0xFF. set_env refuses entries without a name and '=' and an environment
// that does not fit the area; the raw bytes may run past the area (not past
// the partition). Every writer below refuses a root that is not a board.
bool board_set_env(const std::string& root, const std::vector<std::string>& vars);
bool board_set_env_raw(const std::string& root, const std::vector<uint8_t>& bytes_after_crc);
// The NAME=VALUE entries of the environment area, in order.
std::vector<std::string> board_get_env(const std::string& root);

// EEPROM bytes (file sim/eeprom.bin).
bool board_eeprom_write(const std::string& root, uint16_t offset, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> board_eeprom_read(const std::string& root, uint16_t offset, size_t count);

// RTC registers (sim/rtc.bin), or none: the RTC follows the host clock.
bool board_set_rtc(const std::string& root, const std::array<uint8_t, 7>& registers);
bool board_set_rtc_host_clock(const std::string& root);

// Slot files /user/images/image1 and image2; an empty vector removes it.
bool board_set_slot(const std::string& root, int slot, const std::vector<uint8_t>& image);

// Whole files by switch path ("/dev/mtd-rescue", "/tmp/x"): read and write.
// Paths must be absolute without ".." components, and every directory on
// the way must resolve inside the board. Writing an existing flash
// partition (/dev/mtd-*) keeps its size: the bytes land at offset 0 and the
// rest reads erased (0xFF), as after erasing and programming; bytes larger
// than the partition are refused. Other files are replaced (a symlink or a
// hard link there is replaced, never written through). Missing files, and
// files that resolve outside the board, read as empty.
bool board_write_file(const std::string& root, const std::string& switch_path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> board_read_file(const std::string& root, const std::string& switch_path);

// The USB stick: a file on it (/mnt/usb/NAME, NAME without '/'), removed
// with an empty vector; and when its readiness marker /tmp/usb appears
// ("never", or seconds of board time after power-on, sim/README.md).
bool board_usb_put(const std::string& root, const std::string& name, const std::vector<uint8_t>& bytes);
bool board_usb_ready(const std::string& root, const std::string& when);

// Checks a setting of sim/board.conf: a known key (sim/README.md) with a
// value it takes. False with a message naming the key and what it takes.
bool board_config_check(const std::string& key, const std::string& value, std::string* error);
// Appends "key=value" to sim/board.conf (erase sizes, faults); refuses a
// setting board_config_check refuses.
bool board_set_config(const std::string& root, const std::string& key, const std::string& value);

// Checks one entry for the U-Boot environment as an operator gives it: a
// name without blanks or control characters, then "=VALUE" (or nothing,
// to remove it), the value without control characters.
bool board_env_entry_check(const std::string& entry, std::string* error);

// The board's scripts find the board from where they lie. A board laid out
// by an older simboard has scripts that begin "#!ROOT/bin/sh" and name ROOT
// in their text; when ROOT is not where the board now is (copied or moved),
// they are written anew for any place and *old_root says where it was
// (empty when nothing needed changing).
bool board_relocate(const std::string& root, std::string* old_root, std::string* error);

// Replaces a stand-in program (by switch path, e.g. "/bin/reboot") with a
// shell script body run by the board's sh (the host's bash).
bool board_set_program(const std::string& root, const std::string& switch_path, const std::string& script_body);

// A whole host file (empty when it cannot be read).
std::vector<uint8_t> read_host_file(const std::string& path);

// Contents of sim/commands.log, sim/i2c.log and sim/cpld.log.
std::string board_command_log(const std::string& root);
std::string board_i2c_log(const std::string& root);
std::string board_cpld_log(const std::string& root);
