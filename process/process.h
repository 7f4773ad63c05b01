// What every part of the boot manager may call about the process itself:
// the interrupt flag that Ctrl-C sets, the flag a hung-up console sets, and
// the common end of every path that cannot start the Application OS. A
// leaf: it calls nothing but the platform layer, so the boot, rescue and
// security code all call down into it.
#pragma once

#include <csignal>
#include <cstddef>

// Set to 1 by the SIGINT handler (Ctrl-C on the console); cleared only by
// the rescue menu.
extern volatile std::sig_atomic_t interrupt_flag;

// SIGINT handler: sets interrupt_flag and nothing else.
void interrupt_handler(int signal_number);
// Installs interrupt_handler for SIGINT with an empty mask and no flags (no
// SA_RESTART, so a blocking console read returns EINTR on Ctrl-C).
int install_interrupt_handler();

// Set to 1 by the SIGHUP handler: the console's line was hung up (a serial
// line that dropped). Nothing else happens then: the console's reads find
// the end of input on their own (console_input_closed), and whatever runs,
// an install above all, goes on to its end.
extern volatile std::sig_atomic_t hangup_flag;

// SIGHUP handler: sets hangup_flag and nothing else.
void hangup_handler(int signal_number);
// Installs hangup_handler for SIGHUP, with SA_RESTART: a hang-up interrupts
// no read or write, which then see the hung-up line themselves (end of
// input, EIO). A handler rather than ignoring the signal, so that programs
// started later get the default action again.
int install_hangup_handler();

// Sleeps 1 s, runs "reboot", ends the process with status 0.
[[noreturn]] void reboot_system();

// Writes `text` into `out` as one single-quoted shell word (a quote inside
// is written '\'' : the word closes, an escaped quote, the word opens again),
// so that nothing in it can end a command or start another. False, with
// `out` unusable, when it does not fit in `out_size` bytes.
bool shell_quote(const char* text, char* out, size_t out_size);
