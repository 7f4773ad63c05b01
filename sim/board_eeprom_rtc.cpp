// The board's I2C devices as files: the EEPROM (sim/eeprom.bin) with the
// serial number, boot-image byte and USB marker a fresh board gets, and the
// RTC's registers (sim/rtc.bin, absent when the RTC follows the host clock).
#include "sim/board_parts.h"

#include <algorithm>

#include "sim/board_facts.h"

namespace {

// Every byte not set below stays 0xFF. The serial goes in byte by byte from SIM_EEPROM_SERIAL on,
// and the boot-image and USB-marker bytes each take one fixed offset.
std::vector<uint8_t> eeprom_image(const BoardOptions& options) {
    std::vector<uint8_t> e(SIM_EEPROM_SIZE, 0xFF);
    for (size_t i = 0; i < options.serial.size(); i++) {
        e[SIM_EEPROM_SERIAL + i] = options.serial[i];
    }
    e[SIM_EEPROM_BOOT_IMAGE] = options.boot_image;
    e[SIM_EEPROM_USB_MARKER] = options.usb_marker;
    return e;
}

}  // namespace

// Writes sim/eeprom.bin, then either removes sim/rtc.bin (no file means the RTC follows the host
// clock) or writes the given RTC register bytes. On failure, failed names the path.
bool layout_eeprom_rtc(const std::string& root, const BoardOptions& options, std::string* failed) {
    if (!write_board_file(root, "/sim/eeprom.bin", eeprom_image(options))) {
        *failed = "/sim/eeprom.bin";
        return false;
    }
    if (options.rtc_from_host) {
        if (!remove_board_file(root, "/sim/rtc.bin")) {
            *failed = "/sim/rtc.bin";
            return false;
        }
    } else if (!write_board_file(root, "/sim/rtc.bin", std::vector<uint8_t>(options.rtc.begin(), options.rtc.end()))) {
        *failed = "/sim/rtc.bin";
        return false;
    }
    return true;
}

bool board_eeprom_write(const std::string& root, uint16_t offset, const std::vector<uint8_t>& bytes) {
    // The sum is taken in size_t, so an offset of 8190 with 4 bytes gives 8194 and is refused
    // rather than wrapping in 16 bits.
    if (!writable_board(root) || size_t{offset} + bytes.size() > SIM_EEPROM_SIZE) {
        return false;
    }
    // Patched in place, so sim/eeprom.bin must already exist and keeps its size.
    return patch_board_file(root, "/sim/eeprom.bin", offset, bytes.data(), bytes.size());
}

std::vector<uint8_t> board_eeprom_read(const std::string& root, uint16_t offset, size_t count) {
    std::vector<uint8_t> all = read_board_file(root, "/sim/eeprom.bin");
    // A missing or unreadable EEPROM file reads as empty, so every offset gives an empty result.
    if (offset >= all.size()) {
        return {};
    }
    // The count is clamped to the end of the file: offset 8190 with count 10 returns 2 bytes.
    size_t n = std::min(count, all.size() - offset);
    return std::vector<uint8_t>(all.begin() + offset, all.begin() + static_cast<long>(offset + n));
}

bool board_set_rtc(const std::string& root, const std::array<uint8_t, 7>& registers) {
    if (!writable_board(root)) {
        return false;
    }
    return write_board_file(root, "/sim/rtc.bin", std::vector<uint8_t>(registers.begin(), registers.end()));
}

bool board_set_rtc_host_clock(const std::string& root) {
    // remove_board_file also succeeds when rtc.bin is already gone, so switching to the host clock
    // can be repeated.
    return writable_board(root) && remove_board_file(root, "/sim/rtc.bin");
}
