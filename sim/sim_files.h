// The simulated board's side of the platform layer's whole-file writes
// (board/platform.h: platform_file_write, platform_file_sync,
// platform_rename).
#pragma once

#include <string>

// Called by platform_init with the board root: paths map under it, and the
// power-cut settings are read again (sim/sim_powercut.h).
void sim_files_init(const std::string& root);
