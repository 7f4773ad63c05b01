// Rescue menu actions whose dialogues are still to come: the downloads
// (TFTP, XMODEM), the USB file chooser and the MAC address entry. Each
// returns 0; the menu ignores the result.
#pragma once

// T: configure the management port, fetch an image by TFTP and install it.
int tftp_rescue();
// X: receive an image by XMODEM-1K on the console and install it.
int xmodem_rescue();
// U: choose a file on the USB stick and install it.
int usb_install_chooser();
// M: set the management port's MAC address.
int set_mac_address();
