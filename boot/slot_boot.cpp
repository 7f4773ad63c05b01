#include "boot/slot_boot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "board/handles.h"
#include "board/i2c.h"
#include "board/platform.h"
#include "boot/boot_env.h"
#include "boot/debug_launch.h"
#include "boot/startup.h"
#include "boot/usb_boot.h"
#include "image/flash.h"
#include "rescue/rescue_menu.h"

namespace {

constexpr const char* kArchivePath = "/tmp/vexosimage.tar.gz";
constexpr const char* kUsbOsImage = "/mnt/usb/KTB5830_OS.img";
constexpr const char* kStagingImage = "/tmp/image";

const char* slot_path(int slot) { return slot == 1 ? "/user/images/image1" : "/user/images/image2"; }

bool is_bootable_type(uint32_t type) { return type == IMAGE_TYPE_APPLICATION || type == IMAGE_TYPE_DIAGS; }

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

// Reads a whole component of the given total length from the current
// position. An empty pointer when the memory or the bytes are not there.
ByteBuffer read_component(FILE* f, uint32_t total) {
    // A length that runs past the end of the file cannot be read whole: say
    // so before allocating memory for it.
    struct stat st {};
    off_t at = ftello(f);
    if (at < 0 || fstat(fileno(f), &st) != 0 || st.st_size < at || static_cast<uint64_t>(st.st_size - at) < total) {
        return ByteBuffer();
    }
    ByteBuffer buf = make_byte_buffer(total);
    if (buf && fread(buf.get(), 1, total, f) != total) {
        buf.reset();
    }
    return buf;
}

// Writes the payload to the archive file; false when it did not all land.
bool write_payload(FILE* out, const uint8_t* payload, uint32_t length) {
    return fwrite(payload, 1, length, out) == length && fflush(out) == 0;
}

}  // namespace

int find_os_component(FILE* image, ParsedHeader* parsed, uint8_t* header16, uint32_t* last_magic) {
    uint64_t offset = 0;
    if (last_magic != nullptr) {
        *last_magic = 0;
    }
    for (;;) {
        if (fseeko(image, static_cast<off_t>(offset), SEEK_SET) != 0) {
            return 0;
        }
        uint8_t probe[IMAGE_PROBE_SIZE];
        if (fread(probe, 1, sizeof probe, image) != sizeof probe) {
            return 0;
        }
        ParsedHeader h = parse_image_header(probe);
        h.magic = image_type(h.magic);
        if (last_magic != nullptr) {
            *last_magic = h.magic;
        }
        if (is_bootable_type(h.magic)) {
            memcpy(header16, probe, IMAGE_HEADER_SIZE);
            *parsed = h;
            return fseeko(image, static_cast<off_t>(offset), SEEK_SET) == 0 ? 1 : 0;
        }
        // A malformed header cannot be skipped reliably: the walk ends here
        // (every sane component is at least 16 bytes, so the walk advances).
        if (!parsed_header_is_sane(h)) {
            return 0;
        }
        offset += parsed_header_total(h);
    }
}

int image_crc_mismatch(const uint8_t* bytes, uint32_t length, uint32_t crc) {
    return image_crc32(bytes, length, 0xFFFFFFFFu) != crc;
}

