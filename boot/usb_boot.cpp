#include "boot/usb_boot.h"

#include <cstdio>
#include <sys/stat.h>

#include "board/platform.h"
#include "boot/rejected_list.h"
#include "install/install_files.h"
#include "install/installer.h"
#include "process/process.h"

namespace {

constexpr int kMountWaitSeconds = 10;
constexpr unsigned long kSecondUs = 1000000;

bool exists(const char* path) {
    struct stat st {};
    return platform_stat(path, &st) == 0;
}

// An image on the stick counts only as a regular file (a link to one
// included). Anything else under its name, a device, a FIFO, a directory
// or a socket, is no image and would only stop the start-up (opening a
// FIFO waits for a writer, a device such as /dev/zero never ends): it is
// named and passed over as absent.
bool usb_image_present(const char* path) {
    struct stat st {};
    if (platform_stat(path, &st) != 0) {
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        return true;
    }
    printf("Ignoring %s: not a regular file\n", path);
    return false;
}

struct Replacement {
    const char* path;
    const char* file_name;
    int slot;
};

// Slot 2 first, then slot 1: with both on the stick the switch boots slot 1.
constexpr Replacement kReplacements[] = {
    {USB_REPLACE2_IMAGE, "KTB5830_replace2_OS.img", 2},
    {USB_REPLACE1_IMAGE, "KTB5830_replace1_OS.img", 1},
};

enum class ReplaceResult { declined, not_installed, installed };

ReplaceResult usb_replace_slot(const Replacement& r) {
    printf("USB image (file '%s') replacement for image%d found\n", r.file_name, r.slot);
    if (rejected_list_contains(r.path)) {
        if (!ask_yes_no_timed("Replacement USB image is in rejected list.\nWould you still like to load it? ")) {
            return ReplaceResult::declined;
        }
        puts("Continuing with replacement USB image...");
    }
    if (!install_image(r.path, 1, r.slot)) {
        return ReplaceResult::not_installed;
    }
    write_install_log(r.path, "USB");
    printf("Image%d has been successfully replaced\n", r.slot);
    return ReplaceResult::installed;
}

}  // namespace

uint8_t usb_boot_enabled = 0;

int usb_wait_for_mount() {
    if (!usb_boot_enabled) {
        return 0;
    }
    printf("Attempting to mount file system on USB flash drive; this can take up to %d seconds.\n",
           kMountWaitSeconds);
    fflush(stdout);
    platform_sleep_us(kSecondUs);
    for (int i = 0; i < kMountWaitSeconds; i++) {
        if (exists(USB_READY_MARKER)) {
            puts("USB mounted and ready!");
            return 0;
        }
        putchar('.');
        fflush(stdout);
        platform_sleep_us(kSecondUs);
    }
    puts("USB mount timed out");
    return -1;
}

int usb_install_boot_image() {
    if (!usb_image_present(USB_BOOT_IMAGE)) {
        puts("No boot image found on USB.");
        return 0;
    }
    puts("Boot image found on USB.");
    if (!install_image(USB_BOOT_IMAGE, 1, 0)) {
        return 0;
    }
    write_install_log(USB_BOOT_IMAGE, "USB");
    reboot_system();
}

int usb_find_images() {
    int result = 0;
    for (const Replacement& r : kReplacements) {
        if (!usb_image_present(r.path)) {
            continue;
        }
        ReplaceResult done = usb_replace_slot(r);
        if (done == ReplaceResult::declined) {
            return 0;
        }
        if (done == ReplaceResult::installed) {
            result = r.slot;
        }
    }
    if (result != 0) {
        printf("USB replacement image: board will boot with image%d.\n", result);
        return result;
    }
    if (!usb_image_present(USB_OS_IMAGE)) {
        puts("No valid image found on USB");
        return 0;
    }
    return 3;
}
