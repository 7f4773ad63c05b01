// What makes a directory a usable board root, and a path a board path.
// Shared by the simulated platform backend, which refuses to run anywhere
// else and to reach anything outside the root, and by the board layout
// tool.
#pragma once

#include <string>

// Longest board root: it must fit into the #! line of the board's scripts.
constexpr size_t BOARD_ROOT_MAX_LENGTH = 100;

// Only letters, digits and / . _ - + , @: the root is pasted into the shell
// commands the boot manager runs, so nothing in it may split or quote words.
bool board_root_chars_safe(const std::string& root);

// The directory holds a laid-out board (sim/board.conf and dev/mem).
bool board_looks_like_board(const std::string& root);

// How a board path is used:
//   read   read, list, test or run what it names; the board's own links to
//          host files (SIM_HOST_LINKS, by those names) may be followed out
//   write  write or create what it names
//   name   act on the name itself (lstat, unlink, replace): its last
//          component is not followed, so a symlink there is the link
enum class BoardPathUse { read, write, name };

// The host path a switch path ("/tmp/image") names on the board at root,
// resolved with every symlink followed (for `name`, all but the last
// component), so that it holds no symlink for the caller to follow again.
// A path that does not exist yet resolves through its directory. Refused
// with errno EACCES when it leads out of the board root (an absolute or
// climbing symlink, "..", a symlink to nothing), else false with the errno
// of the failed lookup (ENOENT, ENOTDIR). Hard links cannot be told apart
// this way; writers check the link count themselves.
bool board_resolve_path(const std::string& root, const std::string& switch_path, BoardPathUse use,
                        std::string* host);

// The host path that board_resolve_path gave for the switch path is a
// character or block device other than the board's own links to host files
// (SIM_HOST_LINKS, by those names): a host device behind a board name, such
// as a device node made among the USB stick's files, which the board lets
// nothing open or read. The board's own devices are plain files.
bool board_host_device(const std::string& switch_path, const std::string& host);
