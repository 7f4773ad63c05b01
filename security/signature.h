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
