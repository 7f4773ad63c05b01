// Fuzzes the reading of slot files: the component walk that finds the
// bootable component, the header arithmetic and the CRC check, as the boot
// path applies them to an untrusted file.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "boot/slot_boot.h"
#include "image/image_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    FILE* f = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
    if (f == nullptr) {
        return 0;
    }
    ParsedHeader parsed{};
    uint8_t header16[IMAGE_HEADER_SIZE];
    uint32_t last_magic = 0;
    if (find_os_component(f, &parsed, header16, &last_magic) && parsed_header_is_sane(parsed)) {
        uint64_t total = parsed_header_total(parsed);
        long at = ftell(f);
        if (at >= 0 && static_cast<uint64_t>(at) + total <= size) {
            const uint8_t* component = data + at;
            image_crc_mismatch(component + 4, static_cast<uint32_t>(total - 4), image_header_decode(header16).crc);
            // The payload the boot path would write out lies inside the
            // component.
            if (uint64_t{parsed.header_length} + parsed.payload_length > total) {
                __builtin_trap();
            }
        }
    }
    fclose(f);
    return 0;
}
