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
#include "console/console.h"
#include "crypto/rsa.h"
#include "image/flash.h"
#include "image/image_format.h"
#include "image/image_walk.h"
#include "install/install_files.h"
#include "install/installed_versions.h"
#include "launch/launch.h"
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
constexpr size_t kPiece = 0x40000;  // streamed components are read 256 KiB at a time
static_assert(kPiece > 0xFFFF && kPiece >= kChunk, "a piece holds any header and a chunk");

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

// A component checked without being held whole (Application OS, V-ARC,
// and any flash component larger than its partition allows): the read pass
// keeps its header (at most 64 KiB: the signature records, and the first
// bytes of a slot file) and computes the CRC and, when the signature check
// will need it, the SHA-256 of the payload. The piece buffer serves both
// passes.
struct StreamedComponent {
    ByteBuffer header;  // header_length bytes
    ByteBuffer piece;   // kPiece bytes
    uint32_t header_length = 0;
    uint32_t crc = 0xFFFFFFFFu;
    bool read_whole = false;  // every byte read, and the head as the walk saw it
    PayloadDigest digest;
};

// The checks in order: CRC, size, signature; over the component in memory
// (whole) or over what the read pass found (streamed). Returns false when
// the component fails one (its message printed).
bool component_passes_checks(const InstallRule& rule, bool read_whole, const ImageComponent& component,
                             uint32_t crc, const ComponentBytes* whole, const StreamedComponent* streamed) {
    printf("%s", rule.announcement);
    fflush(stdout);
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
    if (rule.signature) {
        const int accepted =
            whole != nullptr
                ? verify_image_signature(whole->whole)
                : verify_streamed_image_signature(
                      std::span<const uint8_t>(streamed->header.get(), streamed->header_length),
                      component.total_length, streamed->digest);
        if (!accepted) {
            return false;
        }
    }
    return true;
}

// The read pass: every byte of the component once, in pieces, through the
// CRC (from its fifth byte) and, when its signature will need it, the
// SHA-256 of its payload; the header kept. Leaves read_whole false when a
// piece cannot be read or the head no longer reads as the walk saw it.
void stream_read_pass(const ImageWalk& walk, const ImageComponent& component, bool signature,
                      StreamedComponent* s) {
    const uint32_t total = component.total_length;
    const uint32_t hl = s->header_length;
    IMGSIGN_SHA256Stream sha{};
    bool hashing = false;
    for (uint32_t at = 0; at < total;) {
        const size_t n = total - at < kPiece ? total - at : kPiece;
        const uint8_t* p = s->piece.get();
        if (!image_walk_read(walk, component, at, s->piece.get(), n)) {
            return;
        }
        if (at == 0) {
            // The first piece holds the whole header (hl <= total, and
            // below 64 KiB).
            const size_t head = total < IMAGE_PROBE_SIZE ? total : IMAGE_PROBE_SIZE;
            if (hl > n || memcmp(p, component.head, head) != 0) {
                return;
            }
            memcpy(s->header.get(), p, hl);
            hashing = signature && streamed_signature_wanted(std::span<const uint8_t>(s->header.get(), hl));
            if (hashing) {
                IMGSIGN_beginSHA256(&sha);
            }
        }
        const size_t crc_from = at < 4 ? 4 - at : 0;
        s->crc = image_crc32(p + crc_from, n - crc_from, s->crc);
        if (hashing && at + n > hl) {
            const size_t from = hl > at ? hl - at : 0;
            IMGSIGN_updateSHA256(&sha, p + from, n - from);
        }
        at += static_cast<uint32_t>(n);
    }
    if (hashing) {
        s->digest.status = IMGSIGN_finishSHA256(&sha, s->digest.bytes, &s->digest.length);
    }
    s->read_whole = true;
}

// The copy pass over a streamed component that passed its checks: its
// bytes again, in order, the header from memory (the bytes checked) and the
// rest read from the file again, all through the CRC once more and, when
// the read pass took the payload's digest for the signature, through the
// SHA-256 once more. The last bytes are handed out only when the CRC (and
// the digest) of the whole match what was checked, so a destination that
// is complete holds what was checked: a file that changed between the
// passes, a stick that reads back other bytes, or a read that now fails,
// fails the copy before anything is committed.
struct CopyPass {
    const ImageWalk* walk = nullptr;
    const ImageComponent* component = nullptr;
    const StreamedComponent* checked = nullptr;
    uint8_t* piece = nullptr;
    uint32_t next = 0;  // next byte of the component to hand out
    uint32_t crc = 0xFFFFFFFFu;
    bool hashing = false;
    IMGSIGN_SHA256Stream sha{};
    bool failed = false;
};

