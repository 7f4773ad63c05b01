// Raw flash partitions (Linux MTD character devices), opened once at
// start-up and written by whole erase blocks with read-modify-write.
#pragma once

#include <cstddef>
#include <cstdint>

struct FlashGeometry {
    uint32_t block_count;
    uint32_t erase_size;
    uint32_t erase_shift;
    uint32_t size;
};

// The partition table, in the order open_flash_partitions opens it.
enum FlashPartition {
    FLASH_UBOOT,
    FLASH_UBOOTENV,
    FLASH_DEVICETREE,
    FLASH_KERNEL,
    FLASH_RFS,
    FLASH_RESCUE,
    FLASH_PARTITION_COUNT
};

struct ImageReader;  // image/image_walk.h

// Switch path of a partition ("/dev/mtd-kernel").
const char* flash_partition_path(FlashPartition partition);
// Descriptor of an opened partition (negative when its open failed).
int flash_partition_fd(FlashPartition partition);

void open_flash_partitions();

int flash_get_geometry(int fd, FlashGeometry* geometry);
// 0 on success, -1 on failure.
int flash_read_partition(uint8_t* dest, int fd, uint32_t offset, uint32_t length);
int flash_write_partition(const uint8_t* src, int fd, uint32_t offset, uint32_t length, uint8_t show_progress);
// 1 on success, 0 on failure.
int flash_write(const uint8_t* src, int fd, uint32_t length, uint32_t offset, uint8_t show_progress,
                const FlashGeometry& geometry);
int flash_read(uint8_t* dest, int fd, uint32_t length, uint32_t offset);

// The partition as an image for image_walk_begin: its whole size, read with
// flash_read. When its geometry cannot be had ("Could not get MTD device
// info " is printed), the walk ends at once with IMAGE_WALK_READ_FAILED.
ImageReader flash_image_reader(int fd);

// Positioned read and write of the whole length, repeated after a short
// transfer or an interruption: 1 when every byte moved, 0 on an error or
// when the device moves nothing more.
int mtd_read(int fd, uint8_t* dest, uint32_t length, uint32_t offset);
int mtd_write(int fd, const uint8_t* src, uint32_t length, uint32_t offset);
int mtd_erase(int fd, uint32_t start, uint32_t length);
