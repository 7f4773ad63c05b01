// USB boot media: waiting for the stick, its boot image and its
// replacement and OS images. The stick's file system is mounted on /mnt/usb
// by the initial RAM file system, which creates /tmp/usb once it is ready.
#pragma once

#include <cstdint>

inline constexpr const char* USB_READY_MARKER = "/tmp/usb";
inline constexpr const char* USB_BOOT_IMAGE = "/mnt/usb/KTB5830_Boot.img";
inline constexpr const char* USB_REPLACE1_IMAGE = "/mnt/usb/KTB5830_replace1_OS.img";
inline constexpr const char* USB_REPLACE2_IMAGE = "/mnt/usb/KTB5830_replace2_OS.img";
inline constexpr const char* USB_OS_IMAGE = "/mnt/usb/KTB5830_OS.img";

// USB boot media are looked at in this start-up: set by the start-up from
// the EEPROM's USB boot marker, cleared when the stick is not ready in time.
extern uint8_t usb_boot_enabled;

// 0 when USB handling is off (usb_boot_enabled) or the stick is ready;
// -1 when it did not become ready within about 11 s.
int usb_wait_for_mount();
// Installs the stick's boot image (same components skipped) and restarts
// the switch when something was installed; returns otherwise.
int usb_install_boot_image();
// Installs the replacement images (slot 2, then slot 1). The slot to boot:
// the last one replaced, 3 when only the OS image is there to boot from the
// stick, 0 otherwise (and when a listed replacement is declined).
int usb_find_images();
