// Fuzzes the reading of slot files as the boot path does it: the search for
// the bootable component of an untrusted file, and reading it whole with
// its CRC check.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "boot/slot_boot.h"
#include "image/image_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    FILE* f = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
    if (f == nullptr) {
        return 0;
    }
    ParsedHeader parsed{};
    uint8_t header16[IMAGE_HEADER_SIZE];
    uint32_t last_magic = 0;
    const int found = find_os_component(f, &parsed, header16, &last_magic);

    ImageWalk walk = image_walk_begin(image_reader_file(f));
    ImageComponent c;
    bool bootable_seen = false;
    while (image_walk_next(&walk, &c) == IMAGE_WALK_COMPONENT) {
        if (!bootable_seen && (c.type == IMAGE_TYPE_APPLICATION || c.type == IMAGE_TYPE_DIAGS)) {
            bootable_seen = true;
            // The search stops at the first bootable component.
            if (!found || parsed.magic != c.type || last_magic != c.type) {
                __builtin_trap();
            }
        }
        if (c.offset + c.total_length > size) {
            __builtin_trap();
        }
        LoadedComponent loaded;
        if (image_walk_load(walk, c, &loaded) == IMAGE_LOAD_OK) {
            // The payload the boot path writes out lies inside the component.
            const ComponentBytes& b = loaded.bytes;
            if (b.whole.size() != c.total_length || b.header.size() + b.payload.size() != b.whole.size() ||
                b.payload.data() != b.whole.data() + b.header.size()) {
                __builtin_trap();
            }
        }
    }
    fclose(f);
    return 0;
}
