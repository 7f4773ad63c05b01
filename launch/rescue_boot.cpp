#include "launch/rescue_boot.h"

#include <cstdio>
#include <sys/stat.h>

#include "board/file_create.h"
#include "board/handles.h"
#include "board/i2c.h"
#include "board/platform.h"
#include "console/console.h"
#include "image/flash.h"
#include "image/image_walk.h"
#include "launch/launch.h"
#include "process/process.h"

namespace {

constexpr const char* kStagingImage = "/tmp/image";

// The operator's answer to the install question, in line (at most 7
// characters), taking nothing of what was typed after it: that is for the
// Application OS started next. False at the end of input. A Ctrl-C does not
// end the wait.
bool read_install_answer(char (&line)[8]) { return console_read_answer(line, sizeof line) != 0; }

// Copies the component into image slot c ('1' or '2') through the staging
// file, read from the partition once more in pieces and checked again on
// the way (what goes into the slot is what was checked), and makes that
// slot the one to boot.
void install_as_slot(char c, const ImageWalk& walk, const ImageComponent& component) {
    printf("\nInstalling recovery image as image%c...\n", c);
    {
        UniqueFile staging(file_create_new_stream(kStagingImage, 0666));
        if (!staging) {
            fprintf(stderr, "Failed to open image file.\n");
            reboot_system();
        }
        if (launch_copy_checked(walk, component, 0, staging.get()) != LaunchCopy::written) {
            // Copying a truncated image into a slot would leave it unbootable.
            fprintf(stderr, "Failed to write image file.\n");
            staging.reset();
            platform_unlink(kStagingImage);
            reboot_system();
        }
    }
    platform_system("mkdir /user/images &> /dev/null");
    // cp writes through a symbolic link at the slot's name into whatever it
    // points at: the link goes, and cp makes the slot file in its place.
    char slot_file[32];
    snprintf(slot_file, sizeof slot_file, "/user/images/image%c", c);
    struct stat st {};
    if (platform_lstat(slot_file, &st) == 0 && S_ISLNK(st.st_mode)) {
        platform_unlink(slot_file);
    }
    char command[64];
    snprintf(command, sizeof command, "cp /tmp/image /user/images/image%c\n", c);
    platform_system(command);
    const int slot = c - '0';
    printf("Setting boot image to %d\n", slot);
    eeprom_set_boot_image(static_cast<uint8_t>(slot));
    eeprom_set_booted_image(static_cast<uint8_t>(slot));
}

}  // namespace

// Step by step: create the archive file, find a bootable component at the
// start of the partition, stream it through the CRC with its payload into
// the archive (removed again when the component fails); then launch a
// diagnostics image at once, or ask whether to install an Application image
// into a slot first (copied from the partition again, checked again).
int boot_rescue_partition() {
    UniqueFile archive(file_create_new_stream(LAUNCH_ARCHIVE_PATH, 0666));
    if (!archive) {
        fprintf(stderr, "Failed to open AppOS tarfile.\n");
        reboot_system();
    }
    ImageWalk walk = image_walk_begin(flash_image_reader(flash_partition_fd(FLASH_RESCUE)));
    ImageComponent component;
    const ImageWalkStatus status = image_walk_next(&walk, &component);
    if (!launch_type_is_bootable(component.type)) {
        fprintf(stderr, "Image not found... \n");
        return 0;
    }
    // Lengths that are malformed or run past the partition count as a CRC
    // failure: the component cannot be read whole.
    const LaunchCopy copied = status == IMAGE_WALK_COMPONENT
                                  ? launch_copy_checked(walk, component, component.parsed.header_length, archive.get())
                                  : LaunchCopy::crc_failed;
    archive.reset();
    if (copied == LaunchCopy::crc_failed) {
        // Nobody may unpack what a damaged component left in the archive.
        platform_unlink(LAUNCH_ARCHIVE_PATH);
        fprintf(stderr, "Image CRC failed. Quitting\n");
        return 0;
    }
    if (copied == LaunchCopy::write_failed) {
        platform_unlink(LAUNCH_ARCHIVE_PATH);
        fprintf(stderr, "Failed to write AppOS tarfile.\n");
        reboot_system();
    }

    if (component.type == IMAGE_TYPE_DIAGS) {
        puts("Launching diagnostics image");
        eeprom_set_booted_image(4);
        launch_application_os(1);
    }

    printf("Install recovery image as image 1 or 2 (hit return to just boot image): ");
    fflush(stdout);
    char line[8] = {0};
    if (!read_install_answer(line)) {
        launch_application_os(0);
    }
    if (line[0] == '1' || line[0] == '2') {
        install_as_slot(line[0], walk, component);
    } else {
        puts("\nBooting recovery image. You will need to download and install an image before rebooting");
        eeprom_set_booted_image(4);
    }
    launch_application_os(0);
}
