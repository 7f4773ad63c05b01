#include "security/signature.h"

#include <cstdio>
#include <cstring>

#include "board/handles.h"
#include "board/platform.h"
#include "console/console.h"
#include "crypto/crypto.h"
#include "crypto/rsa.h"
#include "image/image_format.h"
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
    uint32_t header_length = 0;
    uint64_t total_length = 0;
    std::span<const uint8_t> signature;
    char fault[128] = {0};  // why the header is malformed
};

bool has_hdr3_marker(std::span<const uint8_t> component) {
    return component.size() >= 20 && be32_get(component.data() + 16) == IMAGE_HDR3_MARKER;
}

// Walks the header records of a version-3 component strictly: stops at the
// first record that is shorter than 4 bytes or runs past the header length,
// and at a signature that runs past its record. The last signature record
// counts.
RecordWalk find_signature_record(std::span<const uint8_t> component, SignatureRecord* found) {
    if (component.size() < IMAGE_PROBE_SIZE) {
        snprintf(found->fault, sizeof found->fault, "its version-3 header is cut short at %zu bytes",
                 component.size());
        return RecordWalk::malformed;
    }
    const uint8_t* c = component.data();
    found->total_length = uint64_t{be32_get(c + 4)} + IMAGE_HEADER_SIZE;
    found->header_length = be16_get(c + 22);
    const uint32_t hl = found->header_length;
    if (found->total_length > component.size()) {
        snprintf(found->fault, sizeof found->fault, "its length %llu runs past the %zu bytes given",
                 static_cast<unsigned long long>(found->total_length), component.size());
        return RecordWalk::malformed;
    }
    if (hl < IMAGE_PROBE_SIZE || hl > found->total_length) {
        snprintf(found->fault, sizeof found->fault, "header length %u is outside 24..%llu", hl,
                 static_cast<unsigned long long>(found->total_length));
        return RecordWalk::malformed;
    }
    RecordWalk result = RecordWalk::no_signature;
    uint32_t offset = IMAGE_PROBE_SIZE;
    while (offset < hl) {
        if (hl - offset < 4) {
            snprintf(found->fault, sizeof found->fault,
                     "header record at offset %u runs past header length %u", offset, hl);
            return RecordWalk::malformed;
        }
        uint16_t tag = be16_get(c + offset);
        uint16_t length = be16_get(c + offset + 2);
        if (length < 4) {
            snprintf(found->fault, sizeof found->fault, "header record at offset %u has length %u (below 4)",
                     offset, length);
            return RecordWalk::malformed;
        }
        if (length > hl - offset) {
            snprintf(found->fault, sizeof found->fault,
                     "header record at offset %u (length %u) runs past header length %u", offset, length, hl);
            return RecordWalk::malformed;
        }
        if (tag == HDR_REC_SIGNATURE) {
            uint32_t signature_length = length >= 6 ? be16_get(c + offset + 4) : 0;
            if (length < 6 || signature_length > length - 6u) {
                snprintf(found->fault, sizeof found->fault,
                         "signature record at offset %u (length %u) is too short for its signature", offset,
                         length);
                return RecordWalk::malformed;
            }
            found->signature = component.subspan(offset + 6, signature_length);
            result = RecordWalk::signature;
        }
        offset += length;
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
bool payload_digest(std::span<const uint8_t> component, const SignatureRecord& record, uint8_t digest[32],
                    uint32_t* digest_length) {
    memset(digest, 0, SHA256_DIGEST_SIZE);
    size_t length = static_cast<size_t>(record.total_length - record.header_length);
    int32_t status = IMGSIGN_computeSHA256(component.data() + record.header_length, length, digest, digest_length);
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
    // Only the component itself: len + 16 bytes.
    uint64_t total = uint64_t{be32_get(head + 4)} + IMAGE_HEADER_SIZE;
    if (total > SIZE_MAX) {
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
        // A root file system that cannot carry a signature is a developer's.
        developer.developer_images = 1;
        developer.developer_images_known = 1;
        return 1;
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
    if (!payload_digest(component, record, digest, &digest_length)) {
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
    if (!payload_digest(component, record, digest, &digest_length)) {
        return 0;
    }
    KeyRecord key;
    if (!load_key(&key, PRODUCTION_KEY_PATH)) {
        return 0;
    }
    int32_t status = verify_with(key, digest, digest_length, record.signature);
    if (status != 0) {
        int developer_images = developer_images_operational();
        if (low_security || developer_images) {
            puts(developer_images ? "\nNOTE - developer images operational. Checking developer keys...."
                                  : "\nNOTE - low security mode is operational. Checking developer keys....");
            if (!load_key(&key, DEVELOPMENT_KEY_PATH)) {
                return 0;
            }
            status = verify_with(key, digest, digest_length, record.signature);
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
