// The board's flash: the six partitions, erased on a fresh board, and the
// U-Boot environment at the start of mtd-ubootenv.
#include "sim/board_parts.h"

#include <algorithm>
#include <sys/stat.h>

#include "sim/board_facts.h"

namespace {

// Used when mtd-ubootenv cannot be found as a regular file; the same as that partition's size in
// SIM_PARTITIONS.
constexpr uint32_t kDefaultEnvPartitionSize = 128 * 1024;

// zlib's CRC-32 (reflected 0xEDB88320, complemented), as U-Boot stores with
// its environment.
uint32_t env_crc32(const uint8_t* data, size_t length) {
    // Bit-by-bit form, with no table: each byte is folded into the low bits and shifted out eight
    // times.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return ~crc;
}

}  // namespace

// Every partition is filled with 0xFF, as erased flash reads. The first failure stops the loop and
// names the partition's path in failed.
bool layout_flash_partitions(const std::string& root, std::string* failed) {
    for (const SimPartition& part : SIM_PARTITIONS) {
        std::string path = std::string("/dev/") + part.name;
        if (!write_board_file(root, path, std::vector<uint8_t>(part.size, 0xFF))) {
            *failed = path;
            return false;
        }
    }
    return true;
}

bool board_set_env(const std::string& root, const std::vector<std::string>& vars) {
    std::vector<uint8_t> bytes;
    for (const std::string& v : vars) {
        size_t eq = v.find('=');
        // Each entry needs an '=' after at least one character, and no NUL, since a NUL would
        // split the entry in the stored list.
        if (eq == std::string::npos || eq == 0 || v.find('\0') != std::string::npos) {
            return false;
        }
        bytes.insert(bytes.end(), v.begin(), v.end());
        bytes.push_back(0);
    }
    // A second NUL ends the list: {"a=1"} gives the 5 bytes "a=1\0\0", and an empty list gives a
    // single NUL.
    bytes.push_back(0);
    // The first 4 bytes of the area hold the CRC, so the list may fill at most SIM_ENV_AREA_SIZE -
    // 4 bytes.
    if (bytes.size() > SIM_ENV_AREA_SIZE - 4) {
        return false;
    }
    return board_set_env_raw(root, bytes);
}

bool board_set_env_raw(const std::string& root, const std::vector<uint8_t>& bytes_after_crc) {
    if (!writable_board(root)) {
        return false;
    }
    std::string path = board_file(root, "/dev/mtd-ubootenv", BoardPathUse::name);
    struct stat st {};
    // The partition's actual size is used, so bytes past the environment area are rewritten with
    // 0xFF at that size.
    size_t size = !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                      ? static_cast<size_t>(st.st_size)
                      : kDefaultEnvPartitionSize;
    if (size < SIM_ENV_AREA_SIZE || bytes_after_crc.size() > size - 4) {
        return false;
    }
    std::vector<uint8_t> part(size, 0xFF);
    // The area after the CRC is zeroed up to SIM_ENV_AREA_SIZE and the rest of the partition stays
    // 0xFF. The CRC covers the whole area after its own 4 bytes, zero padding included.
    std::fill(part.begin() + 4, part.begin() + SIM_ENV_AREA_SIZE, 0x00);
    std::copy(bytes_after_crc.begin(), bytes_after_crc.end(), part.begin() + 4);
    uint32_t crc = env_crc32(part.data() + 4, SIM_ENV_AREA_SIZE - 4);
    // The CRC is stored most significant byte first.
    part[0] = static_cast<uint8_t>(crc >> 24);
    part[1] = static_cast<uint8_t>(crc >> 16);
    part[2] = static_cast<uint8_t>(crc >> 8);
    part[3] = static_cast<uint8_t>(crc);
    return write_board_file(root, "/dev/mtd-ubootenv", part);
}

std::vector<std::string> board_get_env(const std::string& root) {
    std::vector<std::string> vars;
    std::vector<uint8_t> part = read_board_file(root, "/dev/mtd-ubootenv");
    // Only the environment area is parsed. The walk stops at an empty string, which is the list's
    // closing NUL, and a missing file yields no entries.
    size_t end = std::min(part.size(), SIM_ENV_AREA_SIZE);
    size_t pos = 4;
    while (pos < end && part[pos] != 0) {
        size_t stop = pos;
        while (stop < end && part[stop] != 0) {
            stop++;
        }
        vars.emplace_back(part.begin() + static_cast<long>(pos), part.begin() + static_cast<long>(stop));
        pos = stop + 1;
    }
    return vars;
}

bool board_env_entry_check(const std::string& entry, std::string* error) {
    // An entry without '=' passes: the whole entry is then the name and there is no value to
    // check.
    size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (name.empty()) {
        return layout_error(error, "'" + entry + "': a variable needs a name");
    }
    for (unsigned char c : name) {
        // A name must be printable ASCII without spaces; a value may hold spaces and bytes from
        // 0x80 up, but no control characters.
        if (c <= 0x20 || c >= 0x7F) {
            return layout_error(error, "'" + entry + "': a variable name holds no blanks or control characters");
        }
    }
    if (eq != std::string::npos) {
        for (unsigned char c : entry.substr(eq + 1)) {
            if (c < 0x20 || c == 0x7F) {
                return layout_error(error, "'" + entry + "': the value of " + name + " holds a control character");
            }
        }
    }
    return true;
}
