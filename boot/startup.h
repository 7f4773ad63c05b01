// Start-up sequence and boot selection: the boot manager's main steps, the
// interrupt flag and the common reboot end.
#pragma once

#include <csignal>
#include <cstdint>

// Set to 1 by the SIGINT handler (Ctrl-C on the console); cleared only by
// the rescue menu.
extern volatile std::sig_atomic_t interrupt_flag;
// USB boot media are looked at in this start-up.
extern uint8_t usb_boot_enabled;
// The slot now being booted is the fall-back after the first slot failed.
extern uint8_t trying_other_slot;

// SIGINT handler: sets interrupt_flag and nothing else.
void interrupt_handler(int signal_number);
// Installs interrupt_handler for SIGINT with an empty mask and no flags (no
// SA_RESTART, so a blocking console read returns EINTR on Ctrl-C).
int install_interrupt_handler();

// 1 or 2 from the EEPROM's boot-image byte; anything else (0 when the EEPROM
// cannot be read) gives 1.
int get_boot_image_slot();

// Sleeps 1 s, runs "reboot", ends the process with status 0.
[[noreturn]] void reboot_system();

// The whole start-up sequence; never returns on a normal path.
int bootmgr_main();
