#include "install/installed_versions.h"

#include <cstdio>
#include <cstring>

#include "board/handles.h"
#include "board/platform.h"
#include "image/flash.h"
#include "image/image_walk.h"

namespace {

struct InstalledSource {
    uint32_t type;
    FlashPartition partition;  // flash types
    uint32_t offset;
};

constexpr InstalledSource kFlashSources[] = {
    {IMAGE_TYPE_UBOOT, FLASH_UBOOT, UBOOT_HEADER_COPY_OFFSET},
    {IMAGE_TYPE_KERNEL, FLASH_KERNEL, 0},
    {IMAGE_TYPE_RFS, FLASH_RFS, 0},
    {IMAGE_TYPE_DFT, FLASH_DEVICETREE, 0},
    {IMAGE_TYPE_DIAGS, FLASH_RESCUE, 0},
};

// One report line: the label, then the id's four bytes, most significant
// first.
void print_version(const char* label, uint32_t type, int slot) {
    uint8_t h[IMAGE_HEADER_SIZE];
    read_installed_header(type, h, slot);
    printf("\t%s: %d.%d.%d.%d\n", label, h[12], h[13], h[14], h[15]);
}

// A partition that holds its whole component from offset 0 (kernel, root
// file system, device tree, diagnostics) holds it whole when the component
// its header describes lies inside the partition and its CRC checks out. A
// power cut while the partition is rewritten lands the new header first
// (it is in the first erase block): the header alone proves nothing.
bool installed_component_whole(FlashPartition partition) {
    ImageWalk walk = image_walk_begin(flash_image_reader(flash_partition_fd(partition)));
    ImageComponent component;
    return image_walk_next(&walk, &component) == IMAGE_WALK_COMPONENT && image_walk_crc_ok(walk, component);
}

// The boot loader partition holds only the payload, and its copy of the
// header cannot carry the component's crc. It is whole when the new
// component's own header, followed by what the partition holds for its
// payload, gives the component's crc: the partition holds exactly this
// payload.
bool installed_boot_loader_whole(const ImageHeader& header, std::span<const uint8_t> component_header) {
    if (component_header.size() < IMAGE_HEADER_SIZE) {
        return false;
    }
    uint8_t first24[IMAGE_PROBE_SIZE] = {0};
    memcpy(first24, component_header.data(), component_header.size() < sizeof first24 ? component_header.size()
                                                                                       : sizeof first24);
    const ParsedHeader parsed = parse_image_header(first24);
    if (!parsed_header_is_sane(parsed) || parsed.header_length != component_header.size()) {
        return false;
    }
    uint32_t crc = image_crc32(component_header.data() + 4, component_header.size() - 4, 0xFFFFFFFFu);
    const ImageReader partition = flash_image_reader(flash_partition_fd(FLASH_UBOOT));
    return partition.read_at != nullptr && image_reader_crc(partition, 0, parsed.payload_length, &crc) &&
           crc == header.crc;
}

}  // namespace

int read_installed_header(uint32_t type, uint8_t* header16, int slot) {
    memset(header16, 0, IMAGE_HEADER_SIZE);
    if (type == IMAGE_TYPE_APPLICATION) {
        if (slot != 1 && slot != 2) {
            return 0;
        }
        char path[32];
        snprintf(path, sizeof path, "/user/images/image%d", slot);
        UniqueFile file(platform_fopen(path, "rb"));
        if (!file) {
            return 0;
        }
        // A slot file shorter than a header leaves the rest zero.
        if (fread(header16, 1, IMAGE_HEADER_SIZE, file.get()) != IMAGE_HEADER_SIZE) {
            memset(header16, 0, IMAGE_HEADER_SIZE);
        }
        return 1;
    }
    for (const InstalledSource& source : kFlashSources) {
        if (source.type == type) {
            uint8_t read[IMAGE_HEADER_SIZE] = {0};
            if (flash_read_partition(read, flash_partition_fd(source.partition), source.offset, sizeof read) == 0) {
                memcpy(header16, read, IMAGE_HEADER_SIZE);
            }
            return 1;
        }
    }
    printf("Unknown image type 0x%x \n", type);
    return 0;
}

int is_same_as_installed(const ImageHeader& header, int slot, std::span<const uint8_t> component_header) {
    const uint32_t type = image_type(header.magic);
    uint8_t installed_bytes[IMAGE_HEADER_SIZE];
    if (!read_installed_header(type, installed_bytes, slot)) {
        return 0;
    }
    const ImageHeader installed = image_header_decode(installed_bytes);
    // The boot loader's copy sits inside the payload its crc covers: it can
    // never hold the component's crc.
    const bool crc_counts = type != IMAGE_TYPE_UBOOT;
    if ((crc_counts && installed.crc != header.crc) || installed.len != header.len ||
        installed.magic != header.magic || installed.id != header.id) {
        return 0;
    }
    // An equal header in flash is the same version only over a whole
    // component. Slot files are replaced whole (a power cut leaves the old
    // file or the new one), so their header stands for the file.
    if (type == IMAGE_TYPE_UBOOT) {
        return installed_boot_loader_whole(header, component_header) ? 1 : 0;
    }
    for (const InstalledSource& source : kFlashSources) {
        if (source.type == type) {
            return installed_component_whole(source.partition) ? 1 : 0;
        }
    }
    return 1;
}

int show_installed_versions() {
    puts("Installed images versions: ");
    print_version("Boot image  ", IMAGE_TYPE_UBOOT, 0);
    print_version("RFS image   ", IMAGE_TYPE_RFS, 0);
    print_version("Kernel image", IMAGE_TYPE_KERNEL, 0);
    print_version("DFT image   ", IMAGE_TYPE_DFT, 0);
    print_version("OS image 1  ", IMAGE_TYPE_APPLICATION, 1);
    print_version("OS image 2  ", IMAGE_TYPE_APPLICATION, 2);
    return 0;
}
