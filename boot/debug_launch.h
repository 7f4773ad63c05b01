// Debug launch modes: the Application OS under a debugger, a debugger
// server or a memory checker, chosen by the boot environment.
#pragma once

// Copies the debugger out of the other image slot; 1 when done.
int extract_gdb(int slot);
// Starts the Application OS in the mode BootFlags ask for; never returns.
[[noreturn]] void launch_in_selected_mode();
