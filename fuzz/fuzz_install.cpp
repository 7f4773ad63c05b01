// Fuzzes the installer over arbitrary image files on a simulated board: the
// component walk with its header arithmetic, the allocation for each
// component, the CRC, size and signature checks and the writes that follow
// them. The target slot is given (1 or 2, from the first byte), so that no
// question is asked and nothing is launched.
//
// What must hold after every input, besides no crash, leak or undefined
// behaviour:
// - a result of 0 or 1;
// - a flash partition whose first bytes changed holds, from offset 0, one
//   whole component of its own type with a matching CRC, inside the
//   partition (the boot loader's partition holds only a payload: not
//   checked); partitions keep their size;
// - a slot file that was replaced holds exactly one Application OS
//   component with a matching CRC; no temporary file is left;
// - nothing but the slot files and uboot-hdr appears in /user/images.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fuzz/fuzz_board.h"
#include "image/flash.h"
#include "image/image_format.h"
#include "image/image_walk.h"
#include "install/installer.h"
#include "security/keystore.h"
#include "security/signature.h"

namespace {

struct Partition {
    const char* path;
    uint32_t type;  // 0: not checked
};

constexpr Partition kPartitions[] = {
    {"/dev/mtd-uboot", 0},
    {"/dev/mtd-devicetree", IMAGE_TYPE_DFT},
    {"/dev/mtd-kernel", IMAGE_TYPE_KERNEL},
    {"/dev/mtd-rfs", IMAGE_TYPE_RFS},
    {"/dev/mtd-rescue", IMAGE_TYPE_DIAGS},
};

std::string root;

std::vector<uint8_t> read_host(const std::string& path, size_t limit = SIZE_MAX) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    uint8_t chunk[65536];
    size_t n;
    while (bytes.size() < limit &&
           (n = fread(chunk, 1, limit - bytes.size() < sizeof chunk ? limit - bytes.size() : sizeof chunk, f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    fclose(f);
    return bytes;
}

// The partition's component from offset 0: whole, of the type, CRC right.
// Reads only as much of the partition as its header claims.
bool holds_good_component(const std::string& path, uint32_t type, off_t partition_size) {
    const std::vector<uint8_t> head = read_host(path, IMAGE_PROBE_SIZE);
    if (head.size() < IMAGE_PROBE_SIZE) {
        return false;
    }
    const ParsedHeader parsed = parse_image_header(head.data());
    if (!parsed_header_is_sane(parsed) || parsed_header_total(parsed) > static_cast<uint64_t>(partition_size)) {
        return false;
    }
    // At least the 24 bytes the readers of the partition fetch first: a
    // component of 16 to 23 bytes is read with the bytes that follow it.
    const uint64_t total = parsed_header_total(parsed);
    const std::vector<uint8_t> flash =
        read_host(path, static_cast<size_t>(total < IMAGE_PROBE_SIZE ? IMAGE_PROBE_SIZE : total));
    ImageComponent c;
    ComponentBytes parts;
    return image_component_in_memory(flash, &c, &parts) == IMAGE_WALK_COMPONENT && c.type == type &&
           image_component_crc_ok(parts.whole);
}

struct Snapshot {
    std::vector<uint8_t> heads[std::size(kPartitions)];
    off_t sizes[std::size(kPartitions)] = {};
    ino_t slots[2] = {};
};

Snapshot snapshot() {
    Snapshot s;
    for (size_t i = 0; i < std::size(kPartitions); i++) {
        const std::string path = root + kPartitions[i].path;
        s.heads[i] = read_host(path, 64);
        struct stat st {};
        stat(path.c_str(), &st);
        s.sizes[i] = st.st_size;
    }
    for (int slot = 0; slot < 2; slot++) {
        struct stat st {};
        const std::string path = root + "/user/images/image" + std::to_string(slot + 1);
        s.slots[slot] = stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    return s;
}

void check_after(const Snapshot& before) {
    const Snapshot after = snapshot();
    for (size_t i = 0; i < std::size(kPartitions); i++) {
        if (after.sizes[i] != before.sizes[i]) {
            fprintf(stderr, "%s changed size\n", kPartitions[i].path);
            __builtin_trap();
        }
        if (kPartitions[i].type != 0 && after.heads[i] != before.heads[i] &&
            !holds_good_component(root + kPartitions[i].path, kPartitions[i].type, after.sizes[i])) {
            fprintf(stderr, "%s rewritten without a whole component of its type\n", kPartitions[i].path);
            __builtin_trap();
        }
    }
    for (int slot = 0; slot < 2; slot++) {
        if (after.slots[slot] != before.slots[slot]) {
            std::vector<uint8_t> file = read_host(root + "/user/images/image" + std::to_string(slot + 1));
            const size_t file_size = file.size();
            // A component of 16 to 23 bytes (len 0 to 7) is installed whole
            // too; zeros after it read as no header of version 2 or 3.
            if (file.size() < IMAGE_PROBE_SIZE) {
                file.resize(IMAGE_PROBE_SIZE, 0);
            }
            ImageComponent c;
            ComponentBytes parts;
            if (image_component_in_memory(file, &c, &parts) != IMAGE_WALK_COMPONENT ||
                c.type != IMAGE_TYPE_APPLICATION || parts.whole.size() != file_size ||
                !image_component_crc_ok(parts.whole)) {
                fprintf(stderr, "slot %d replaced by something else than one Application OS component\n", slot + 1);
                __builtin_trap();
            }
        }
    }
    DIR* images = opendir((root + "/user/images").c_str());
    for (struct dirent* e; images != nullptr && (e = readdir(images)) != nullptr;) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "image1" && name != "image2" && name != "uboot-hdr") {
            fprintf(stderr, "unexpected /user/images/%s\n", name.c_str());
            __builtin_trap();
        }
    }
    if (images != nullptr) {
        closedir(images);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // EEPROM writes wait for the chip's write cycle: not here.
    setenv("BOOTMGR_SIM_TIME_SCALE", "0.000001", 1);
    root = fuzz_board_open();
    // Erase blocks of 1 KiB (the least this hardware has): each flash write
    // then reprograms 1 KiB instead of 64, and the fuzzer keeps its pace.
    board_set_config(root, "erasesize", "0x400");
    platform_init();
    i2c_close_buses();
    i2c_open_buses();
    open_flash_partitions();
    load_system_keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // First byte: slot (bit 0) and skip_if_same (bit 1); the rest is the file.
    const int slot = (data[0] & 1) + 1;
    const uint8_t skip = (data[0] >> 1) & 1;
    FILE* f = fopen((root + "/tmp/image").c_str(), "wb");
    if (f == nullptr || (size > 1 && fwrite(data + 1, 1, size - 1, f) != size - 1)) {
        abort();
    }
    fclose(f);
    const Snapshot before = snapshot();
    developer_images_reset();
    const int result = install_image("/tmp/image", skip, slot);
    if (result != 0 && result != 1) {
        __builtin_trap();
    }
    check_after(before);
    return 0;
}
