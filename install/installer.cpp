#include "install/installer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>

#include "board/file_create.h"
#include "board/handles.h"
#include "board/i2c.h"
#include "board/platform.h"
#include "boot/launch.h"
#include "console/console.h"
#include "image/flash.h"
#include "image/image_format.h"
#include "image/image_walk.h"
#include "install/install_files.h"
#include "install/installed_versions.h"
#include "security/signature.h"

namespace {

// ---------------------------------------------------------------------------
// What happens to each component type.

enum class SizeRule : uint8_t {
    none,
    payload,  // payload_length may not exceed the limit
    total,    // the whole component may not exceed the limit
};

enum class Destination : uint8_t {
    flash_payload,  // the payload into a flash partition, from offset 0
    flash_whole,    // the whole component into a flash partition, from offset 0
    slot_file,      // the whole component into /user/images/image1 or 2, or booted at once
    varc_file,      // the payload into /tmp/nos-image.gz
};

struct InstallRule {
    uint32_t type;
    const char* announcement;   // printed and flushed before the checks
    const char* crc_failure;    // printf format, the computed CRC
    SizeRule size_rule;
    uint32_t size_limit;
    const char* size_failure;   // printf format, the measured value and the limit
    bool signature;             // verify_image_signature must accept it
    bool same_version_skip;     // skipped when asked and equal to the installed one
    Destination destination;
    FlashPartition partition;   // flash destinations
    const char* write_failure;  // flash: a line; slot: format (slot, errno); V-ARC: format (errno)
};

constexpr InstallRule kInstallRules[] = {
    {IMAGE_TYPE_UBOOT, "Installing Boot Loader: ", "Bad crc for UBOOT: 0x%08x, voiding download\n",
     SizeRule::payload, 0x80000, "UBOOT image is too big for flash (%d > %d)\n", false, true,
     Destination::flash_payload, FLASH_UBOOT, "Uboot image update failed"},
    {IMAGE_TYPE_KERNEL, "Installing Kernel: ", "Bad crc for KERNEL: 0x%08x, voiding download\n", SizeRule::total,
     0x500000, "KERNEL image is too big for flash (%d > %d)\n", true, true, Destination::flash_whole, FLASH_KERNEL,
     "kernel image update failed"},
    {IMAGE_TYPE_RFS, "Installing Root Filesystem: ", "Bad crc for RFS: 0x%08x, voiding download\n",
     SizeRule::total, 0xAC0000, "RFS image is too big for flash (%d > %d)\n", true, true, Destination::flash_whole,
     FLASH_RFS, "RFS image update failed"},
    {IMAGE_TYPE_DFT, "Installing Device Tree: ", "Bad crc for DFT: 0x%08x, voiding download\n", SizeRule::total,
     0x40000, "DFT image is too big for flash (%d > %d)\n", true, true, Destination::flash_whole,
     FLASH_DEVICETREE, "DFT image update failed"},
    {IMAGE_TYPE_DIAGS, "Installing Diagnostics: ", "Bad crc for DIAGNOSTICS IMAGE: 0x%08x, voiding download\n",
     SizeRule::total, 0xF00000, "DIAGS image is too big for flash (%d > %d)\n", false, true,
     Destination::flash_whole, FLASH_RESCUE, "DIAGS image update failed"},
    {IMAGE_TYPE_APPLICATION, "Installing Application: ", "Bad crc for APPLICATION: 0x%08x, voiding download\n",
     SizeRule::none, 0, nullptr, true, true, Destination::slot_file, FLASH_PARTITION_COUNT,
     "Image%d update failed (err %d)\n"},
    {IMAGE_TYPE_VARC, "Installing V-ARC application: ",
     "Bad crc for V-ARC APPLICATION: 0x%08x, voiding download\n", SizeRule::none, 0, nullptr, false, false,
     Destination::varc_file, FLASH_PARTITION_COUNT, "WARNING: writing image file failed (err %d)\n"},
};

constexpr const InstallRule* install_rule(uint32_t type) {
    for (const InstallRule& rule : kInstallRules) {
        if (rule.type == type) {
            return &rule;
        }
    }
    return nullptr;
}

static_assert(install_rule(IMAGE_TYPE_KERNEL)->partition == FLASH_KERNEL);
static_assert(install_rule(0x07513944) == nullptr);

constexpr const char* kUbootHeaderPath = "/user/images/uboot-hdr";
constexpr const char* kImagesDirectory = "/user/images";
constexpr const char* kArchivePath = LAUNCH_ARCHIVE_PATH;
constexpr const char* kVarcPath = "/tmp/nos-image.gz";
constexpr size_t kAnswerSize = 32;  // a line of up to 31 characters
constexpr size_t kChunk = 0x10000;  // slot files are written 64 KiB at a time

// ---------------------------------------------------------------------------
// One call's working state.

struct Installation {
    UniqueFile image;
    ImageWalk walk;
    uint8_t skip_if_same = 0;
    int slot = 0;
    int installed = 0;
};

// The CRC over everything after the crc field.
uint32_t component_crc(std::span<const uint8_t> whole) {
    return whole.size() < 4 ? 0xFFFFFFFFu : image_crc32(whole.data() + 4, whole.size() - 4, 0xFFFFFFFFu);
}

// A component whose header cannot be believed (it runs past the end of the
// file, or its lengths contradict each other): the CRC of what the file
// holds of it from its fifth byte on, read in pieces, never allocated whole.
uint32_t crc_of_cut_component(const ImageWalk& walk, const ImageComponent& component) {
    uint32_t crc = 0xFFFFFFFFu;
    const ImageReader& reader = walk.reader;
    if (reader.read_at == nullptr || component.offset > reader.size || reader.size - component.offset < 4) {
        return crc;
    }
    ByteBuffer piece = make_byte_buffer(kChunk);
    if (!piece) {
        return crc;
    }
    for (uint64_t at = component.offset + 4; at < reader.size;) {
        const size_t n = reader.size - at < kChunk ? static_cast<size_t>(reader.size - at) : kChunk;
        if (!reader.read_at(reader, at, piece.get(), n)) {
            break;
        }
        crc = image_crc32(piece.get(), n, crc);
        at += n;
    }
    return crc;
}

// Reads the operator's answer: one line of up to 31 characters in the
// console's line mode, without its line end (the rest of a longer line is
// dropped), taking nothing of what was typed after it. A Ctrl-C does not
// end the wait. 0 when the console has no more input.
int read_answer(char* answer) { return console_read_answer(answer, kAnswerSize); }

// The whole component in memory, the checks in order: CRC, size, signature.
// Returns false when the component fails one (its message printed).
bool component_passes_checks(const InstallRule& rule, bool read_whole, const ImageComponent& component,
                             const ComponentBytes& bytes) {
    printf("%s", rule.announcement);
    fflush(stdout);
    const uint32_t crc = component_crc(bytes.whole);
    if (!read_whole || crc != component.header.crc) {
        printf(rule.crc_failure, crc);
        return false;
    }
    const uint32_t measured = rule.size_rule == SizeRule::payload ? component.parsed.payload_length
                                                                  : component.total_length;
    if (rule.size_rule != SizeRule::none && measured > rule.size_limit) {
        printf(rule.size_failure, static_cast<int>(measured), static_cast<int>(rule.size_limit));
        return false;
    }
    if (rule.signature && !verify_image_signature(bytes.whole)) {
        return false;
    }
    return true;
}

void print_same_version() { puts("Image has same version as existing image. Skipping update..."); }

// The boot loader's header, kept beside the slots (the boot manager itself
// does not read it back). Failures only warn.
void write_uboot_header(std::span<const uint8_t> header) {
    FileReplacement file;
    if (!file_replacement_open(&file, kUbootHeaderPath)) {
        puts("WARNING: Unable to open /user/images/uboot-hdr for writing");
        return;
    }
    if (!file_replacement_write(&file, header) || !file_replacement_commit(&file)) {
        printf("WARNING: Uboot header file updated failed (err %d)\n", errno);
    }
}

// 1 installed (or skipped), 0 failed.
int install_flash_component(Installation& inst, const InstallRule& rule, const ImageComponent& component,
                            const ComponentBytes& bytes) {
    if (inst.skip_if_same && is_same_as_installed(component.header, inst.slot, bytes.header)) {
        print_same_version();
        return 1;
    }
    const std::span<const uint8_t> data = rule.destination == Destination::flash_payload ? bytes.payload : bytes.whole;
    if (flash_write_partition(data.data(), flash_partition_fd(rule.partition), 0, static_cast<uint32_t>(data.size()),
                              1) != 0) {
        puts(rule.write_failure);
        return 0;
    }
    if (rule.type == IMAGE_TYPE_UBOOT) {
        write_uboot_header(bytes.header);
    }
    if (rule.type == IMAGE_TYPE_DIAGS) {
        puts("done");
    }
    inst.installed = 1;
    return 1;
}

// Writes the payload to the archive and starts it; returns 0 only when the
// archive could not be written.
int boot_payload_now(Installation& inst, LoadedComponent& loaded) {
    puts("Booting downloaded image");
    int fd = file_create_new(kArchivePath, 0666);
    bool written = fd >= 0 && install_write_all(fd, loaded.bytes.payload);
    int err = errno;
    if (fd >= 0 && platform_close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        // Half an archive must not be unpacked by anyone.
        platform_unlink(kArchivePath);
        printf("Image unpack failed (err %d)\n", err);
        return 0;
    }
    puts("Image ready to boot...");
    inst.image.reset();
    loaded = LoadedComponent{};
    launch_application_os(0);
}

// Creates /user/images when it is missing (with the usual permissions).
void make_images_directory() {
    struct stat st {};
    if (platform_stat(kImagesDirectory, &st) != 0) {
        platform_system("mkdir -p /user/images");
    }
}

// The whole component into the slot file, replaced whole: 1 on success, 0
// with errno.
int write_slot_file(int slot, std::span<const uint8_t> whole) {
    char path[32];
    snprintf(path, sizeof path, "/user/images/image%d", slot);
    // A power cut in an earlier install into the other slot may have left
    // its temporary file behind: nothing reads it, and it takes the space
    // on /user that this slot file needs.
    char stale[40];
    snprintf(stale, sizeof stale, "/user/images/image%d.tmp", slot == 1 ? 2 : 1);
    platform_unlink(stale);
    FileReplacement file;
    if (!file_replacement_open(&file, path)) {
        return 0;
    }
    printf("    ");
    const uint64_t total = whole.size();
    for (size_t written = 0; written < whole.size();) {
        const size_t chunk = whole.size() - written < kChunk ? whole.size() - written : kChunk;
        if (!file_replacement_write(&file, whole.subspan(written, chunk))) {
            return 0;
        }
        written += chunk;
        printf("\b\b\b\b%3.3d%c", static_cast<int>(uint64_t{written} * 100 / total), '%');
        fflush(stdout);
    }
    return file_replacement_commit(&file);
}

int install_slot_component(Installation& inst, const InstallRule& rule, const ImageComponent& component,
                           LoadedComponent& loaded) {
    if (inst.slot == 0) {
        printf("Install image as image 1 or 2 (hit return to just boot image): ");
        fflush(stdout);
        char answer[kAnswerSize];
        if (read_answer(answer) && (answer[0] == '1' || answer[0] == '2')) {
            inst.slot = answer[0] - '0';
        }
    }
    if (inst.slot == 0) {
        return boot_payload_now(inst, loaded);
    }
    printf("Installing image as image%d: ", inst.slot);
    if (inst.skip_if_same && is_same_as_installed(component.header, inst.slot)) {
        printf("Image%d has same version as existing image. Skipping update...\n", inst.slot);
        return 1;
    }
    make_images_directory();
    if (!write_slot_file(inst.slot, loaded.bytes.whole)) {
        printf(rule.write_failure, inst.slot, errno);
        return 0;
    }
    printf("\b\b\b\b100%c\n", '%');
    printf("\nImage%d updated succeeded\n", inst.slot);
    inst.installed = 1;
    eeprom_set_boot_image(static_cast<uint8_t>(inst.slot));
    record_image_install_time(inst.slot);
    return 1;
}

int install_varc_component(Installation& inst, const InstallRule& rule, const ComponentBytes& bytes) {
    while (inst.slot == 0) {
        printf("Install image as image 1 or 2 (q to quit): ");
        fflush(stdout);
        char answer[kAnswerSize];
        if (!read_answer(answer)) {
            // Nobody is left to answer: as if the operator had quit.
            return 0;
        }
        if (answer[0] == '1' || answer[0] == '2') {
            inst.slot = answer[0] - '0';
        } else if (answer[0] == 'q' || answer[0] == 'Q') {
            return 0;
        }
    }
    printf("Installing image as image%d: ", inst.slot);
    printf("Preparing image for installation: ");
    if (!write_file_with_progress(kVarcPath, bytes.payload.data(), bytes.payload.size())) {
        printf(rule.write_failure, errno);
        return 0;
    }
    printf("\nImage%d updated succeeded\n", inst.slot);
    inst.installed = 1;
    eeprom_set_boot_image(static_cast<uint8_t>(inst.slot));
    return 1;
}

// Reads the component whole (the walk has checked that the file holds it)
// and splits it into header and payload as the walk read its header. false
// when it cannot be read, or its first bytes no longer are what the walk saw.
bool load_component(const ImageWalk& walk, const ImageComponent& component, LoadedComponent* loaded) {
    if (!image_walk_read(walk, component, 0, loaded->buffer.get(), component.total_length)) {
        return false;
    }
    std::span<const uint8_t> bytes(loaded->buffer.get(), component.total_length);
    return image_component_split(component, bytes, &loaded->bytes);
}

// 1 to go on with the next component, 0 to end the install with result 0.
int install_component(Installation& inst, const InstallRule& rule, const ImageComponent& component) {
    LoadedComponent loaded;
    loaded.buffer = make_byte_buffer(component.total_length);
    if (!loaded.buffer) {
        printf("Failed to allocate buffer for image (%d)\n", static_cast<int>(component.total_length));
        return 0;
    }
    const bool read_whole = load_component(inst.walk, component, &loaded);
    if (!read_whole) {
        loaded.bytes.whole = std::span<const uint8_t>(loaded.buffer.get(), component.total_length);
    }
    if (!component_passes_checks(rule, read_whole, component, loaded.bytes)) {
        return 0;
    }
    switch (rule.destination) {
    case Destination::flash_payload:
    case Destination::flash_whole:
        return install_flash_component(inst, rule, component, loaded.bytes);
    case Destination::slot_file:
        return install_slot_component(inst, rule, component, loaded);
    case Destination::varc_file:
        return install_varc_component(inst, rule, loaded.bytes);
    }
    return 0;
}

}  // namespace

