// Debug launch modes: the Application OS under a debugger, a debugger
// server or a memory checker, chosen by the boot environment. The debugger
// itself is kept as an image in the slot that is not booted: a version-1
// Application or Diagnostics header followed by the gzip-compressed program.
#pragma once

inline constexpr const char* GDB_COMPRESSED_PATH = "/tmp/gdb.gz";
inline constexpr const char* GDB_PATH = "/tmp/gdb";

// Copies the debugger out of the other image slot (slot 1 for 2, 2 for 1)
// to /tmp/gdb.gz and unpacks it to /tmp/gdb; 1 when done. The USB image
// (slot 3) has no other slot: 0.
int extract_gdb(int slot);
// Starts the Application OS in the mode BootFlags ask for; never returns.
[[noreturn]] void launch_in_selected_mode();
