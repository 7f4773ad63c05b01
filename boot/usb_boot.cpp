#include "boot/usb_boot.h"

// Placeholders until USB boot media are handled: no stick is ever ready.
int usb_wait_for_mount() { return -1; }
int usb_install_boot_image() { return 0; }
int usb_find_images() { return 0; }