int install_image(const char* path, uint8_t skip_if_same, int slot) {
    Installation inst;
    inst.skip_if_same = skip_if_same;
    inst.slot = slot == 1 || slot == 2 ? slot : 0;
    inst.image.reset(image_file_open(path));  // regular files only, never waits
    if (!inst.image) {
        printf("ERROR: Unable to open image file %s (err %d)\n", install_printable_name(path).text, errno);
        return 0;
    }
    puts("\nExtracting images ... Do *NOT* power cycle the switch.");
    inst.walk = image_walk_begin(image_reader_file(inst.image.get()));
    for (;;) {
        ImageComponent component;
        const ImageWalkStatus status = image_walk_next(&inst.walk, &component);
        const InstallRule* rule = install_rule(component.type);
        if (status == IMAGE_WALK_COMPONENT) {
            if (rule != nullptr && !install_component(inst, *rule, component)) {
                return 0;
            }
            continue;
        }
        if ((status == IMAGE_WALK_TRUNCATED || status == IMAGE_WALK_MALFORMED) && rule != nullptr) {
            // A component of a known type that the file does not hold whole
            // (cut short, or lengths that wrap or contradict): a bad download.
            printf("%s", rule->announcement);
            fflush(stdout);
            printf(rule->crc_failure, crc_of_cut_component(inst.walk, component));
            return 0;
        }
        // The end of the file; fewer than 24 bytes after the last component;
        // or bytes that no component of this switch starts with, such as the
        // 0x1A padding an XMODEM receiver appends: the image has ended.
        break;
    }
    if (!inst.installed) {
        puts("ERROR: No valid image found");
    }
    return inst.installed;
}