CopyPass copy_pass_begin(const ImageWalk& walk, const ImageComponent& component, StreamedComponent& checked) {
    CopyPass copy;
    copy.walk = &walk;
    copy.component = &component;
    copy.checked = &checked;
    copy.piece = checked.piece.get();
    copy.hashing = checked.digest.status == 0 && checked.digest.length == SHA256_DIGEST_SIZE;
    if (copy.hashing) {
        IMGSIGN_beginSHA256(&copy.sha);
    }
    return copy;
}

// The whole component has passed: its CRC and, when it was taken, its
// payload's digest are the ones checked.
bool copy_pass_matches(CopyPass* copy) {
    if (copy->crc != copy->component->header.crc) {
        return false;
    }
    if (!copy->hashing) {
        return true;
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    uint32_t digest_length = 0;
    return IMGSIGN_finishSHA256(&copy->sha, digest, &digest_length) == 0 && digest_length == SHA256_DIGEST_SIZE &&
           memcmp(digest, copy->checked->digest.bytes, SHA256_DIGEST_SIZE) == 0;
}

// The next n bytes (at most kPiece), in the piece buffer; nullptr with
// errno EIO when they cannot be had or, being the last, the whole does not
// match what was checked.
const uint8_t* copy_pass_next(CopyPass* copy, size_t n) {
    const uint32_t total = copy->component->total_length;
    const uint32_t hl = copy->checked->header_length;
    const uint32_t at = copy->next;
    if (copy->failed || n > kPiece || at > total || n > total - at) {
        copy->failed = true;
        errno = EIO;
        return nullptr;
    }
    const size_t from_header = at < hl ? (hl - at < n ? hl - at : n) : 0;
    memcpy(copy->piece, copy->checked->header.get() + at, from_header);
    if (n > from_header &&
        !image_walk_read(*copy->walk, *copy->component, at + from_header, copy->piece + from_header, n - from_header)) {
        copy->failed = true;
        errno = EIO;
        return nullptr;
    }
    const size_t crc_from = at < 4 ? (4 - at < n ? 4 - at : n) : 0;
    copy->crc = image_crc32(copy->piece + crc_from, n - crc_from, copy->crc);
    if (copy->hashing && at + n > hl) {
        const size_t from = hl > at ? hl - at : 0;
        IMGSIGN_updateSHA256(&copy->sha, copy->piece + from, n - from);
    }
    copy->next = at + static_cast<uint32_t>(n);
    if (copy->next == total && !copy_pass_matches(copy)) {
        copy->failed = true;
        errno = EIO;
        return nullptr;
    }
    return copy->piece;
}

// The next n bytes of the payload: the header is passed over (through the
// CRC) first.
const uint8_t* copy_pass_payload(CopyPass* copy, size_t n) {
    const uint32_t hl = copy->checked->header_length;
    if (copy->next < hl && copy_pass_next(copy, hl - copy->next) == nullptr) {
        return nullptr;
    }
    return copy_pass_next(copy, n);
}

const uint8_t* copy_pass_payload_source(void* context, size_t n) {
    return copy_pass_payload(static_cast<CopyPass*>(context), n);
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
int boot_payload_now(Installation& inst, StreamedComponent& streamed, CopyPass* copy) {
    puts("Booting downloaded image");
    int fd = file_create_new(kArchivePath, 0666);
    bool written = fd >= 0;
    const uint32_t total = copy->component->total_length;
    for (uint32_t at = streamed.header_length; written && at < total;) {
        const size_t n = total - at < kPiece ? total - at : kPiece;
        const uint8_t* bytes = copy_pass_payload(copy, n);
        written = bytes != nullptr && install_write_all(fd, std::span<const uint8_t>(bytes, n));
        at += static_cast<uint32_t>(n);
    }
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
    streamed = StreamedComponent{};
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
int write_slot_file(int slot, CopyPass* copy) {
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
    const uint64_t total = copy->component->total_length;
    for (uint64_t written = 0; written < total;) {
        const size_t chunk = total - written < kChunk ? static_cast<size_t>(total - written) : kChunk;
        const uint8_t* bytes = copy_pass_next(copy, chunk);
        if (bytes == nullptr || !file_replacement_write(&file, std::span<const uint8_t>(bytes, chunk))) {
            return 0;
        }
        written += chunk;
        printf("\b\b\b\b%3.3d%c", static_cast<int>(uint64_t{written} * 100 / total), '%');
        fflush(stdout);
    }
    return file_replacement_commit(&file);
}

int install_slot_component(Installation& inst, const InstallRule& rule, const ImageComponent& component,
                           StreamedComponent& streamed) {
    if (inst.slot == 0) {
        printf("Install image as image 1 or 2 (hit return to just boot image): ");
        fflush(stdout);
        char answer[kAnswerSize];
        if (read_answer(answer) && (answer[0] == '1' || answer[0] == '2')) {
            inst.slot = answer[0] - '0';
        }
    }
    CopyPass copy = copy_pass_begin(inst.walk, component, streamed);
    if (inst.slot == 0) {
        return boot_payload_now(inst, streamed, &copy);
    }
    printf("Installing image as image%d: ", inst.slot);
    if (inst.skip_if_same && is_same_as_installed(component.header, inst.slot)) {
        printf("Image%d has same version as existing image. Skipping update...\n", inst.slot);
        return 1;
    }
    make_images_directory();
    if (!write_slot_file(inst.slot, &copy)) {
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

int install_varc_component(Installation& inst, const InstallRule& rule, const ImageComponent& component,
                           StreamedComponent& streamed) {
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
    CopyPass copy = copy_pass_begin(inst.walk, component, streamed);
    if (!write_file_with_progress_from(kVarcPath, component.total_length - streamed.header_length,
                                       copy_pass_payload_source, &copy)) {
        const int err = errno;
        if (copy.failed) {
            // Not the bytes that were checked: nothing may take them.
            platform_unlink(kVarcPath);
        }
        printf(rule.write_failure, err);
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

// Application OS and V-ARC components of any size are never held whole, and
// neither is a flash component larger than its partition allows (it fails
// its checks whatever it holds). The other flash components are bounded by
// their partitions (15 MiB at most) and are written from memory.
bool streams(const InstallRule& rule, const ImageComponent& component) {
    if (rule.destination == Destination::slot_file || rule.destination == Destination::varc_file) {
        return true;
    }
    const uint32_t measured =
        rule.size_rule == SizeRule::payload ? component.parsed.payload_length : component.total_length;
    return rule.size_rule != SizeRule::none && measured > rule.size_limit;
}

int install_streamed_component(Installation& inst, const InstallRule& rule, const ImageComponent& component) {
    StreamedComponent streamed;
    streamed.header_length = component.parsed.header_length;
    streamed.header = make_byte_buffer(streamed.header_length);
    streamed.piece = make_byte_buffer(kPiece);
    if (!streamed.header || !streamed.piece) {
        printf("Failed to allocate buffer for image (%d)\n", static_cast<int>(component.total_length));
        return 0;
    }
    // Only a slot component goes on to its signature check: a flash
    // component here fails its size rule first.
    stream_read_pass(inst.walk, component, rule.signature && rule.destination == Destination::slot_file, &streamed);
    if (!component_passes_checks(rule, streamed.read_whole, component, streamed.crc, nullptr, &streamed)) {
        return 0;
    }
    switch (rule.destination) {
    case Destination::slot_file:
        return install_slot_component(inst, rule, component, streamed);
    case Destination::varc_file:
        return install_varc_component(inst, rule, component, streamed);
    case Destination::flash_payload:
    case Destination::flash_whole:
        break;  // refused by its size rule above
    }
    return 0;
}

// 1 to go on with the next component, 0 to end the install with result 0.
int install_component(Installation& inst, const InstallRule& rule, const ImageComponent& component) {
    if (streams(rule, component)) {
        return install_streamed_component(inst, rule, component);
    }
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
    if (!component_passes_checks(rule, read_whole, component, component_crc(loaded.bytes.whole), &loaded.bytes,
                                 nullptr)) {
        return 0;
    }
    return install_flash_component(inst, rule, component, loaded.bytes);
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
