// The rescue menu's actions of the rescue subsystem: the downloads (TFTP,
// XMODEM), the USB file chooser and the MAC address entry. The menu ignores
// their results.
#pragma once

// The download file of the TFTP and XMODEM rescues.
constexpr const char* RESCUE_DOWNLOAD_PATH = "/tmp/image";

// T: configure the management port, fetch an image by TFTP and install it.
// The installer's result, or 0 when abandoned or nothing was fetched.
int tftp_rescue();
// X: receive an image by XMODEM-1K on the console and install it. The
// installer's result, or 0 when nothing was received.
int xmodem_rescue();
// U: choose a file on the USB stick and install it. The installer's result,
// or 0.
int usb_install_chooser();
// M: set the management port's MAC address. 1 after the command ran, 0 when
// abandoned.
int set_mac_address();

// The console line switched to 115200 bit/s raw for the download, after the
// operator's Enter: the descriptor of /dev/ttyS0, or -1 when it cannot be
// opened (nothing changed then).
int serial_switch_to_download_speed();
// Puts the saved settings back and waits for the operator's Enter; returns
// at once for a descriptor of -1. Closes the descriptor.
void serial_restore_speed(int fd);

// The tftp command for a file name and a server: the name is handed to the
// shell as one single-quoted word. 1, or 0 when it does not fit.
int tftp_format_command(const char* name, const char* server, char* out, size_t capacity);
