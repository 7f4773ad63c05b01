// Signature policy: whether a component may be installed, judged by the RSA
// signature in its version-3 header against the production key and, in low
// security mode or on a switch that runs developer images, the development
// key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr const char* ROOT_FILESYSTEM_DEVICE = "/dev/mtd-rfs";

// Judges the whole component (its ImageHeader first; len + 16 bytes). 1 to
// accept, 0 to reject; prints the verdict and any notes, and may ask the
// operator. A component whose header records are malformed (a record
// shorter than 4 bytes, a record or signature running past the header
// length, a header length outside the component) is rejected with a line
// that names the component and the fault.
int verify_image_signature(std::span<const uint8_t> component);

// A component too large to hold whole is judged from its header (its first
// header_length bytes, which hold the records) and the SHA-256 of its
// payload computed while the component was read in pieces
// (IMGSIGN_beginSHA256 and the calls after it; status is what
// IMGSIGN_finishSHA256 returned).
struct PayloadDigest {
    int32_t status = -1;
    uint8_t bytes[32] = {0};
    uint32_t length = 0;
};

// True when verify_streamed_image_signature will need the payload's digest
// for this header: a version-3 header with a well-formed signature record.
bool streamed_signature_wanted(std::span<const uint8_t> header);

// The same verdict, notes, questions and messages as verify_image_signature
// over the whole component (len + 16 bytes, total_length) would give.
int verify_streamed_image_signature(std::span<const uint8_t> header, uint64_t total_length,
                                    const PayloadDigest& digest);

// For a component without a signature: asks the operator when the switch
// runs developer images and is in low security mode (1 for yes), otherwise
// rejects it (0).
int check_unsigned_image();

// 1 when the root file system in flash is a developer image: a whole root
// file system component (its CRC checks out) whose header is version 1 or
// 2, or one whose version-3 signature verifies with the development key.
// An erased partition, or one that a power cut left half written, is not.
// The answer is settled once per run; a call that could not settle it (no
// device, no or a malformed signature record, a read, digest or key
// failure) gives 0 and the next call tries again.
int developer_images_operational();

// Forgets the settled answer, as a new run of the boot manager starts
// without one. For tests.
void developer_images_reset();
