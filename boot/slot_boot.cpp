#include "boot/slot_boot.h"

#include <cstring>

#include "board/file_create.h"
#include "board/handles.h"
#include "board/i2c.h"
#include "board/platform.h"
#include "boot/rejected_list.h"
#include "image/image_walk.h"
#include "launch/debug_launch.h"
#include "launch/launch.h"
#include "process/boot_env.h"
#include "process/process.h"
#include "rescue/rescue_menu.h"

uint8_t trying_other_slot = 0;

namespace {

constexpr const char* kUsbOsImage = "/mnt/usb/KTB5830_OS.img";

const char* slot_path(int slot) { return slot == 1 ? "/user/images/image1" : "/user/images/image2"; }

int other_slot(int slot) { return slot == 1 ? 2 : 1; }

void shell_if_asked() {
    if (boot_flags.shell) {
        platform_system("/bin/sh\n");
    }
}

[[noreturn]] void rescue_then_reboot() {
    rescue_menu();
    shell_if_asked();
    reboot_system();
}

// Slot 1 or 2: that slot's file, else the other one's (the slot number
// follows). When neither opens the operator gets the rescue menu and the
// switch restarts.
UniqueFile open_flash_slot(int* slot) {
    UniqueFile source(platform_fopen(slot_path(*slot), "rb"));
    if (source) {
        return source;
    }
    fprintf(stderr, "Failed to open Application image %d. Trying image %d.\n", *slot, other_slot(*slot));
    *slot = other_slot(*slot);
    source.reset(platform_fopen(slot_path(*slot), "rb"));
    if (!source) {
        fprintf(stderr, "Failed to open Application image %d.\n", *slot);
        rescue_then_reboot();
    }
    return source;
}

// Slot 3: the OS image on the USB stick. Its first boot puts it on the
// rejected list before anything is checked; a listed image boots only when
// the operator says so in time. Empty when it is not to be booted. Only a
// regular file opens: whatever took the image's place since the USB probe
// looked at it (a FIFO, say) cannot stop the start-up.
UniqueFile open_usb_image() {
    UniqueFile source(image_file_open(kUsbOsImage));
    if (!source) {
        fprintf(stderr, "Failed to open application image from USB.\n");
        return source;
    }
    if (!rejected_list_contains(kUsbOsImage)) {
        rejected_list_add(kUsbOsImage);
    } else {
        if (!ask_yes_no_timed("USB image is in rejected list.\nWould you still like to load it? ")) {
            source.reset();
            return source;
        }
        puts("Continuing to load USB image...");
    }
    return source;
}

enum class Bootable {
    whole,    // a well-formed component lying whole in the file
    damaged,  // a bootable type whose lengths are malformed or run past the end
    none,     // the file ends (or cannot be read further) first
};

// Walks to the first Application or Diagnostics component. *last_type is
// the type of the last component examined (0 when there was none).
Bootable find_bootable(ImageWalk* walk, ImageComponent* component, uint32_t* last_type) {
    *last_type = 0;
    for (;;) {
        ImageWalkStatus status = image_walk_next(walk, component);
        const bool header_read = status == IMAGE_WALK_COMPONENT || status == IMAGE_WALK_TRUNCATED ||
                                 status == IMAGE_WALK_MALFORMED;
        if (!header_read) {
            return Bootable::none;
        }
        *last_type = component->type;
        if (launch_type_is_bootable(component->type)) {
            return status == IMAGE_WALK_COMPONENT ? Bootable::whole : Bootable::damaged;
        }
        if (status != IMAGE_WALK_COMPONENT) {
            // A malformed or cut-short component cannot be skipped.
            return Bootable::none;
        }
    }
}

// No bootable component: 0 hands the decision back to the caller; the
// fall-back attempt of a flash slot ends in the rescue menu and a restart.
int no_component_end(int slot, uint32_t last_type) {
    if (slot == 3) {
        fprintf(stderr, "Error: USB image corrupted or belongs to another switch type.\n");
        return 0;
    }
    if (trying_other_slot) {
        fprintf(stderr, "No valid application image found. Trying rescue image\n");
        rescue_then_reboot();
    }
    fprintf(stderr, "Image has invalid header 0x%x. (0x%x)\n", last_type, IMAGE_TYPE_DIAGS);
    fprintf(stderr, "Image%d has invalid header... trying Image%d.\n", slot, other_slot(slot));
    return 0;
}

// The component could not be read whole, or its CRC does not match: 0 hands
// the decision back; the fall-back attempt of a flash slot restarts.
int crc_failed_end(int slot) {
    if (slot == 3) {
        fprintf(stderr, "USB image CRC failed.");
        return 0;
    }
    if (trying_other_slot) {
        fprintf(stderr, "Both image1 and image2 failed.\n");
        shell_if_asked();
        reboot_system();
    }
    fprintf(stderr, "Image%d CRC failed, trying Image%d now.\n", slot, other_slot(slot));
    return 0;
}

}  // namespace

int find_os_component(FILE* image, ParsedHeader* parsed, uint8_t* header16, uint32_t* last_magic) {
    ImageWalk walk = image_walk_begin(image_reader_file(image));
    ImageComponent component;
    uint32_t last_type = 0;
    const Bootable found = find_bootable(&walk, &component, &last_type);
    if (last_magic != nullptr) {
        *last_magic = last_type;
    }
    if (found == Bootable::none || fseeko(image, static_cast<off_t>(component.offset), SEEK_SET) != 0) {
        return 0;
    }
    memcpy(header16, component.head, IMAGE_HEADER_SIZE);
    *parsed = component.parsed;
    parsed->magic = component.type;
    return 1;
}

// Step by step: open the source, create the archive file, find the bootable
// component, stream it through the CRC with its payload into the archive
// (removed again when the component fails), record the booted source,
// launch.
int boot_image_slot(int slot) {
    UniqueFile source;
    if (slot == 1 || slot == 2) {
        source = open_flash_slot(&slot);
    } else if (slot == 3) {
        source = open_usb_image();
    }
    if (!source) {
        return 0;
    }

    UniqueFile archive(file_create_new_stream(LAUNCH_ARCHIVE_PATH, 0666));
    if (!archive) {
        fprintf(stderr, "Failed to open application image output file.\n");
        source.reset();
        shell_if_asked();
        reboot_system();
    }

    ImageWalk walk = image_walk_begin(image_reader_file(source.get()));
    ImageComponent component;
    uint32_t last_type = 0;
    const Bootable found = find_bootable(&walk, &component, &last_type);
    if (found == Bootable::none) {
        source.reset();
        archive.reset();
        return no_component_end(slot, last_type);
    }
    const LaunchCopy copied = found == Bootable::whole
                                  ? launch_copy_checked(walk, component, component.parsed.header_length, archive.get())
                                  : LaunchCopy::crc_failed;
    source.reset();
    archive.reset();
    if (copied == LaunchCopy::crc_failed) {
        // Nobody may unpack what a damaged component left in the archive.
        platform_unlink(LAUNCH_ARCHIVE_PATH);
        return crc_failed_end(slot);
    }
    if (copied == LaunchCopy::write_failed) {
        platform_unlink(LAUNCH_ARCHIVE_PATH);
        fprintf(stderr, "Failed to write application image output file.\n");
        shell_if_asked();
        reboot_system();
    }

    eeprom_set_booted_image(static_cast<uint8_t>(slot));
    if (boot_flags.gdb && !boot_flags.gdbserver) {
        extract_gdb(slot);
    }
    launch_application_os(component.type == IMAGE_TYPE_DIAGS ? 1 : 0);
}
