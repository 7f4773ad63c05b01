// simboard's commands for the board's I2C devices: EEPROM bytes, its named
// bytes (boot image, USB marker, serial number) and the real-time clock.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "sim/board_layout.h"
#include "sim/simboard.h"
#include "tools/tool_text.h"

namespace {

// The tens go in the high nibble and the units in the low one, so 59 becomes 0x59. This holds only
// for 0 to 99, which the two-digit fields guarantee.
uint8_t to_bcd(unsigned v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

// A named EEPROM byte: prints it, or sets it from a number or a word.
struct NamedByte {
    uint16_t offset;
    const char* what;
    // A non-null on_word also makes a read print through simboard_usb_marker_text instead of as a
    // plain number.
    const char* on_word;  // word for on_value (nullptr: none)
    uint8_t on_value;
    const char* off_word;
    uint8_t off_value;
    const char* takes;
};

// This byte has no words, so "1" and "2" are ordinary numbers parsed by simboard_parse_number.
constexpr NamedByte kBootImage = {SIM_EEPROM_BOOT_IMAGE, "boot-image byte", nullptr, 0, nullptr, 0,
                                  "1, 2 or a byte (0 to 255; other values boot slot 1)"};
constexpr NamedByte kUsbMarker = {SIM_EEPROM_USB_MARKER, "USB boot marker", "on", 0xD5, "off", 0x00,
                                  "on (0xd5), off (0x00) or a byte (0 to 255)"};

// With no argument it reads and prints the one byte. With one argument it writes it: a matching
// word is tried first, then anything that looks like an option is refused, and then the argument
// is parsed as a number up to 255.
int cmd_named_byte(const std::string& root, int argc, char** argv, const NamedByte& named) {
    if (argc == 0) {
        std::vector<uint8_t> b = board_eeprom_read(root, named.offset, 1);
        if (b.empty()) {
            return simboard_fail("cannot read the EEPROM of " + root);
        }
        if (named.on_word != nullptr) {
            printf("%s\n", simboard_usb_marker_text(b[0]).c_str());
        } else {
            printf("%u\n", b[0]);
        }
        return 0;
    }
    if (argc > 1) {
        return simboard_unexpected(argv[1]);
    }
    unsigned long v = 0;
    if (named.on_word != nullptr && strcmp(argv[0], named.on_word) == 0) {
        v = named.on_value;
    } else if (named.off_word != nullptr && strcmp(argv[0], named.off_word) == 0) {
        v = named.off_value;
    } else if (argv[0][0] == '-' && argv[0][1] != '\0' && !isdigit(static_cast<unsigned char>(argv[0][1]))) {
        return simboard_unexpected(argv[0]);
    } else if (!simboard_parse_number(argv[0], 255, &v)) {
        return simboard_fail(std::string("the ") + named.what + " takes " + named.takes + ", not '" + argv[0] + "'");
    }
    return board_eeprom_write(root, named.offset, {static_cast<uint8_t>(v)}) ? 0
                                                                             : simboard_fail("cannot write the EEPROM");
}

}  // namespace

// YYMMDDhhmmss -> RTC registers 0..6 (BCD seconds .. year); the weekday
// register counts Sunday as 1.
bool simboard_parse_rtc(const char* text, std::array<uint8_t, 7>* regs) {
    // The time must be exactly twelve decimal digits and nothing else.
    if (strlen(text) != 12 || strspn(text, "0123456789") != 12) {
        return false;
    }
    // two(i) joins digits i and i+1. "250314093005" gives year 25, month 3, day 14, hour 9, minute
    // 30 and second 5.
    auto two = [&](int i) { return static_cast<unsigned>((text[i] - '0') * 10 + (text[i + 1] - '0')); };
    unsigned yy = two(0), mo = two(2), dd = two(4), hh = two(6), mi = two(8), ss = two(10);
    // Any day up to 31 passes here. Whether it exists in that month is checked below.
    if (mo < 1 || mo > 12 || dd < 1 || dd > 31 || hh > 23 || mi > 59 || ss > 59) {
        return false;
    }
    struct tm t {};
    // tm_year counts from 1900, so YY is taken as 2000+YY.
    t.tm_year = static_cast<int>(yy) + 100;
    t.tm_mon = static_cast<int>(mo) - 1;
    t.tm_mday = static_cast<int>(dd);
    t.tm_hour = 12;
    // timegm carries a day that is too large into the next month. 31 February 2025 comes back as 3
    // March, so tm_mday is 3, not 31, and the date is refused.
    time_t when = timegm(&t);
    struct tm check {};
    if (when == static_cast<time_t>(-1) || gmtime_r(&when, &check) == nullptr ||
        check.tm_mday != static_cast<int>(dd)) {
        return false;  // 31 February and the like
    }
    *regs = {to_bcd(ss), to_bcd(mi), to_bcd(hh), to_bcd(static_cast<unsigned>(check.tm_wday) + 1), to_bcd(dd),
             to_bcd(mo), to_bcd(yy)};
    return true;
}

// OFFSET alone reads one byte, OFFSET --count N reads N bytes, and OFFSET BYTE... writes the bytes
// starting at OFFSET.
int simboard_eeprom(const std::string& root, int argc, char** argv) {
    unsigned long offset = 0;
    if (argc < 1) {
        return simboard_usage_error("no OFFSET given");
    }
    // OFFSET is bounded by the last EEPROM address, but a count may run past the end. The dump
    // prints only the bytes board_eeprom_read returns.
    if (!simboard_parse_number(argv[0], SIM_EEPROM_SIZE - 1, &offset)) {
        return simboard_fail(std::string("OFFSET takes 0 to 0x1fff, not '") + argv[0] + "'");
    }
    unsigned long count = 1;
    std::vector<uint8_t> bytes;
    if (argc >= 2 && strcmp(argv[1], "--count") == 0) {
        if (argc != 3) {
            return argc == 2 ? simboard_usage_error("--count needs a number") : simboard_unexpected(argv[3]);
        }
        if (!simboard_parse_number(argv[2], SIM_EEPROM_SIZE, &count) || count == 0) {
            return simboard_fail(std::string("--count takes 1 to 8192, not '") + argv[2] + "'");
        }
    } else {
        for (int i = 1; i < argc; i++) {
            unsigned long v = 0;
            if (argv[i][0] == '-') {
                return simboard_unexpected(argv[i]);
            }
            if (!simboard_parse_number(argv[i], 255, &v)) {
                return simboard_fail(std::string("BYTE takes 0 to 255 (0xff), not '") + argv[i] + "'");
            }
            bytes.push_back(static_cast<uint8_t>(v));
        }
    }
    // The byte list fills only in the write form. With --count or no bytes, the EEPROM is read
    // instead.
    if (!bytes.empty()) {
        if (!board_eeprom_write(root, static_cast<uint16_t>(offset), bytes)) {
            return simboard_fail("the bytes do not fit the 8 KiB EEPROM");
        }
        return 0;
    }
    std::vector<uint8_t> got = board_eeprom_read(root, static_cast<uint16_t>(offset), count);
    for (size_t i = 0; i < got.size(); i++) {
        // Sixteen bytes go on each line, each line led by its address. Offset 0x10 with count 20
        // prints "0x010:" with 16 bytes, then "0x020:" with 4.
        if (i % 16 == 0) {
            printf(i == 0 ? "0x%03lx:" : "\n0x%03lx:", offset + i);
        }
        printf(" %02x", got[i]);
    }
    printf("\n");
    return 0;
}

std::string simboard_usb_marker_text(uint8_t v) {
    char b[48];
    // Only 0xD5 is described as on: 0x01, for instance, prints "0x01 (off)".
    snprintf(b, sizeof b, "0x%02x (%s)", v, v == 0xD5 ? "on: the start-up looks at the USB stick" : "off");
    return b;
}

int simboard_boot_image(const std::string& root, int argc, char** argv) {
    return cmd_named_byte(root, argc, argv, kBootImage);
}
int simboard_usb_marker(const std::string& root, int argc, char** argv) {
    return cmd_named_byte(root, argc, argv, kUsbMarker);
}

// The 12 serial-number bytes at EEPROM 0x09C: TEXT (1 to 12 characters, the
// rest zero) or --blank (all zero: the key store then uses its built-in
// keys and creates no key files). Without arguments prints them.
std::string simboard_serial_text(const std::vector<uint8_t>& serial) {
    // The serial counts as blank only if every byte is zero; an empty vector counts as blank too.
    bool blank = true;
    for (uint8_t c : serial) {
        blank = blank && c == 0;
    }
    return blank ? "(blank)" : tool_printable_bytes(serial.data(), serial.size());
}

// All 12 bytes at SIM_EEPROM_SERIAL are written each time. A shorter text therefore zeroes the
// rest, so "AB" over "ABCDEF" leaves "AB" followed by zeros.
int simboard_serial(const std::string& root, int argc, char** argv) {
    constexpr size_t kSerialSize = 12;
    if (argc == 0) {
        printf("%s\n", simboard_serial_text(board_eeprom_read(root, SIM_EEPROM_SERIAL, kSerialSize)).c_str());
        return 0;
    }
    if (argc != 1) {
        return simboard_unexpected(argv[1]);
    }
    std::vector<uint8_t> serial(kSerialSize, 0);
    if (strcmp(argv[0], "--blank") != 0) {
        if (argv[0][0] == '-') {
            return simboard_unexpected(argv[0]);
        }
        size_t n = strlen(argv[0]);
        if (n == 0 || n > kSerialSize) {
            return simboard_fail("the serial number has 1 to 12 characters");
        }
        memcpy(serial.data(), argv[0], n);
    }
    return board_eeprom_write(root, SIM_EEPROM_SERIAL, serial) ? 0 : simboard_fail("cannot write the EEPROM");
}

// --host-clock goes to board_set_rtc_host_clock. Any other argument must be a valid YYMMDDhhmmss
// time, which is turned into the seven BCD registers.
int simboard_rtc(const std::string& root, int argc, char** argv) {
    if (argc != 1) {
        return argc == 0 ? simboard_usage_error("no time given") : simboard_unexpected(argv[1]);
    }
    if (strcmp(argv[0], "--host-clock") == 0) {
        return board_set_rtc_host_clock(root) ? 0 : simboard_fail("cannot remove " + root + "/sim/rtc.bin");
    }
    if (argv[0][0] == '-') {
        return simboard_unexpected(argv[0]);
    }
    std::array<uint8_t, 7> regs{};
    if (!simboard_parse_rtc(argv[0], &regs)) {
        return simboard_fail(std::string("the time takes YYMMDDhhmmss (a real date), not '") + argv[0] + "'");
    }
    return board_set_rtc(root, regs) ? 0 : simboard_fail("cannot write the RTC");
}

