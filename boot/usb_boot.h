// USB boot media: waiting for the stick, its boot image and its
// replacement and OS images.
#pragma once

int usb_wait_for_mount();
int usb_install_boot_image();
int usb_find_images();
