#include "image/flash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "board/handles.h"
#include "board/platform.h"
#include "image/image_walk.h"

namespace {

struct FlashPartitionInfo {
    const char* path;
    int flags;
};

constexpr FlashPartitionInfo kPartitions[FLASH_PARTITION_COUNT] = {
    {"/dev/mtd-uboot", O_RDWR | O_SYNC},      {"/dev/mtd-ubootenv", O_RDWR | O_SYNC},
    {"/dev/mtd-devicetree", O_RDWR | O_SYNC}, {"/dev/mtd-kernel", O_RDWR | O_SYNC},
    {"/dev/mtd-rfs", O_RDWR | O_SYNC},        {"/dev/mtd-rescue", O_RDWR},
};

// The partition table: opened once, kept for the life of the process.
int flash_fds[FLASH_PARTITION_COUNT] = {-1, -1, -1, -1, -1, -1};

constexpr uint32_t kChunk = 1024;

// Erase sizes on this hardware are powers of two and multiples of 1 KiB;
// anything else is refused rather than mis-handled.
bool erase_size_supported(uint32_t erase_size) {
    return erase_size >= kChunk && (erase_size & (erase_size - 1)) == 0;
}

void show_percent(unsigned percent) {
    printf("\b\b\b\b%3.3d%c", percent, '%');
    fflush(stdout);
}

}  // namespace

const char* flash_partition_path(FlashPartition partition) { return kPartitions[partition].path; }

int flash_partition_fd(FlashPartition partition) { return flash_fds[partition]; }

void open_flash_partitions() {
    for (int i = 0; i < FLASH_PARTITION_COUNT; i++) {
        flash_fds[i] = platform_mtd_open(kPartitions[i].path, kPartitions[i].flags);
    }
}

// A read or write may move fewer bytes than asked (and a Ctrl-C, whose
// handler has no SA_RESTART, may interrupt it): carry on from where it
// stopped until the whole length is through. Nothing moved and no
// interruption means the device has no more to give: a failure, as is any
// other error.
int mtd_read(int fd, uint8_t* dest, uint32_t length, uint32_t offset) {
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = platform_mtd_pread(fd, dest + done, length - done, static_cast<off_t>(uint64_t{offset} + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || static_cast<size_t>(n) > length - done) {
            return 0;
        }
        done += static_cast<uint32_t>(n);
    }
    return 1;
}

int mtd_write(int fd, const uint8_t* src, uint32_t length, uint32_t offset) {
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = platform_mtd_pwrite(fd, src + done, length - done, static_cast<off_t>(uint64_t{offset} + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || static_cast<size_t>(n) > length - done) {
            return 0;
        }
        done += static_cast<uint32_t>(n);
    }
    return 1;
}

int mtd_erase(int fd, uint32_t start, uint32_t length) { return platform_mtd_erase(fd, start, length) >= 0 ? 1 : 0; }

int flash_get_geometry(int fd, FlashGeometry* geometry) {
    uint32_t size = 0;
    uint32_t erase_size = 0;
    if (fd < 0 || platform_mtd_info(fd, &size, &erase_size) != 0) {
        puts("Could not get MTD device info ");
        return 0;
    }
    geometry->size = size;
    geometry->erase_size = erase_size;
    geometry->block_count = erase_size != 0 ? size / erase_size : 0;
    for (uint32_t bit = 0; bit < 32; bit++) {
        if (erase_size & (1u << bit)) {
            geometry->erase_shift = bit;
            break;
        }
    }
    return 1;
}

int flash_read(uint8_t* dest, int fd, uint32_t length, uint32_t offset) { return mtd_read(fd, dest, length, offset); }

namespace {

bool flash_reader_read_at(const ImageReader& reader, uint64_t offset, uint8_t* dest, size_t length) {
    // The walk asks only for bytes inside the partition, whose size is 32-bit.
    return flash_read(dest, reader.fd, static_cast<uint32_t>(length), static_cast<uint32_t>(offset)) == 1;
}

}  // namespace

ImageReader flash_image_reader(int fd) {
    ImageReader reader;
    FlashGeometry geometry{};
    if (!flash_get_geometry(fd, &geometry)) {
        return reader;
    }
    reader.read_at = flash_reader_read_at;
    reader.size = geometry.size;
    reader.fd = fd;
    return reader;
}

int flash_read_partition(uint8_t* dest, int fd, uint32_t offset, uint32_t length) {
    FlashGeometry geometry{};
    if (!flash_get_geometry(fd, &geometry)) {
        return -1;
    }
    return flash_read(dest, fd, length, offset) ? 0 : -1;
}

int flash_write_partition(const uint8_t* src, int fd, uint32_t offset, uint32_t length, uint8_t show_progress) {
    FlashGeometry geometry{};
    if (!flash_get_geometry(fd, &geometry)) {
        return -1;
    }
    return flash_write(src, fd, length, offset, show_progress, geometry) ? 0 : -1;
}

int flash_write(const uint8_t* src, int fd, uint32_t length, uint32_t offset, uint8_t show_progress,
                const FlashGeometry& geometry) {
    const uint32_t erase_size = geometry.erase_size;
    // Refuse what would erase blocks and then fail part-way: an erase size
    // the algorithm cannot handle, or a range that does not fit the
    // partition (checked in 64 bits so that offset + length cannot wrap).
    if (!erase_size_supported(erase_size)) {
        puts("Flash Write unsupported erase size.");
        return 0;
    }
    if (uint64_t{offset} + length > geometry.size) {
        puts("Flash Write out of range.");
        return 0;
    }
    uint32_t blocks = 0;
    uint32_t first = offset & ~(erase_size - 1);
    if (length > 0) {
        uint32_t last = ((offset + length - 1) & ~(erase_size - 1)) + erase_size - 1;
        blocks = (last - first + 1) >> geometry.erase_shift;
    }

    ByteBuffer work = make_byte_buffer(size_t{erase_size} + kChunk);
    if (!work) {
        puts("Flash Write malloc failed");
        return 0;
    }
    if (show_progress) {
        printf("     ");
    }

    uint32_t b = first;
    uint32_t consumed = 0;
    for (uint32_t i = 0; i < blocks; i++) {
        uint32_t slice_start;
        uint32_t slice_length;
        if (blocks == 1) {
            slice_start = offset - first;
            slice_length = length;
        } else if (i == 0) {
            slice_start = offset - first;
            slice_length = erase_size - slice_start;
        } else if (i == blocks - 1) {
            slice_start = 0;
            slice_length = length - consumed;
        } else {
            slice_start = 0;
            slice_length = erase_size;
        }

        memset(work.get(), 0, size_t{erase_size} + kChunk);
        if (!mtd_read(fd, work.get(), erase_size, b)) {
            puts("Flash Write mtd read failed.\n");
            return 0;
        }
        memcpy(work.get() + slice_start, src + consumed, slice_length);
        if (!mtd_erase(fd, b, erase_size)) {
            puts("Flash Write mtd erase failed.\n");
            return 0;
        }
        for (uint32_t k = 0; k < erase_size; k += kChunk) {
            if (!mtd_write(fd, work.get() + k, kChunk, b + k)) {
                puts("Flash Write mtd write failed.\n");
                return 0;
            }
        }
        if (show_progress) {
            show_percent(static_cast<unsigned>(uint64_t{i} * 100 / blocks));
        }
        b += erase_size;
        consumed += slice_length;
    }
    if (show_progress) {
        printf("\b\b\b\b100%c\n", '%');
    }
    return 1;
}
