// Fuzzes the signature policy's walk of a component's header records and
// the signature check behind it, with arbitrary components (the seeds
// include components signed with the test keys, which pass). Low security
// mode is off and the board has no root file system, so no question is
// ever asked. The first input byte steers: bit 0 writes the "HDR3" marker,
// bit 1 makes the length field match the bytes given, so that most inputs
// reach the record walk. The component sits in a buffer of exactly its
// size: AddressSanitizer sees any read past it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_board.h"
#include "image/image_format.h"
#include "security/signature.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string root = fuzz_board_open();
    std::string rfs = root + "/dev/mtd-rfs";
    unlink(rfs.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t steer = data[0];
    const size_t length = size - 1;
    std::unique_ptr<uint8_t[]> component(new uint8_t[length == 0 ? 1 : length]);
    memcpy(component.get(), data + 1, length);
    if ((steer & 1) && length >= 20) {
        be32_put(component.get() + 16, IMAGE_HDR3_MARKER);
    }
    if ((steer & 2) && length >= 16) {
        be32_put(component.get() + 4, static_cast<uint32_t>(length - 16));
    }
    int verdict = verify_image_signature(std::span<const uint8_t>(component.get(), length));
    // Outside low security mode only a signed version-3 component can pass:
    // a header of 24 bytes, a signature record with an RSA-2048 signature.
    if (verdict != 0 && (length < IMAGE_PROBE_SIZE + 6 + 256 || be32_get(component.get() + 16) != IMAGE_HDR3_MARKER)) {
        __builtin_trap();
    }
    return 0;
}
