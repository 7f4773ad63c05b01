#include "security/signature.h"

#include <cstdio>
#include <cstring>

#include "board/handles.h"
#include "board/platform.h"
#include "console/console.h"
#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "image/image_format.h"
#include "image/image_walk.h"
#include "security/keystore.h"
#include "security/lowsec.h"

namespace {

// Settled at most once per run.
struct DeveloperImages {
    int developer_images = 0;
    int developer_images_known = 0;
};
DeveloperImages developer;

enum class RecordWalk { no_signature, signature, malformed };

// Where a version-3 component's signature lies.
struct SignatureRecord {
    std::span<const uint8_t> payload;  // the signed range
    std::span<const uint8_t> signature;
    char fault[128] = {0};  // why the header is malformed
};

RecordWalk find_signature_in_header(std::span<const uint8_t> header, SignatureRecord* found);

bool has_hdr3_marker(std::span<const uint8_t> component) {
    return component.size() >= 20 && be32_get(component.data() + 16) == IMAGE_HDR3_MARKER;
}

// Finds the signature of a version-3 component with the image walk's
// bounds-checked header-record walk: a record shorter than 4 bytes or
// running past the header length, a signature running past its record, or
// header lengths outside the component make the whole header malformed.
// The last signature record counts.
RecordWalk find_signature_record(std::span<const uint8_t> component, SignatureRecord* found) {
    if (component.size() < IMAGE_PROBE_SIZE) {
        snprintf(found->fault, sizeof found->fault, "its version-3 header is cut short at %zu bytes",
                 component.size());
        return RecordWalk::malformed;
    }
    const uint64_t total = uint64_t{be32_get(component.data() + 4)} + IMAGE_HEADER_SIZE;
    const uint32_t hl = be16_get(component.data() + 22);
    ImageComponent parsed;
    ComponentBytes parts;
    switch (image_component_in_memory(component, &parsed, &parts)) {
    case IMAGE_WALK_COMPONENT:
        break;
    case IMAGE_WALK_TRUNCATED:
        snprintf(found->fault, sizeof found->fault, "its length %llu runs past the %zu bytes given",
                 static_cast<unsigned long long>(total), component.size());
        return RecordWalk::malformed;
    default:
        if (hl < IMAGE_PROBE_SIZE || hl > total) {
            snprintf(found->fault, sizeof found->fault, "header length %u is outside 24..%llu", hl,
                     static_cast<unsigned long long>(total));
        } else {
            snprintf(found->fault, sizeof found->fault, "its length %llu is beyond 4 GiB",
                     static_cast<unsigned long long>(total));
        }
        return RecordWalk::malformed;
    }
    found->payload = parts.payload;
    return find_signature_in_header(parts.header, found);
}

// The record walk over a header whose lengths have been checked.
RecordWalk find_signature_in_header(std::span<const uint8_t> header, SignatureRecord* found) {
    const uint32_t hl = static_cast<uint32_t>(header.size());
    HeaderRecordWalk walk = header_records_begin(header);
    HeaderRecord record;
    HeaderRecordStatus status;
    RecordWalk result = RecordWalk::no_signature;
    while ((status = header_records_next(&walk, &record)) == HEADER_RECORD_OK) {
        if (record.tag != HDR_REC_SIGNATURE) {
            continue;
        }
        if (!header_record_signature(record, &found->signature)) {
            snprintf(found->fault, sizeof found->fault,
                     "signature record at offset %u (length %u) is too short for its signature", record.offset,
                     record.length);
            return RecordWalk::malformed;
        }
        result = RecordWalk::signature;
    }
    if (status == HEADER_RECORD_MALFORMED) {
        if (hl - record.offset < 4) {
            snprintf(found->fault, sizeof found->fault, "header record at offset %u runs past header length %u",
                     record.offset, hl);
        } else if (record.length < 4) {
            snprintf(found->fault, sizeof found->fault, "header record at offset %u has length %u (below 4)",
                     record.offset, record.length);
        } else {
            snprintf(found->fault, sizeof found->fault,
                     "header record at offset %u (length %u) runs past header length %u", record.offset,
                     record.length, hl);
        }
        return RecordWalk::malformed;
    }
    return result;
}

void report_malformed(std::span<const uint8_t> component, const char* fault) {
    uint32_t type = component.size() >= 12 ? image_type(be32_get(component.data() + 8)) : 0;
    uint32_t id = component.size() >= 16 ? be32_get(component.data() + 12) : 0;
    const char* name = image_type_name(type);
    char type_text[16];
    snprintf(type_text, sizeof type_text, "0x%08x", type);
    printf(" Image rejected: malformed header of %s component %u.%u.%u.%u: %s\n",
           name != nullptr ? name : type_text, id >> 24, (id >> 16) & 0xFF, (id >> 8) & 0xFF, id & 0xFF, fault);
}

// SHA-256 of the signed range, the payload [header length, len + 16).
bool payload_digest(const SignatureRecord& record, uint8_t digest[SHA256_DIGEST_SIZE], uint32_t* digest_length) {
    memset(digest, 0, SHA256_DIGEST_SIZE);
    int32_t status = IMGSIGN_computeSHA256(record.payload.data(), record.payload.size(), digest, digest_length);
    if (status != 0) {
        printf("HASH calculation for signed image failed: rc = %d \n", static_cast<int>(status));
        return false;
    }
    return true;
}

int32_t verify_with(const KeyRecord& key, const uint8_t* digest, uint32_t digest_length,
                    std::span<const uint8_t> signature) {
    return IMGSIGN_verifySignature(digest, digest_length, signature.data(), static_cast<uint32_t>(signature.size()),
                                   key.text, key.length);
}

// Reads the root file system component, whose first 24 bytes are head,
// from the start of the device; an empty buffer when it cannot be read
// whole.
ByteBuffer read_root_filesystem(FILE* device, const uint8_t* head, size_t* length) {
    // Only the component itself: len + 16 bytes, and only when the device
    // holds that many (a corrupt length must not make a buffer of gigabytes).
    uint64_t total = uint64_t{be32_get(head + 4)} + IMAGE_HEADER_SIZE;
    if (fseeko(device, 0, SEEK_END) != 0) {
        return ByteBuffer();
    }
    off_t end = ftello(device);
    if (end < 0 || total > static_cast<uint64_t>(end) || total > SIZE_MAX) {
        return ByteBuffer();
    }
    ByteBuffer bytes = make_byte_buffer(static_cast<size_t>(total));
    if (!bytes || fseek(device, 0, SEEK_SET) != 0 ||
        fread(bytes.get(), 1, static_cast<size_t>(total), device) != total) {
        return ByteBuffer();
    }
    *length = static_cast<size_t>(total);
    return bytes;
}

enum class UnsignedRootFilesystem { developer, not_developer, unreadable };

// A root file system whose header cannot carry a signature (version 1 or
// 2) is a developer's when it is one: a whole root file system component
// from the start of the device, its CRC read in pieces. An erased partition
// (a power cut at its erase) or one that a cut left half written is not,
// and gives a production switch no development keys.
UnsignedRootFilesystem judge_unsigned_root_filesystem(FILE* device) {
    ImageWalk walk = image_walk_begin(image_reader_file(device));
    ImageComponent component;
    switch (image_walk_next(&walk, &component)) {
    case IMAGE_WALK_COMPONENT:
        break;
    case IMAGE_WALK_READ_FAILED:
        return UnsignedRootFilesystem::unreadable;
    default:
        return UnsignedRootFilesystem::not_developer;
    }
    if (component.type != IMAGE_TYPE_RFS) {
        return UnsignedRootFilesystem::not_developer;
    }
    // The walk yields only components of at least 16 bytes inside the device.
    uint32_t crc = 0xFFFFFFFFu;
    if (!image_reader_crc(walk.reader, component.offset + 4, component.total_length - 4, &crc)) {
        return UnsignedRootFilesystem::unreadable;
    }
    return crc == component.header.crc ? UnsignedRootFilesystem::developer : UnsignedRootFilesystem::not_developer;
}

}  // namespace

