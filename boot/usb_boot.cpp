#include "boot/usb_boot.h"

// Placeholders until USB boot media are handled: no stick is ever ready,
// nothing is rejected, and the timed question declines.
int usb_wait_for_mount() { return -1; }
int usb_install_boot_image() { return 0; }
int usb_find_images() { return 0; }
int rejected_list_add(const char*) { return 0; }
int rejected_list_contains(const char*) { return 0; }
int ask_yes_no_timed(const char*) { return 0; }
