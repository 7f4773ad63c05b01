#include "boot/startup.h"

#include <cstdio>

#include "board/i2c.h"
#include "board/platform.h"
#include "boot/slot_boot.h"
#include "boot/usb_boot.h"
#include "crypto/crypto.h"
#include "image/flash.h"
#include "process/boot_env.h"
#include "process/process.h"
#include "rescue/mgmt_network.h"
#include "rescue/rescue_menu.h"
#include "security/diags.h"
#include "security/keystore.h"

int get_boot_image_slot() {
    uint8_t value = eeprom_get_boot_image();
    return value == 2 ? 2 : 1;
}

namespace {

// Sets the system clock from the real-time clock. The registers hold BCD,
// so two-digit hexadecimal prints their decimal digits: date MMDDhhmm20YY.ss.
void set_clock_from_rtc() {
    uint8_t r[7] = {0};
    if (!rtc_read_time(r)) {
        // Nothing trustworthy to set the clock from.
        return;
    }
    char command[64];
    snprintf(command, sizeof command, "date %2.2x%2.2x%2.2x%2.2x20%2.2x.%2.2x\n", r[5] & 0x1F, r[4] & 0x3F,
             r[2] & 0x3F, r[1] & 0x7F, r[6], r[0] & 0x7F);
    platform_system(command);
}

}  // namespace

int bootmgr_main() {
    int slot = 0;
    install_interrupt_handler();
    // A hung-up console is the end of input, not the end of the boot
    // manager: an install under way when the line drops must finish.
    install_hangup_handler();
    i2c_open_buses();
    open_flash_partitions();
    CRYPTO_init();
    read_boot_environment();
    set_clock_from_rtc();
    platform_system("/bin/mount -o sync -t jffs2 /dev/mtd-user /user");

    if (load_system_keys() == 0) {
        puts("WARNING - problem with security keys. No keys found");
    }
    if (boot_flags.rescue) {
        rescue_menu();
    }
    if (boot_flags.diags) {
        run_standalone_diags();
    }

    usb_boot_enabled = eeprom_read_usb_boot_marker() == USB_BOOT_MARKER_ENABLED ? 1 : 0;
    if (usb_boot_enabled && usb_wait_for_mount() < 0) {
        usb_boot_enabled = 0;
    }
    if (usb_boot_enabled) {
        usb_install_boot_image();
        slot = usb_find_images();
        if (slot == 3) {
            printf("Booting image '%s' from USB stick.\n", "KTB5830_OS.img");
            boot_image_slot(3);
            puts("USB Boot failed. Trying flash images.");
            slot = 0;
        }
    }
    if (slot == 0) {
        slot = get_boot_image_slot();
    }
    if (boot_flags.gdbserver) {
        configure_mgmt_network(1);
    }

    printf("Booting image '%d'\n", slot);
    boot_image_slot(slot);

    int other = slot == 1 ? 2 : 1;
    printf("Booting image '%d'\n", other);
    trying_other_slot = 1;
    boot_image_slot(other);

    reboot_system();
}