int boot_image_slot(int slot) {
    UniqueFile source;
    if (slot == 1 || slot == 2) {
        source.reset(platform_fopen(slot_path(slot), "rb"));
        if (!source) {
            int other = slot == 1 ? 2 : 1;
            fprintf(stderr, "Failed to open Application image %d. Trying image %d.\n", slot, other);
            slot = other;
            source.reset(platform_fopen(slot_path(slot), "rb"));
            if (!source) {
                fprintf(stderr, "Failed to open Application image %d.\n", slot);
                rescue_then_reboot();
            }
        }
    } else if (slot == 3) {
        source.reset(platform_fopen(kUsbOsImage, "rb"));
        if (!source) {
            fprintf(stderr, "Failed to open application image from USB.\n");
            return 0;
        }
        if (!rejected_list_contains(kUsbOsImage)) {
            rejected_list_add(kUsbOsImage);
        } else {
            if (!ask_yes_no_timed("USB image is in rejected list.\nWould you still like to load it? ")) {
                return 0;
            }
            puts("Continuing to load USB image...");
        }
    } else {
        return 0;
    }
    const int other = slot == 1 ? 2 : 1;

    UniqueFile archive(platform_fopen(kArchivePath, "wb"));
    if (!archive) {
        fprintf(stderr, "Failed to open application image output file.\n");
        source.reset();
        shell_if_asked();
        reboot_system();
    }

    ParsedHeader parsed{};
    uint8_t header16[IMAGE_HEADER_SIZE] = {0};
    uint32_t last_magic = 0;
    if (!find_os_component(source.get(), &parsed, header16, &last_magic)) {
        source.reset();
        archive.reset();
        if (slot == 3) {
            fprintf(stderr, "Error: USB image corrupted or belongs to another switch type.\n");
            return 0;
        }
        if (trying_other_slot) {
            fprintf(stderr, "No valid application image found. Trying rescue image\n");
            rescue_then_reboot();
        }
        fprintf(stderr, "Image has invalid header 0x%x. (0x%x)\n", last_magic, IMAGE_TYPE_DIAGS);
        fprintf(stderr, "Image%d has invalid header... trying Image%d.\n", slot, other);
        return 0;
    }

    // A component with inconsistent lengths, one too large to hold in
    // memory, or one cut short by the end of the file is treated as a
    // component whose CRC does not match.
    ByteBuffer component;
    const uint64_t total = parsed_header_total(parsed);
    if (parsed_header_is_sane(parsed)) {
        component = read_component(source.get(), static_cast<uint32_t>(total));
    }
    const ImageHeader header = image_header_decode(header16);
    if (!component ||
        image_crc_mismatch(component.get() + 4, static_cast<uint32_t>(total - 4), header.crc)) {
        component.reset();
        if (slot == 3) {
            fprintf(stderr, "USB image CRC failed.");
            return 0;
        }
        if (trying_other_slot) {
            fprintf(stderr, "Both image1 and image2 failed.\n");
            source.reset();
            archive.reset();
            shell_if_asked();
            reboot_system();
        }
        fprintf(stderr, "Image%d CRC failed, trying Image%d now.\n", slot, other);
        return 0;
    }

    bool written = write_payload(archive.get(), component.get() + parsed.header_length, parsed.payload_length);
    component.reset();
    source.reset();
    archive.reset();
    if (!written) {
        // A full or failing /tmp would start a half-written archive.
        fprintf(stderr, "Failed to write application image output file.\n");
        shell_if_asked();
        reboot_system();
    }

    eeprom_set_booted_image(static_cast<uint8_t>(slot));
    if (boot_flags.gdb && !boot_flags.gdbserver) {
        extract_gdb(slot);
    }
    launch_application_os(parsed.magic == IMAGE_TYPE_DIAGS ? 1 : 0);
}

