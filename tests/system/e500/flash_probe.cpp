// Flash probe for the emulated e500 switch: writes known byte patterns into
// an MTD partition through the boot manager's own flash code
// (flash_write_partition, with the percentage display) and reads them back.
// The system test checks the partition byte for byte from the host after
// the guest has ended.
//
//   e500_flash_probe DEVICE OFFSET LENGTH SEED [OFFSET LENGTH SEED]...
//
// Numbers are C-style. Prints the device geometry, then one result line per
// write; exit status 0 when every argument could be parsed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "board/platform.h"
#include "image/flash.h"
#include "tests/system/e500/flash_pattern.h"

namespace {

bool parse_u32(const char* text, uint32_t* value) {
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFul) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    platform_init();
    if (argc < 5 || (argc - 2) % 3 != 0) {
        fprintf(stderr, "usage: e500_flash_probe DEVICE OFFSET LENGTH SEED [OFFSET LENGTH SEED]...\n");
        return 2;
    }
    const int fd = platform_mtd_open(argv[1], O_RDWR | O_SYNC);
    if (fd < 0) {
        printf("flash probe: cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    FlashGeometry geometry{};
    if (!flash_get_geometry(fd, &geometry)) {
        return 1;
    }
    printf("flash probe: %s size 0x%x erase size 0x%x blocks %u shift %u\n", argv[1], geometry.size,
           geometry.erase_size, geometry.block_count, geometry.erase_shift);

    for (int a = 2; a + 2 < argc; a += 3) {
        uint32_t offset;
        uint32_t length;
        uint32_t seed;
        if (!parse_u32(argv[a], &offset) || !parse_u32(argv[a + 1], &length) || !parse_u32(argv[a + 2], &seed)) {
            fprintf(stderr, "e500_flash_probe: bad number in %s %s %s\n", argv[a], argv[a + 1], argv[a + 2]);
            return 2;
        }
        std::vector<uint8_t> data(length);
        for (uint32_t i = 0; i < length; i++) {
            data[i] = e500_pattern_byte(seed, i);
        }
        printf("flash probe: writing 0x%x bytes at 0x%x: ", length, offset);
        fflush(stdout);
        const int written = flash_write_partition(data.data(), fd, offset, length, 1);
        printf("flash probe: write 0x%x+0x%x result %d\n", offset, length, written);
        if (written == 0 && length > 0) {
            std::vector<uint8_t> back(length);
            const bool same = flash_read_partition(back.data(), fd, offset, length) == 0 && back == data;
            printf("flash probe: read back 0x%x+0x%x %s\n", offset, length, same ? "matches" : "differs");
        }
    }
    platform_close(fd);
    return 0;
}
