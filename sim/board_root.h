// What makes a directory a usable board root. Shared by the simulated
// platform backend, which refuses to run anywhere else, and by the board
// layout tool.
#pragma once

#include <string>

// Longest board root: it must fit into the #! line of the board's scripts.
constexpr size_t BOARD_ROOT_MAX_LENGTH = 100;

// Only letters, digits and / . _ - + , @: the root is pasted into the shell
// commands the boot manager runs, so nothing in it may split or quote words.
bool board_root_chars_safe(const std::string& root);

// The directory holds a laid-out board (sim/board.conf and dev/mem).
bool board_looks_like_board(const std::string& root);
