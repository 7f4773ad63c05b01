// Fuzzes the image walk: the same bytes walked from memory and from a
// stream must give the same components and ends, every component and part
// must lie inside the image, and the header records and the signature of
// every version-3 header must lie inside that header.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "image/image_walk.h"

namespace {

void check_inside(std::span<const uint8_t> inner, std::span<const uint8_t> outer) {
    if (inner.data() < outer.data() || inner.data() + inner.size() > outer.data() + outer.size()) {
        __builtin_trap();
    }
}

void walk_records(std::span<const uint8_t> header) {
    HeaderRecordWalk walk = header_records_begin(header);
    HeaderRecord r;
    size_t count = 0;
    while (header_records_next(&walk, &r) == HEADER_RECORD_OK) {
        check_inside(r.body, header);
        if (r.length < 4 || ++count > header.size() / 4) {
            __builtin_trap();  // every record advances by 4 bytes or more
        }
    }
    std::span<const uint8_t> signature;
    if (header_find_signature(header, &signature) == HEADER_SIGNATURE_FOUND) {
        check_inside(signature, header);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> image(data, size);
    std::vector<uint8_t> copy(data, data + size);
    FILE* f = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
    if (f == nullptr) {
        return 0;
    }
    ImageWalk in_memory = image_walk_begin(image_reader_memory(image));
    ImageWalk from_file = image_walk_begin(image_reader_file(f));
    for (;;) {
        ImageComponent a, b;
        ImageWalkStatus sa = image_walk_next(&in_memory, &a);
        ImageWalkStatus sb = image_walk_next(&from_file, &b);
        if (sa != sb || memcmp(&a, &b, sizeof a) != 0) {
            __builtin_trap();
        }
        if (sa != IMAGE_WALK_COMPONENT) {
            break;
        }
        ImageComponent again;
        ComponentBytes parts;
        if (image_component_in_memory(image.subspan(a.offset), &again, &parts) != IMAGE_WALK_COMPONENT) {
            __builtin_trap();
        }
        check_inside(parts.whole, image);
        if (parts.whole.size() != a.total_length || parts.header.size() != a.parsed.header_length) {
            __builtin_trap();
        }
        if (a.parsed.version == 3) {
            walk_records(parts.header);
        }
        LoadedComponent loaded;
        if (image_walk_load(from_file, b, &loaded) == IMAGE_LOAD_OK &&
            memcmp(loaded.bytes.whole.data(), parts.whole.data(), parts.whole.size()) != 0) {
            __builtin_trap();
        }
    }
    fclose(f);
    return 0;
}
