// Fuzzes the signature policy's walk of a component's header records and
// the signature check behind it, with arbitrary components (the seeds
// include components signed with the test keys, which pass). Low security
// mode is off and the board has no root file system, so no question is
// ever asked. The first input byte steers: bit 0 writes the "HDR3" marker,
// bit 1 makes the length field match the bytes given, so that most inputs
// reach the record walk. The component sits in a buffer of exactly its
// size: AddressSanitizer sees any read past it. A component the image walk
// would yield is judged a second time as the installer judges one it does
// not hold (its header in a buffer of its own, the payload's digest taken in
// pieces): the verdict must be the same.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_board.h"
#include "crypto/rsa.h"
#include "image/image_format.h"
#include "image/image_walk.h"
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
    ImageComponent walked;
    ComponentBytes parts;
    if (image_component_in_memory(std::span<const uint8_t>(component.get(), length), &walked, &parts) ==
        IMAGE_WALK_COMPONENT) {
        std::unique_ptr<uint8_t[]> header(new uint8_t[parts.header.empty() ? 1 : parts.header.size()]);
        memcpy(header.get(), parts.header.data(), parts.header.size());
        const std::span<const uint8_t> header_span(header.get(), parts.header.size());
        PayloadDigest digest;
        if (streamed_signature_wanted(header_span)) {
            IMGSIGN_SHA256Stream stream;
            IMGSIGN_beginSHA256(&stream);
            for (size_t at = 0; at < parts.payload.size(); at += 100) {
                const size_t n = parts.payload.size() - at < 100 ? parts.payload.size() - at : 100;
                IMGSIGN_updateSHA256(&stream, parts.payload.data() + at, n);
            }
            digest.status = IMGSIGN_finishSHA256(&stream, digest.bytes, &digest.length);
        }
        const int whole = verify_image_signature(parts.whole);
        if (verify_streamed_image_signature(header_span, walked.total_length, digest) != whole) {
            __builtin_trap();
        }
    }
    return 0;
}