int boot_rescue_partition() {
    UniqueFile archive(platform_fopen(kArchivePath, "wb"));
    if (!archive) {
        fprintf(stderr, "Failed to open AppOS tarfile.\n");
        reboot_system();
    }
    const int fd = flash_partition_fd(FLASH_RESCUE);
    uint8_t probe[IMAGE_PROBE_SIZE] = {0};
    flash_read_partition(probe, fd, 0, sizeof probe);
    ParsedHeader parsed = parse_image_header(probe);
    parsed.magic = image_type(parsed.magic);
    if (!is_bootable_type(parsed.magic)) {
        fprintf(stderr, "Image not found... \n");
        return 0;
    }

    // The component must lie inside the partition and have sane lengths;
    // otherwise it cannot be read whole and counts as a CRC failure.
    FlashGeometry geometry{};
    ByteBuffer component;
    const uint64_t total = parsed_header_total(parsed);
    if (parsed_header_is_sane(parsed) && flash_get_geometry(fd, &geometry) && total <= geometry.size) {
        component = make_byte_buffer(static_cast<size_t>(total));
        if (component && flash_read_partition(component.get(), fd, 0, static_cast<uint32_t>(total)) != 0) {
            component.reset();
        }
    }
    if (!component || image_crc_mismatch(component.get() + 4, static_cast<uint32_t>(total - 4),
                                         image_header_decode(probe).crc)) {
        fprintf(stderr, "Image CRC failed. Quitting\n");
        return 0;
    }

    if (!write_payload(archive.get(), component.get() + parsed.header_length, parsed.payload_length)) {
        fprintf(stderr, "Failed to write AppOS tarfile.\n");
        archive.reset();
        reboot_system();
    }
    archive.reset();

    if (parsed.magic == IMAGE_TYPE_DIAGS) {
        puts("Launching diagnostics image");
        eeprom_set_booted_image(4);
        component.reset();
        launch_application_os(1);
    }

    printf("Install recovery image as image 1 or 2 (hit return to just boot image): ");
    fflush(stdout);
    char line[8] = {0};
    // A Ctrl-C interrupts the read without ending the input: keep waiting
    // for the answer. Only the end of input boots without recording.
    while (fgets(line, sizeof line, stdin) == nullptr) {
        if (!ferror(stdin) || errno != EINTR) {
            component.reset();
            launch_application_os(0);
        }
        clearerr(stdin);
    }
    if (line[0] != '1' && line[0] != '2') {
        puts("\nBooting recovery image. You will need to download and install an image before rebooting");
        eeprom_set_booted_image(4);
        component.reset();
        launch_application_os(0);
    }

    const char c = line[0];
    printf("\nInstalling recovery image as image%c...\n", c);
    {
        UniqueFile staging(platform_fopen(kStagingImage, "wb"));
        if (!staging) {
            fprintf(stderr, "Failed to open image file.\n");
            reboot_system();
        }
        if (fwrite(component.get(), 1, static_cast<size_t>(total), staging.get()) != total ||
            fflush(staging.get()) != 0) {
            // Copying a truncated image into a slot would leave it unbootable.
            fprintf(stderr, "Failed to write image file.\n");
            staging.reset();
            reboot_system();
        }
    }
    platform_system("mkdir /user/images &> /dev/null");
    char command[64];
    snprintf(command, sizeof command, "cp /tmp/image /user/images/image%c\n", c);
    platform_system(command);
    const int slot = c - '0';
    printf("Setting boot image to %d\n", slot);
    eeprom_set_boot_image(static_cast<uint8_t>(slot));
    eeprom_set_booted_image(static_cast<uint8_t>(slot));
    component.reset();
    launch_application_os(0);
}

void apply_env_setup(FILE* env_setup) {
    char name[512];
    char value[512];
    for (;;) {
        name[0] = '\0';
        value[0] = '\0';
        int got = fscanf(env_setup, "%511s %511s", name, value);
        if (got < 1) {
            break;
        }
        setenv(name, value, 1);
    }
}

void launch_application_os(int is_diags) {
    platform_sleep_us(1000000);
    char script[128];
    snprintf(script, sizeof script, "cd /tmp \ntar mxzf %s \nrm %s\n", kArchivePath, kArchivePath);
    if (platform_system(script) < 0) {
        fprintf(stderr, "Failed to gunzip Application OS.\n");
        reboot_system();
    }
    i2c_close_buses();
    if (is_diags) {
        puts("install diags image");
        platform_system("mkdir -p /tmp/home/bin");
        platform_system("mv /tmp/mpdiag.elf.strip /tmp/home/bin/mp.elf.strip");
    }
    struct stat st {};
    if (platform_stat("/tmp/home/bin/install.sh", &st) == 0) {
        puts("Running install script");
        platform_system("/tmp/home/bin/install.sh");
        UniqueFile env_setup(platform_fopen("/tmp/home/bin/env-setup", "r"));
        if (env_setup) {
            apply_env_setup(env_setup.get());
        }
    }
    if (boot_flags.shell) {
        puts("Dropping into shell");
        platform_system("/bin/sh\n");
        puts("Dropping out of shell");
    }
    launch_in_selected_mode();
}