int developer_images_operational() {
    if (developer.developer_images_known) {
        return developer.developer_images;
    }
    UniqueFile device(platform_fopen(ROOT_FILESYSTEM_DEVICE, "rb"));
    if (!device) {
        return 0;
    }
    uint8_t head[IMAGE_PROBE_SIZE];
    if (fread(head, 1, sizeof head, device.get()) != sizeof head) {
        return 0;
    }
    if (be32_get(head + 16) != IMAGE_HDR3_MARKER) {
        // A root file system that cannot carry a signature is a developer's;
        // an erased or half-written one is nobody's.
        const UnsignedRootFilesystem judged = judge_unsigned_root_filesystem(device.get());
        if (judged == UnsignedRootFilesystem::unreadable) {
            return 0;
        }
        developer.developer_images = judged == UnsignedRootFilesystem::developer ? 1 : 0;
        developer.developer_images_known = 1;
        return developer.developer_images;
    }
    size_t length = 0;
    ByteBuffer bytes = read_root_filesystem(device.get(), head, &length);
    device.reset();
    if (!bytes) {
        return 0;
    }
    std::span<const uint8_t> component(bytes.get(), length);
    SignatureRecord record;
    RecordWalk walk = find_signature_record(component, &record);
    if (walk == RecordWalk::malformed) {
        printf("NOTE - root file system in %s has a malformed header: %s\n", ROOT_FILESYSTEM_DEVICE, record.fault);
        return 0;
    }
    if (walk == RecordWalk::no_signature) {
        return 0;
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    uint32_t digest_length = 0;
    if (!payload_digest(record, digest, &digest_length)) {
        return 0;
    }
    KeyRecord key;
    if (!load_key(&key, DEVELOPMENT_KEY_PATH)) {
        return 0;
    }
    developer.developer_images = verify_with(key, digest, digest_length, record.signature) == 0 ? 1 : 0;
    developer.developer_images_known = 1;
    return developer.developer_images;
}

void developer_images_reset() { developer = DeveloperImages{}; }

int check_unsigned_image() {
    int developer_images = developer_images_operational();
    if (low_security_mode() && developer_images) {
        puts("\nWARNING: Image is unsigned but you are running developer images and are in low security mode");
        return console_confirm("Install image anyway?");
    }
    puts(" Image rejected as it has no signature");
    return 0;
}

namespace {

// The keys' verdict on the signature over the digest of the signed range,
// with the notes and the question of the modes.
int judge_signature(int low_security, std::span<const uint8_t> signature, const uint8_t* digest,
                    uint32_t digest_length) {
    KeyRecord key;
    if (!load_key(&key, PRODUCTION_KEY_PATH)) {
        return 0;
    }
    int32_t status = verify_with(key, digest, digest_length, signature);
    if (status != 0) {
        int developer_images = developer_images_operational();
        if (low_security || developer_images) {
            puts(developer_images ? "\nNOTE - developer images operational. Checking developer keys...."
                                  : "\nNOTE - low security mode is operational. Checking developer keys....");
            if (!load_key(&key, DEVELOPMENT_KEY_PATH)) {
                return 0;
            }
            status = verify_with(key, digest, digest_length, signature);
        }
        if (status != 0 && developer_images && low_security) {
            puts("\nWARNING: All checks failed but you are running developer images and are in low security mode");
            if (console_confirm("Install image anyway?")) {
                status = 0;
            }
        }
    }
    fputs(status != 0 ? " Image rejected. " : " Image signature verified. ", stdout);
    fflush(stdout);
    return status == 0 ? 1 : 0;
}

}  // namespace

int verify_image_signature(std::span<const uint8_t> component) {
    int low_security = low_security_mode();
    if (!has_hdr3_marker(component)) {
        return check_unsigned_image();
    }
    SignatureRecord record;
    RecordWalk walk = find_signature_record(component, &record);
    if (walk == RecordWalk::malformed) {
        report_malformed(component, record.fault);
        return 0;
    }
    if (walk == RecordWalk::no_signature) {
        return check_unsigned_image();
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    uint32_t digest_length = 0;
    if (!payload_digest(record, digest, &digest_length)) {
        return 0;
    }
    return judge_signature(low_security, record.signature, digest, digest_length);
}

bool streamed_signature_wanted(std::span<const uint8_t> header) {
    std::span<const uint8_t> signature;
    return has_hdr3_marker(header) && header_find_signature(header, &signature) == HEADER_SIGNATURE_FOUND;
}

int verify_streamed_image_signature(std::span<const uint8_t> header, uint64_t total_length,
                                    const PayloadDigest& digest) {
    int low_security = low_security_mode();
    if (!has_hdr3_marker(header)) {
        return check_unsigned_image();
    }
    SignatureRecord record;
    RecordWalk walk = RecordWalk::malformed;
    const uint32_t hl = header.size() >= IMAGE_PROBE_SIZE ? be16_get(header.data() + 22) : 0;
    if (header.size() < IMAGE_PROBE_SIZE) {
        snprintf(record.fault, sizeof record.fault, "its version-3 header is cut short at %zu bytes", header.size());
    } else if (hl != header.size() || hl > total_length) {
        snprintf(record.fault, sizeof record.fault, "header length %u is outside 24..%llu", hl,
                 static_cast<unsigned long long>(total_length));
    } else {
        walk = find_signature_in_header(header, &record);
    }
    if (walk == RecordWalk::malformed) {
        report_malformed(header, record.fault);
        return 0;
    }
    if (walk == RecordWalk::no_signature) {
        return check_unsigned_image();
    }
    if (digest.status != 0) {
        printf("HASH calculation for signed image failed: rc = %d \n", static_cast<int>(digest.status));
        return 0;
    }
    return judge_signature(low_security, record.signature, digest.bytes, digest.length);
}
