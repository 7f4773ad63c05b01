// Shared by the files that lay out and change a simulated board
// (sim/board_layout.h is their public face):
//   sim/board_create.cpp      the board root, and a fresh board (board_create)
//   sim/board_files.cpp       board files by switch path, slots and logs
//   sim/board_flash.cpp       flash partitions and the U-Boot environment
//   sim/board_eeprom_rtc.cpp  the EEPROM and the RTC
//   sim/board_programs.cpp    the board's programs: links, stand-ins, scripts
//   sim/board_config.cpp      sim/board.conf
//   sim/board_usb.cpp         the USB stick
// Every board file is reached through board_resolve_path, as the simulated
// platform reaches it: a symlink anywhere in a board path that leads out of
// the board root is refused, never followed, so that nothing here writes,
// creates or removes anything on the host outside the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "sim/board_layout.h"

// ---- Board files (sim/board_files.cpp)

bool layout_is_directory(const std::string& path);
bool layout_exists_no_follow(const std::string& path);
// The directory of a path ("/" for a name at the top).
std::string layout_parent_of(const std::string& path);
// The root without trailing slashes.
std::string layout_trim_root(const std::string& root);
// Stores the message (when error is not null) and returns false.
bool layout_error(std::string* error, const std::string& message);

// The host path of a board file (see board_resolve_path); empty when it is
// refused or cannot be looked up.
std::string board_file(const std::string& root, const std::string& switch_path, BoardPathUse use);
// mkdir -p of a board directory by switch path, inside the board only.
bool make_board_dirs(const std::string& root, const std::string& switch_dir);
// A whole board file by switch path, replacing what was there: a symlink or
// a hard link in its place is removed, never written through.
bool write_board_file(const std::string& root, const std::string& switch_path, const uint8_t* data, size_t length,
                      mode_t mode);
bool write_board_file(const std::string& root, const std::string& switch_path, const std::vector<uint8_t>& bytes,
                      mode_t mode = 0644);
bool write_board_text(const std::string& root, const std::string& switch_path, const std::string& text,
                      mode_t mode = 0644);
// Opens an existing board file for changing in place: never through a
// symlink, never a file with a second name.
int open_board_file(const std::string& root, const std::string& switch_path, int flags);
// Overwrites bytes of an existing board file in place (size unchanged).
bool patch_board_file(const std::string& root, const std::string& switch_path, size_t offset, const uint8_t* data,
                      size_t length);
// Removes a board file by switch path (a symlink there is removed itself).
bool remove_board_file(const std::string& root, const std::string& switch_path);
std::vector<uint8_t> read_board_file(const std::string& root, const std::string& switch_path);
// A switch path inside the board: absolute, no ".." component.
bool layout_switch_path_ok(const std::string& switch_path);
// Writers accept only an existing board, never "/" or a relative path.
bool writable_board(const std::string& root);

// ---- What board_create lays out, part by part. Each returns false with
// the switch path it could not write in *failed (errno says why).

// The flash partitions, erased (sim/board_flash.cpp).
bool layout_flash_partitions(const std::string& root, std::string* failed);
// The EEPROM and the RTC as the options say (sim/board_eeprom_rtc.cpp).
bool layout_eeprom_rtc(const std::string& root, const BoardOptions& options, std::string* failed);
// The board's programs and its links to host files (sim/board_programs.cpp).
bool layout_programs(const std::string& root, std::string* failed);
// The host file a board link points to (SIM_HOST_LINKS), "" for none.
const char* layout_host_target(const char* switch_path);
