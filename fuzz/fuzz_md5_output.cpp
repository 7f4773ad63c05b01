// Fuzzes the reading of md5sum's output, as image_md5 reads it back from its
// scratch file (/tmp/img_md5string) for the rejected-image list: arbitrary
// file contents. A digest is taken only from 32 lowercase hexadecimal digits
// followed by a blank or a tab, and it is exactly those digits.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/rejected_list.h"

namespace {

bool well_formed(const uint8_t* data, size_t size) {
    if (size < IMAGE_MD5_HEX_LENGTH + 1 || (data[IMAGE_MD5_HEX_LENGTH] != ' ' && data[IMAGE_MD5_HEX_LENGTH] != '\t')) {
        return false;
    }
    for (size_t i = 0; i < IMAGE_MD5_HEX_LENGTH; i++) {
        if (strchr("0123456789abcdef", data[i]) == nullptr || data[i] == '\0') {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    FILE* output = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
    if (output == nullptr) {
        return 0;
    }
    // Exactly the room a digest needs: a write past it is caught.
    constexpr size_t kDigestSize = IMAGE_MD5_HEX_LENGTH + 1;
    std::unique_ptr<char[]> digest(new char[kDigestSize]);
    memset(digest.get(), 'X', kDigestSize);
    const int got = image_md5_from_output(output, digest.get(), kDigestSize);
    fclose(output);
    if (got != (well_formed(data, size) ? 1 : 0)) {
        __builtin_trap();
    }
    if (got == 1 && (memcmp(digest.get(), data, IMAGE_MD5_HEX_LENGTH) != 0 || digest[IMAGE_MD5_HEX_LENGTH] != '\0')) {
        __builtin_trap();
    }
    // Too small a buffer is refused before anything is read or written.
    char small[IMAGE_MD5_HEX_LENGTH];
    memset(small, 'X', sizeof small);
    FILE* again = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
    if (again != nullptr) {
        if (image_md5_from_output(again, small, sizeof small) != 0 || small[0] != 'X') {
            __builtin_trap();
        }
        fclose(again);
    }
    return 0;
}
