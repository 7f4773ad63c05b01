// simboard: lays out a simulated board, changes it, and runs the boot
// manager on it. See sim/README.md for the commands.
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "image/image_walk.h"
#include "process/boot_env.h"
#include "sim/board_layout.h"
#include "tools/tool_text.h"

#ifndef BOOTMGR_BINARY
// execl searches no PATH and the child enters the board root before it, so a name without a slash
// is looked up in the board root.
#define BOOTMGR_BINARY "bootmgr"
#endif

namespace {

#ifndef BOOTMGR_SOURCE_VERSION
#define BOOTMGR_SOURCE_VERSION "unknown"
#endif

// One command: its name, the usage after "simboard NAME ", what it does.
using CommandHelp = ToolCommand;

// Help texts, in the order the usage lists them. main looks a command up here first (for help and
// usage errors), then its function in kCommandRuns, so every command needs an entry in both;
// "create" alone is run before that table.
constexpr CommandHelp kCommands[] = {
    {"create",
     "ROOT [--erase-size N] [--serial TEXT | --blank-serial] [--boot-image N] [--usb-marker N]\n"
     "                       [--rtc YYMMDDhhmmss | --host-clock]\n",
     "Lays out a fresh board at ROOT, or starts an existing one over (slot files,\n"
     "/user and /tmp are kept).\n"},
    {"status", "ROOT [--json]\n",
     "The board at a glance: the slots (present, version, CRC), the EEPROM's named\n"
     "bytes, the boot environment's flags, the key files, the last install-log\n"
     "line, the LED, the clock. --json: one JSON object (sim/README.md).\n"},
    {"env", "ROOT [--clear] [NAME=VALUE | NAME]...\n",
     "Changes the U-Boot environment: NAME=VALUE sets, NAME removes, --clear\n"
     "empties it first. Without arguments prints it.\n"},
    {"boot-image", "ROOT [1 | 2 | BYTE]\n",
     "Sets the EEPROM's boot-image byte (0x100: the slot the next start-up boots\n"
     "first; other values boot slot 1). Without a value prints it.\n"},
    {"usb-marker", "ROOT [on | off | BYTE]\n",
     "Sets the EEPROM's USB boot marker (0x13B: on is 0xD5, which makes the\n"
     "start-up look at the USB stick; off is 0x00). Without a value prints it.\n"},
    {"eeprom", "ROOT OFFSET [BYTE... | --count N]\n",
     "Writes EEPROM bytes at OFFSET; without bytes prints the byte there (N bytes\n"
     "with --count).\n"},
    {"serial", "ROOT [TEXT | --blank]\n",
     "Sets the EEPROM serial number (1 to 12 characters) or blanks it; without an\n"
     "argument prints it.\n"},
    {"rtc", "ROOT YYMMDDhhmmss | --host-clock\n",
     "Sets the real-time clock, or lets it follow the host clock.\n"},
    {"slot", "ROOT 1|2 FILE|--remove\n", "Puts an image file into slot 1 or 2, or removes it.\n"},
    {"file", "ROOT SWITCHPATH FILE\n",
     "Copies a host file to a switch path on the board (a flash partition keeps\n"
     "its size).\n"},
    {"program", "ROOT SWITCHPATH SCRIPTFILE\n",
     "Replaces a program of the board (for example /bin/reboot) with a shell\n"
     "script.\n"},
    {"usb", "ROOT FILE [NAME] | --remove NAME | --ready SECONDS|never\n",
     "Puts a host file on the USB stick, takes one off, or sets when the stick\n"
     "becomes ready.\n"},
    {"config", "ROOT KEY=VALUE\n",
     "Appends a setting to sim/board.conf: erasesize, erasesize.NAME,\n"
     "fault.NAME.read|erase|write, i2c.short_read, powercut.write, link.eth0,\n"
     "tftp.port, usb.ready (sim/README.md). Unknown keys and bad values are\n"
     "refused.\n"},
    {"log", "ROOT [--i2c | --cpld | --led]\n",
     "Prints the stand-ins' command log, the I2C or CPLD write log, or per run\n"
     "of the boot manager how often the location LED blinked.\n"},
    {"run", "ROOT [--time-scale X] [--console-pty] [--tftp-dir DIR]\n",
     "Runs the boot manager on the board: in this terminal, or with --console-pty\n"
     "on a new pseudo-terminal whose path it prints (for picocom, minicom or\n"
     "lrzsz's sx). --tftp-dir serves DIR with in.tftpd on 127.0.0.1 for the run\n"
     "(the TFTP rescue's server address is 127.0.0.1). --time-scale scales every\n"
     "sleep and time-out.\n"},
};

const CommandHelp* find_command(const std::string& name) { return tool_find_command(kCommands, name); }

void print_usage(FILE* out) { tool_print_usage(out, "simboard", kCommands); }

// Status 2 marks a usage error and 1 a refusal (fail), as main's help text states.
int usage() {
    print_usage(stderr);
    return 2;
}

// The command being run, for usage errors.
const CommandHelp* current_command = nullptr;

// A usage error: what was wrong, then the command's usage.
int usage_error(const std::string& message) {
    // Before main has matched a command there is no single usage to show, so the whole usage
    // follows the message.
    if (current_command == nullptr) {
        fprintf(stderr, "simboard: %s\n", message.c_str());
        return usage();
    }
    // Each usage string in kCommands ends with its own newline, so the format adds none.
    fprintf(stderr, "simboard %s: %s\nusage: simboard %s %s", current_command->name, message.c_str(),
            current_command->name, current_command->usage);
    return 2;
}

// A leading '-' reads as an option the command lacks, anything else as an operand too many; "-"
// alone counts as an option.
int unexpected(const char* arg) {
    return usage_error(arg[0] == '-' ? std::string("unknown option '") + arg + "'"
                                     : std::string("unexpected argument '") + arg + "'");
}

int fail(const std::string& message) {
    fprintf(stderr, "simboard: %s\n", message.c_str());
    return 1;
}

bool is_help(const char* arg) { return tool_is_help(arg); }

// A whole C-style number (decimal, 0x hex or 0 octal) no larger than max.
bool parse_number(const char* text, unsigned long max, unsigned long* value) {
    // strtoul accepts a sign and negates in unsigned arithmetic, so "-0" would pass as 0 and "-1"
    // would wrap; signs are refused outright, and so is an empty text.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    // Base 0 follows C: "0x13b" is 315, "013" is octal 11, "213" decimal; "08" stops at the '8'
    // and is refused by the end check.
    unsigned long v = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > max) {
        return false;
    }
    *value = v;
    return true;
}

// Two decimal digits packed into one byte: 59 becomes 0x59. The callers pass only values up to 99.
uint8_t to_bcd(unsigned v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

// YYMMDDhhmmss -> RTC registers 0..6 (BCD seconds .. year); the weekday
// register counts Sunday as 1.
bool parse_rtc(const char* text, std::array<uint8_t, 7>* regs) {
    // Exactly twelve digits. Example: "240229120000" is 29 February 2024 at 12:00:00.
    if (strlen(text) != 12 || strspn(text, "0123456789") != 12) {
        return false;
    }
    auto two = [&](int i) { return static_cast<unsigned>((text[i] - '0') * 10 + (text[i + 1] - '0')); };
    unsigned yy = two(0), mo = two(2), dd = two(4), hh = two(6), mi = two(8), ss = two(10);
    if (mo < 1 || mo > 12 || dd < 1 || dd > 31 || hh > 23 || mi > 59 || ss > 59) {
        return false;
    }
    // tm_year counts from 1900, so YY is read as 20YY. Only the date is checked from here on, and
    // the registers then come out in the order seconds, minutes, hours, weekday, day, month, year.
    // For the example above that is 0x00, 0x00, 0x12, 0x05 (a Thursday, tm_wday 4, plus 1), 0x29,
    // 0x02, 0x24.
    struct tm t {};
    t.tm_year = static_cast<int>(yy) + 100;
    t.tm_mon = static_cast<int>(mo) - 1;
    t.tm_mday = static_cast<int>(dd);
    t.tm_hour = 12;
    time_t when = timegm(&t);
    struct tm check {};
    // timegm normalises an impossible date into the following month, so 31 February comes back
    // from gmtime_r as a day in March. A day of the month that changes on this round trip marks
    // the date as impossible.
    if (when == static_cast<time_t>(-1) || gmtime_r(&when, &check) == nullptr ||
        check.tm_mday != static_cast<int>(dd)) {
        return false;  // 31 February and the like
    }
    *regs = {to_bcd(ss), to_bcd(mi), to_bcd(hh), to_bcd(static_cast<unsigned>(check.tm_wday) + 1), to_bcd(dd),
             to_bcd(mo), to_bcd(yy)};
    return true;
}


// Options come in any order and a later one wins: --rtc after --host-clock turns the host clock
// off again, and --serial after --blank-serial sets the serial. Every option is checked before the
// board is touched, so a bad one leaves ROOT as it was.
int cmd_create(const std::string& given, int argc, char** argv) {
    BoardOptions options;
    for (int i = 0; i < argc; i++) {
        std::string opt = argv[i];
        const char* arg = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long v = 0;
        if (opt == "--host-clock") {
            options.rtc_from_host = true;
            continue;
        }
        if (opt == "--blank-serial") {
            options.serial.fill(0);
            continue;
        }
        // Only the five options that take a value get past this check. Their value is the next
        // argument even when it starts with '-', so "--serial --rtc" sets the serial number to
        // "--rtc".
        if (opt != "--erase-size" && opt != "--serial" && opt != "--boot-image" && opt != "--usb-marker" &&
            opt != "--rtc") {
            return unexpected(argv[i]);
        }
        if (arg == nullptr) {
            return usage_error(opt + " needs a value");
        }
        i++;
        if (opt == "--erase-size") {
            // parse_number accepts 0, so zero is refused separately; the upper bound is
            // 0x80000000, which fits the uint32_t field.
            if (!parse_number(arg, 0x80000000ul, &v) || v == 0) {
                return fail(std::string("--erase-size takes a size in bytes from 1 to 0x80000000, not '") + arg + "'");
            }
            options.erase_size = static_cast<uint32_t>(v);
        } else if (opt == "--serial") {
            size_t n = strlen(arg);
            // The array is zeroed before the copy, so a shorter text leaves zero bytes after it. A
            // text that fills the array gets no terminating zero.
            if (n == 0 || n > options.serial.size()) {
                return fail("the serial number has 1 to 12 characters");
            }
            options.serial.fill(0);
            memcpy(options.serial.data(), arg, n);
        } else if (opt == "--boot-image") {
            if (!parse_number(arg, 255, &v)) {
                return fail(std::string("--boot-image takes a byte (0 to 255), not '") + arg + "'");
            }
            options.boot_image = static_cast<uint8_t>(v);
        } else if (opt == "--usb-marker") {
            if (!parse_number(arg, 255, &v)) {
                return fail(std::string("--usb-marker takes a byte (0 to 255; 0xd5 enables USB boot), not '") + arg + "'");
            }
            options.usb_marker = static_cast<uint8_t>(v);
        } else if (opt == "--rtc") {
            if (!parse_rtc(arg, &options.rtc)) {
                return fail(std::string("bad RTC time (YYMMDDhhmmss): ") + arg);
            }
            options.rtc_from_host = false;
        }
    }
    std::string root, error;
    // create lays out the board even where ROOT does not exist yet; every other command resolves
    // its ROOT in main.
    if (!board_resolve_root(given, true, &root, &error) || !board_create(root, options, &error)) {
        return fail(error);
    }
    printf("board laid out at %s\n", root.c_str());
    return 0;
}

// Reads the current list first, so arguments edit the environment rather than replace it.
// Arguments apply in order; --clear empties what came before it, so later arguments still add to
// the list.
int cmd_env(const std::string& root, int argc, char** argv) {
    std::vector<std::string> vars = board_get_env(root);
    bool changed = false;
    for (int i = 0; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--clear") {
            vars.clear();
            changed = true;
            continue;
        }
        // An empty argument reads the string's terminating zero here, so "" is not taken for an
        // option and goes on to board_env_entry_check.
        if (arg[0] == '-') {
            return unexpected(argv[i]);
        }
        std::string error;
        if (!board_env_entry_check(arg, &error)) {
            return fail(error);
        }
        // Every entry named like the argument is dropped, the others keep their order, and
        // NAME=VALUE is appended at the end. Example: starting from a=1 b=2, "a=3" gives b=2 a=3,
        // and then "b" gives a=3.
        size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        std::vector<std::string> kept;
        for (const std::string& v : vars) {
            if (v.substr(0, v.find('=')) != name) {
                kept.push_back(v);
            }
        }
        if (eq != std::string::npos) {
            kept.push_back(arg);
        }
        vars = kept;
        changed = true;
    }
    // Nothing is written when no argument was given; then the list is printed instead. "--clear"
    // alone writes an empty environment.
    if (changed && !board_set_env(root, vars)) {
        return fail("the environment does not fit the environment area (" + std::to_string(SIM_ENV_AREA_SIZE - 5) +
                    " bytes of NAME=VALUE entries)");
    }
    if (!changed) {
        for (const std::string& v : vars) {
            printf("%s\n", v.c_str());
        }
    }
    return 0;
}

// Writes when bytes follow OFFSET and reads otherwise. A read is one byte unless "--count N"
// follows as the second and last argument.
int cmd_eeprom(const std::string& root, int argc, char** argv) {
    unsigned long offset = 0;
    if (argc < 1) {
        return usage_error("no OFFSET given");
    }
    // OFFSET may be any address of the EEPROM. Whether the bytes after it fit is left to
    // board_eeprom_write, and its refusal is reported as not fitting.
    if (!parse_number(argv[0], SIM_EEPROM_SIZE - 1, &offset)) {
        return fail(std::string("OFFSET takes 0 to 0x1fff, not '") + argv[0] + "'");
    }
    unsigned long count = 1;
    std::vector<uint8_t> bytes;
    if (argc >= 2 && strcmp(argv[1], "--count") == 0) {
        if (argc != 3) {
            return argc == 2 ? usage_error("--count needs a number") : unexpected(argv[3]);
        }
        // A count may cover the whole EEPROM from any offset; only the bytes board_eeprom_read
        // gives back are printed.
        if (!parse_number(argv[2], SIM_EEPROM_SIZE, &count) || count == 0) {
            return fail(std::string("--count takes 1 to 8192, not '") + argv[2] + "'");
        }
    } else {
        for (int i = 1; i < argc; i++) {
            unsigned long v = 0;
            if (argv[i][0] == '-') {
                return unexpected(argv[i]);
            }
            if (!parse_number(argv[i], 255, &v)) {
                return fail(std::string("BYTE takes 0 to 255 (0xff), not '") + argv[i] + "'");
            }
            bytes.push_back(static_cast<uint8_t>(v));
        }
    }
    if (!bytes.empty()) {
        if (!board_eeprom_write(root, static_cast<uint16_t>(offset), bytes)) {
            return fail("the bytes do not fit the 8 KiB EEPROM");
        }
        return 0;
    }
    // Sixteen bytes to a row, each row led by its address. Example: offset 0x13b with --count 20
    // prints "0x13b:" and 16 bytes, then "0x14b:" and 4 more.
    std::vector<uint8_t> got = board_eeprom_read(root, static_cast<uint16_t>(offset), count);
    for (size_t i = 0; i < got.size(); i++) {
        if (i % 16 == 0) {
            printf(i == 0 ? "0x%03lx:" : "\n0x%03lx:", offset + i);
        }
        printf(" %02x", got[i]);
    }
    printf("\n");
    return 0;
}

// A named EEPROM byte: prints it, or sets it from a number or a word.
struct NamedByte {
    // EEPROM address of the byte.
    uint16_t offset;
    // Name of the byte in error messages.
    const char* what;
    const char* on_word;  // word for on_value (nullptr: none)
    uint8_t on_value;
    // Word for off_value (nullptr: none).
    const char* off_word;
    uint8_t off_value;
    // The forms the byte accepts, for the error message.
    const char* takes;
};

// No words here: "1" and "2" reach parse_number as plain numbers.
constexpr NamedByte kBootImage = {SIM_EEPROM_BOOT_IMAGE, "boot-image byte", nullptr, 0, nullptr, 0,
                                  "1, 2 or a byte (0 to 255; other values boot slot 1)"};
// on and off stand for 0xD5 and 0x00; any other byte may still be given as a number.
constexpr NamedByte kUsbMarker = {SIM_EEPROM_USB_MARKER, "USB boot marker", "on", 0xD5, "off", 0x00,
                                  "on (0xd5), off (0x00) or a byte (0 to 255)"};

// The buffer fits the longer form: "0x" and two digits (4), " (" (2), the 39 characters of the
// "on" text and ")" make 46, plus the terminating zero, within 48.
std::string usb_marker_text(uint8_t v) {
    char b[48];
    snprintf(b, sizeof b, "0x%02x (%s)", v, v == 0xD5 ? "on: the start-up looks at the USB stick" : "off");
    return b;
}

// Prints the byte when no argument is given, sets it from one argument, and refuses a second. A
// word is matched before any number is parsed.
int cmd_named_byte(const std::string& root, int argc, char** argv, const NamedByte& named) {
    if (argc == 0) {
        std::vector<uint8_t> b = board_eeprom_read(root, named.offset, 1);
        if (b.empty()) {
            return fail("cannot read the EEPROM of " + root);
        }
        // Only the USB marker has words, so a byte with an on_word is shown in the marker's own
        // form and any other as a decimal number.
        if (named.on_word != nullptr) {
            printf("%s\n", usb_marker_text(b[0]).c_str());
        } else {
            printf("%u\n", b[0]);
        }
        return 0;
    }
    if (argc > 1) {
        return unexpected(argv[1]);
    }
    unsigned long v = 0;
    if (named.on_word != nullptr && strcmp(argv[0], named.on_word) == 0) {
        v = named.on_value;
    } else if (named.off_word != nullptr && strcmp(argv[0], named.off_word) == 0) {
        v = named.off_value;
    } else if (argv[0][0] == '-' && argv[0][1] != '\0' && !isdigit(static_cast<unsigned char>(argv[0][1]))) {
        return unexpected(argv[0]);
    } else if (!parse_number(argv[0], 255, &v)) {
        return fail(std::string("the ") + named.what + " takes " + named.takes + ", not '" + argv[0] + "'");
    }
    // Exactly one byte goes to the named offset; the range was checked above, so the cast keeps
    // its value.
    return board_eeprom_write(root, named.offset, {static_cast<uint8_t>(v)}) ? 0 : fail("cannot write the EEPROM");
}

// The 12 serial-number bytes at EEPROM 0x09C: TEXT (1 to 12 characters, the
// rest zero) or --blank (all zero: the key store then uses its built-in
// keys and creates no key files). Without arguments prints them.
std::string serial_text(const std::vector<uint8_t>& serial) {
    // All-zero counts as blank. Any other content is handed to tool_printable_bytes whole, zero
    // padding included.
    bool blank = true;
    for (uint8_t c : serial) {
        blank = blank && c == 0;
    }
    return blank ? "(blank)" : tool_printable_bytes(serial.data(), serial.size());
}

int cmd_serial(const std::string& root, int argc, char** argv) {
    // A write always covers all 12 bytes, so a shorter serial clears what a longer one left
    // behind.
    constexpr size_t kSerialSize = 12;
    if (argc == 0) {
        printf("%s\n", serial_text(board_eeprom_read(root, SIM_EEPROM_SERIAL, kSerialSize)).c_str());
        return 0;
    }
    if (argc != 1) {
        return unexpected(argv[1]);
    }
    std::vector<uint8_t> serial(kSerialSize, 0);
    if (strcmp(argv[0], "--blank") != 0) {
        if (argv[0][0] == '-') {
            return unexpected(argv[0]);
        }
        size_t n = strlen(argv[0]);
        if (n == 0 || n > kSerialSize) {
            return fail("the serial number has 1 to 12 characters");
        }
        memcpy(serial.data(), argv[0], n);
    }
    return board_eeprom_write(root, SIM_EEPROM_SERIAL, serial) ? 0 : fail("cannot write the EEPROM");
}

int cmd_rtc(const std::string& root, int argc, char** argv) {
    if (argc != 1) {
        return argc == 0 ? usage_error("no time given") : unexpected(argv[1]);
    }
    if (strcmp(argv[0], "--host-clock") == 0) {
        // The host clock is chosen by removing sim/rtc.bin: status reads a missing file, or one
        // shorter than seven bytes, as "host clock".
        return board_set_rtc_host_clock(root) ? 0 : fail("cannot remove " + root + "/sim/rtc.bin");
    }
    if (argv[0][0] == '-') {
        return unexpected(argv[0]);
    }
    std::array<uint8_t, 7> regs{};
    if (!parse_rtc(argv[0], &regs)) {
        return fail(std::string("the time takes YYMMDDhhmmss (a real date), not '") + argv[0] + "'");
    }
    // Writes the seven registers from parse_rtc. Days and months are checked as a real date; the
    // weekday is computed, never given.
    return board_set_rtc(root, regs) ? 0 : fail("cannot write the RTC");
}

int cmd_slot(const std::string& root, int argc, char** argv) {
    if (argc < 1) {
        return usage_error("no slot given");
    }
    if (strcmp(argv[0], "1") != 0 && strcmp(argv[0], "2") != 0) {
        return usage_error(std::string("the slot is 1 or 2, not '") + argv[0] + "'");
    }
    if (argc != 2) {
        return argc == 1 ? usage_error("no FILE or --remove given") : unexpected(argv[2]);
    }
    // The slot argument is exactly "1" or "2" here, so its digit gives the number.
    int slot = argv[0][0] - '0';
    std::vector<uint8_t> image;
    if (strcmp(argv[1], "--remove") != 0) {
        if (argv[1][0] == '-') {
            return unexpected(argv[1]);
        }
        std::string error;
        if (!tool_read_file(argv[1], &image, &error)) {
            return fail(error);
        }
        // --remove hands board_set_slot an empty image, so an empty file is refused to keep the
        // two apart.
        if (image.empty()) {
            return fail(std::string(argv[1]) + " is empty (use --remove to remove the slot file)");
        }
    }
    return board_set_slot(root, slot, image) ? 0 : fail("cannot change slot " + std::string(argv[0]));
}

int cmd_file(const std::string& root, int argc, char** argv, bool program) {
    if (argc != 2) {
        return argc < 2 ? usage_error(argc == 0 ? "no SWITCHPATH given" : "no FILE given") : unexpected(argv[2]);
    }
    if (argv[1][0] == '-') {
        return unexpected(argv[1]);
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!tool_read_file(argv[1], &bytes, &error)) {
        return fail(error);
    }
    // A program goes over as text, a plain file as bytes. Whether the path is allowed is for
    // board_set_program and board_write_file to decide.
    bool ok = program ? board_set_program(root, argv[0], std::string(bytes.begin(), bytes.end()))
                      : board_write_file(root, argv[0], bytes);
    if (!ok) {
        return fail(std::string("cannot write ") + argv[0] +
                    " (an absolute switch path without '..' that stays inside the board; a partition keeps its size)");
    }
    return 0;
}

// The USB stick: a host file onto it (under its own base name or NAME), a
// file off it, or when the stick becomes ready.
int cmd_usb(const std::string& root, int argc, char** argv) {
    // --remove and --ready are recognised only as the first argument; anywhere else a leading '-'
    // is refused below.
    if (argc >= 1 && strcmp(argv[0], "--remove") == 0) {
        if (argc != 2) {
            return argc == 1 ? usage_error("--remove needs a NAME") : unexpected(argv[2]);
        }
        // An empty byte list is the removal here, as it is for slots.
        return board_usb_put(root, argv[1], {}) ? 0 : fail(std::string("cannot remove ") + argv[1] + " from the stick");
    }
    if (argc >= 1 && strcmp(argv[0], "--ready") == 0) {
        if (argc != 2) {
            return argc == 1 ? usage_error("--ready needs SECONDS or never") : unexpected(argv[2]);
        }
        return board_usb_ready(root, argv[1])
                   ? 0
                   : fail(std::string("--ready takes SECONDS (0 to 1000000) or never, not '") + argv[1] + "'");
    }
    if (argc != 1 && argc != 2) {
        return argc == 0 ? usage_error("no FILE given") : unexpected(argv[2]);
    }
    for (int i = 0; i < argc; i++) {
        if (argv[i][0] == '-') {
            return unexpected(argv[i]);
        }
    }
    std::string name = argc == 2 ? argv[1] : argv[0];
    // Without NAME the host file's base name is used: "/tmp/x/img.bin" goes onto the stick as
    // "img.bin". A NAME is passed on as given.
    if (argc == 1 && name.rfind('/') != std::string::npos) {
        name = name.substr(name.rfind('/') + 1);
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!tool_read_file(argv[0], &bytes, &error)) {
        return fail(error);
    }
    // Empty files are refused, so an upload can never be taken for a removal, which passes no
    // bytes.
    if (bytes.empty()) {
        return fail(std::string(argv[0]) + " is empty (the stick keeps no empty files)");
    }
    return board_usb_put(root, name, bytes) ? 0 : fail("cannot put " + name + " on the stick (a name without '/')");
}

int cmd_config(const std::string& root, int argc, char** argv) {
    if (argc != 1) {
        return argc == 0 ? usage_error("no KEY=VALUE given") : unexpected(argv[1]);
    }
    std::string arg = argv[0];
    size_t eq = arg.find('=');
    if (arg[0] == '-') {
        return unexpected(argv[0]);
    }
    // No '=' or an empty key ("=5") is refused before board_config_check sees the parts; the value
    // may be empty, for board_config_check to judge.
    if (eq == std::string::npos || eq == 0) {
        return fail("a setting is KEY=VALUE, not '" + arg + "'");
    }
    std::string error;
    if (!board_config_check(arg.substr(0, eq), arg.substr(eq + 1), &error)) {
        return fail(error);
    }
    // The setting is appended only after the check, so board.conf never gains a line that the
    // check refuses.
    if (!board_set_config(root, arg.substr(0, eq), arg.substr(eq + 1))) {
        return fail("cannot write " + root + "/sim/board.conf");
    }
    return 0;
}

// The location LED (CPLD register 0x07: 0x38 lit, 0x18 out) from the CPLD
// write log, per run of the boot manager: a run starts where the board's
// time starts again from 0. A blink series (one presence test attempt)
// starts where the LED is put out while it is out already.
struct LedRun {
    // One count per series, in the order the series started.
    std::vector<unsigned> series;  // blinks per series
    // Whether any write to the LED register was seen in the run.
    bool written = false;
    // Whether the last write of the run lit the LED.
    bool lit_at_end = false;
};

// Splits the CPLD log into runs and counts lit-after-out transitions. Example: writes 0x18, 0x38,
// 0x18, 0x38, 0x18, 0x18, 0x38 give the series [2, 1], left lit. The 0x18 at the start, out while
// out, opens nothing. The second 0x18 in a row closes the first series, so the next 0x38 starts
// another.
std::vector<LedRun> led_runs(const std::string& log) {
    std::vector<LedRun> runs;
    double last_time = -1;
    bool lit = false;
    bool series_open = false;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        std::string line = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? log.size() : end + 1;
        double t = 0;
        unsigned reg = 0, value = 0;
        const bool power_on = line.find(" power on") != std::string::npos;
        if (power_on || runs.empty()) {
            // Each start of the boot manager marks its power-on; the board's
            // time starting again from 0 tells runs apart in older logs.
            runs.emplace_back();
            lit = false;
            series_open = false;
            last_time = 0;
        }
        // Power-on lines, and lines not in the form "t=T reg=0xR write 0xV", only mark run
        // boundaries.
        if (power_on || sscanf(line.c_str(), "t=%lf reg=0x%x write 0x%x", &t, &reg, &value) != 3) {
            continue;
        }
        // A time lower than the previous write's starts a new run even without a power-on line,
        // since the board's time starts again from 0 at each run.
        if (t < last_time) {
            runs.emplace_back();
            lit = false;
            series_open = false;
        }
        last_time = t;
        if (reg != 0x07) {
            continue;
        }
        LedRun& run = runs.back();
        run.written = true;
        // 0x38 lights the LED. Lighting it after it was out counts as one blink; a repeated 0x38
        // counts nothing more.
        if (value == 0x38) {
            if (!series_open) {
                run.series.push_back(0);
                series_open = true;
            }
            if (!lit) {
                run.series.back()++;
            }
            lit = true;
        } else {
            if (!lit) {
                series_open = false;  // out while out: a new attempt starts
            }
            lit = false;
        }
        // Updated only on writes to register 0x07, so other registers never change it.
        run.lit_at_end = lit;
    }
    return runs;
}

std::string led_run_text(const LedRun& run) {
    if (!run.written) {
        return "LED not written";
    }
    std::string text;
    for (size_t i = 0; i < run.series.size(); i++) {
        text += (i == 0 ? "LED blinked " : ", then ") + std::to_string(run.series[i]) +
                (run.series[i] == 1 ? " time" : " times");
    }
    // Written but never lit: the run put the LED out only.
    if (text.empty()) {
        text = "LED put out, never lit";
    }
    return text + (run.lit_at_end ? "; left lit" : "");
}

int cmd_log(const std::string& root, int argc, char** argv) {
    if (argc > 1) {
        return unexpected(argv[1]);
    }
    // No option selects the command log of the board's programs; each option selects one log, and
    // only one may be given.
    const std::string which = argc == 1 ? argv[0] : "";
    if (which == "--led") {
        std::vector<LedRun> runs = led_runs(board_cpld_log(root));
        for (size_t i = 0; i < runs.size(); i++) {
            printf("run %zu: %s\n", i + 1, led_run_text(runs[i]).c_str());
        }
        return 0;
    }
    if (!which.empty() && which != "--i2c" && which != "--cpld") {
        return unexpected(argv[0]);
    }
    fputs((which == "--i2c" ? board_i2c_log(root) : which == "--cpld" ? board_cpld_log(root) : board_command_log(root))
              .c_str(),
          stdout);
    return 0;
}

// ---- status ------------------------------------------------------------------


std::string version_id_text(uint32_t id) {
    char b[20];
    snprintf(b, sizeof b, "%u.%u.%u.%u", id >> 24, (id >> 16) & 0xFF, (id >> 8) & 0xFF, id & 0xFF);
    return b;
}

// What the boot manager would find in a slot file: its components, the
// first Application OS component (the one booted) and its CRC.
struct SlotStatus {
    bool present = false;
    // Bytes read from the slot file.
    uint64_t size = 0;
    std::vector<std::string> components;  // "type vN id"
    // Stays true when the walk reaches its end normally.
    bool well_formed = true;
    std::string fault;  // how the walk ended early
    bool has_application = false;
    std::string version;  // of the application component
    bool crc_ok = false;  // of the application component
};

// Walks the slot file as the boot manager would. Slot N is the file /user/images/imageN.
SlotStatus slot_status(const std::string& root, int slot) {
    SlotStatus st;
    const std::string path = "/user/images/image" + std::to_string(slot);
    std::string host;
    struct stat info {};
    // A path that does not resolve inside the board, or a missing file, leaves present false and
    // every other field at its default.
    if (!board_resolve_path(root, path, BoardPathUse::read, &host) || stat(host.c_str(), &info) != 0) {
        return st;
    }
    st.present = true;
    std::vector<uint8_t> bytes = board_read_file(root, path);
    st.size = bytes.size();
    // The walk runs over the bytes in memory, so each component's offset and total_length index
    // the same vector for its CRC check.
    ImageWalk walk = image_walk_begin(image_reader_memory(bytes));
    ImageComponent c;
    ImageWalkStatus status;
    while ((status = image_walk_next(&walk, &c)) == IMAGE_WALK_COMPONENT) {
        const char* name = image_type_name(c.type);
        char number[16];
        // Types without a name show as their number, "0x" and 8 hex digits, which fits the 16-byte
        // buffer.
        snprintf(number, sizeof number, "0x%08x", c.type);
        const bool crc_ok = image_component_crc_ok(std::span<const uint8_t>(bytes).subspan(c.offset, c.total_length));
        st.components.push_back(std::string(name != nullptr ? name : number) + " v" +
                                std::to_string(c.parsed.version) + " " + version_id_text(c.header.id) +
                                (crc_ok ? " CRC ok" : " CRC BAD"));
        // Only the first application component sets version and CRC; later ones appear in the
        // component list only.
        if (c.type == IMAGE_TYPE_APPLICATION && !st.has_application) {
            st.has_application = true;
            st.version = version_id_text(c.header.id);
            st.crc_ok = crc_ok;
        }
    }
    // Any status other than END means the walk stopped early; the components found before that
    // stay listed.
    if (status != IMAGE_WALK_END) {
        st.well_formed = false;
        st.fault = status == IMAGE_WALK_TRAILING_BYTES ? "trailing bytes"
                   : status == IMAGE_WALK_TRUNCATED    ? "a component cut short"
                   : status == IMAGE_WALK_MALFORMED    ? "a malformed header"
                                                       : "unreadable";
    }
    return st;
}

std::string slot_text(const SlotStatus& st) {
    if (!st.present) {
        return "missing";
    }
    std::string text = std::to_string(st.size) + " bytes";
    if (st.has_application) {
        text += ", application " + st.version + (st.crc_ok ? ", CRC ok" : ", CRC BAD");
    } else {
        text += ", no application component";
    }
    if (!st.well_formed) {
        text += ", then " + st.fault;
    }
    return text;
}

// Seven RTC registers (seconds .. year, BCD) as a date; "never" when erased.
std::string bcd_time_text(const std::vector<uint8_t>& r) {
    // Fewer than seven registers, or all of them 0xFF, read as "never".
    if (r.size() < 7 || std::all_of(r.begin(), r.end(), [](uint8_t b) { return b == 0xFF; })) {
        return "never";
    }
    char b[40];
    // BCD digits print as hex, so the year register 0x24 shows as "24" and the year as 2024. The
    // masks keep the low 5 bits of the month, the low 6 of the day and hour, and the low 7 of the
    // minute and second.
    snprintf(b, sizeof b, "20%02x-%02x-%02x %02x:%02x:%02x", r[6], r[5] & 0x1F, r[4] & 0x3F, r[2] & 0x3F,
             r[1] & 0x7F, r[0] & 0x7F);
    return b;
}

// Values 1 to 4 are named; any other value, 0 and 0xFF included, is shown as its hex byte.
std::string booted_text(uint8_t v) {
    switch (v) {
    case 1:
        return "slot 1";
    case 2:
        return "slot 2";
    case 3:
        return "USB OS image";
    case 4:
        return "rescue-partition image";
    default: {
        char b[40];
        snprintf(b, sizeof b, "nothing recorded (0x%02x)", v);
        return b;
    }
    }
}

// Trailing newlines and carriage returns are dropped first, so a log ending in "\n" gives its last
// line rather than an empty one. An empty log gives "".
std::string last_line(const std::vector<uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

int cmd_status(const std::string& root, int argc, char** argv) {
    bool json = false;
    for (int i = 0; i < argc; i++) {
        // --json may be repeated; any other argument is refused.
        if (strcmp(argv[i], "--json") != 0) {
            return unexpected(argv[i]);
        }
        json = true;
    }
    const SlotStatus slots[2] = {slot_status(root, 1), slot_status(root, 2)};
    // A short or missing EEPROM file is padded with 0xFF to full size, as an erased EEPROM would
    // read, so every fixed offset below is in range.
    std::vector<uint8_t> eeprom = board_eeprom_read(root, 0, SIM_EEPROM_SIZE);
    eeprom.resize(SIM_EEPROM_SIZE, 0xFF);
    const uint8_t boot_image = eeprom[SIM_EEPROM_BOOT_IMAGE];
    // Only 2 picks slot 2; every other value, 0xFF included, boots slot 1 first.
    const int boots_first = boot_image == 2 ? 2 : 1;
    // The byte at 0x13A, printed as what was booted.
    const uint8_t booted = eeprom[0x13A];
    const uint8_t usb_marker = eeprom[SIM_EEPROM_USB_MARKER];
    const std::vector<uint8_t> serial(eeprom.begin() + SIM_EEPROM_SERIAL, eeprom.begin() + SIM_EEPROM_SERIAL + 12);
    // Seven bytes each (the end iterator is exclusive), from 0x108 for slot 1 and from 0x110 for
    // slot 2.
    const std::string installed[2] = {bcd_time_text({eeprom.begin() + 0x108, eeprom.begin() + 0x10F}),
                                      bcd_time_text({eeprom.begin() + 0x110, eeprom.begin() + 0x117})};

    // The flags as the boot manager reads them from the environment.
    std::vector<uint8_t> env = board_read_file(root, "/dev/mtd-ubootenv");
    // The text skips the partition's first four bytes, and zero bytes become blanks, so the
    // entries read as one blank-separated text. A file shorter than the text leaves the rest as
    // blanks.
    std::string text(BOOT_ENV_TEXT_SIZE, ' ');
    for (size_t i = 0; i < BOOT_ENV_TEXT_SIZE && 4 + i < env.size(); i++) {
        text[i] = env[4 + i] == 0 ? ' ' : static_cast<char>(env[4 + i]);
    }
    const BootFlags flags = boot_flags_from_text(text.c_str());
    const struct {
        const char* name;
        bool on;
    } flag_list[] = {{"rescue", flags.rescue != 0}, {"diags", flags.diags != 0},   {"lowsec", flags.lowsec != 0},
                     {"shell", flags.shell != 0},   {"gdb", flags.gdb != 0},       {"gdbserver", flags.gdbserver != 0},
                     {"memchk", flags.memchk != 0}};

    // Each key file is shown by size; an empty file shows as missing too, since only emptiness is
    // tested.
    const char* key_paths[] = {"/user/production_key.pub.pem", "/user/development_key.pub.pem"};
    std::vector<uint8_t> key_bytes[2] = {board_read_file(root, key_paths[0]), board_read_file(root, key_paths[1])};
    const std::string install_line = last_line(board_read_file(root, "/user/install.log"));
    const std::vector<LedRun> runs = led_runs(board_cpld_log(root));
    // Only the latest run's LED is shown.
    const std::string led = runs.empty() ? "no run yet" : led_run_text(runs.back());
    const std::vector<uint8_t> rtc = board_read_file(root, "/sim/rtc.bin");
    // A file shorter than seven bytes, or none at all, means the clock follows the host.
    const std::string clock = rtc.size() < 7 ? "host clock" : bcd_time_text(rtc);

    if (json) {
        // Built by hand: every string goes through tool_json_string, and numbers and booleans are
        // written bare. version and crc_ok are null for a slot without an application component.
        std::string j = "{\"board\": " + tool_json_string(root) + ",\n \"slots\": [";
        for (int i = 0; i < 2; i++) {
            const SlotStatus& st = slots[i];
            j += std::string(i == 0 ? "" : ", ") + "{\"slot\": " + std::to_string(i + 1) +
                 ", \"present\": " + (st.present ? "true" : "false") + ", \"size\": " + std::to_string(st.size) +
                 ", \"application\": " + (st.has_application ? "true" : "false") +
                 ", \"version\": " + (st.has_application ? tool_json_string(st.version) : "null") +
                 ", \"crc_ok\": " + (st.has_application ? (st.crc_ok ? "true" : "false") : "null") +
                 ", \"well_formed\": " + (st.well_formed ? "true" : "false") +
                 ", \"installed\": " + tool_json_string(installed[i]) + ", \"components\": [";
            for (size_t k = 0; k < st.components.size(); k++) {
                j += (k == 0 ? "" : ", ") + tool_json_string(st.components[k]);
            }
            j += "]}";
        }
        j += "],\n \"eeprom\": {\"boot_image\": " + std::to_string(boot_image) +
             ", \"boots_first\": " + std::to_string(boots_first) + ", \"booted\": " + std::to_string(booted) +
             ", \"usb_marker\": " + std::to_string(usb_marker) +
             ", \"usb_boot\": " + (usb_marker == 0xD5 ? "true" : "false") +
             ", \"serial\": " + tool_json_string(serial_text(serial)) + "},\n \"environment\": {";
        for (size_t i = 0; i < std::size(flag_list); i++) {
            j += std::string(i == 0 ? "" : ", ") + "\"" + flag_list[i].name + "\": " + (flag_list[i].on ? "true" : "false");
        }
        j += ", \"gdbport\": " + std::to_string(flags.gdbport) + "},\n \"keys\": {";
        for (int i = 0; i < 2; i++) {
            j += std::string(i == 0 ? "" : ", ") + tool_json_string(key_paths[i]) + ": " +
                 (key_bytes[i].empty() ? "null" : std::to_string(key_bytes[i].size()));
        }
        // An empty install log gives null here, while the text form prints "(empty)".
        j += "},\n \"install_log_last\": " + (install_line.empty() ? std::string("null") : tool_json_string(install_line)) +
             ",\n \"led\": " + tool_json_string(led) + ", \"led_lit\": " +
             (!runs.empty() && runs.back().lit_at_end ? "true" : "false") + ",\n \"rtc\": " + tool_json_string(clock) + "}\n";
        fputs(j.c_str(), stdout);
        return 0;
    }
    printf("board        %s\n", root.c_str());
    for (int i = 0; i < 2; i++) {
        // The install time is appended only when the EEPROM records one for that slot.
        printf("slot %d       %s%s\n", i + 1, slot_text(slots[i]).c_str(),
               installed[i] == "never" ? "" : (", installed " + installed[i]).c_str());
    }
    printf("boot image   %u (0x100): boots slot %d first\n", boot_image, boots_first);
    printf("booted       %s (0x13a)\n", booted_text(booted).c_str());
    printf("USB marker   %s (0x13b)\n", usb_marker_text(usb_marker).c_str());
    printf("serial       %s (0x09c)\n", serial_text(serial).c_str());
    std::string on;
    for (const auto& f : flag_list) {
        on += f.on ? std::string(on.empty() ? "" : " ") + f.name : "";
    }
    // Without flags set, the line reads "no flags set"; gdbport is printed either way.
    printf("environment  %s; gdbport %d\n", on.empty() ? "no flags set" : on.c_str(), static_cast<int>(flags.gdbport));
    for (int i = 0; i < 2; i++) {
        printf("key file     %s: %s\n", key_paths[i],
               key_bytes[i].empty() ? "missing" : (std::to_string(key_bytes[i].size()) + " bytes").c_str());
    }
    printf("install log  %s\n", install_line.empty() ? "(empty)" : install_line.c_str());
    printf("LED          %s\n", led.c_str());
    printf("clock        %s\n", clock.c_str());
    return 0;
}

// ---- run ---------------------------------------------------------------------

volatile sig_atomic_t stop_requested = 0;

// Only sets the flag; the loops in run_on_pty and cmd_run act on it.
void request_stop(int) { stop_requested = 1; }

// A UDP port on 127.0.0.1 that nothing uses now.
int free_udp_port() {
    // Binding port 0 lets the kernel pick a free port, which getsockname reports. The socket is
    // closed before the server binds, so the port is only free at this moment; start_tftp_server
    // sees a port taken meanwhile as the server ending early.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

constexpr const char* kTftpServer = "/usr/sbin/in.tftpd";

// in.tftpd (tftpd-hpa) serving dir on 127.0.0.1 in the foreground. Its
// pid, or -1 with a message.
pid_t start_tftp_server(const std::string& dir, int port, std::string* error) {
    // Checked before the fork so the message can name the missing program. A failed execl in the
    // child ends it with 127, which the wait below sees as an early end.
    if (access(kTftpServer, X_OK) != 0) {
        *error = std::string(kTftpServer) + " is missing: install the tftpd-hpa package";
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        const std::string address = "127.0.0.1:" + std::to_string(port);
        execl(kTftpServer, "in.tftpd", "-L", "-a", address.c_str(), "-s", dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        *error = std::string("cannot start ") + kTftpServer + ": " + strerror(errno);
        return -1;
    }
    // It binds at once; one that cannot (a port taken meanwhile, no chroot
    // without root) has ended within this time.
    for (int i = 0; i < 20; i++) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            *error = std::string(kTftpServer) + " could not serve " + dir + " on 127.0.0.1:" + std::to_string(port) +
                     " (it needs root to enter the directory)";
            return -1;
        }
        usleep(10000);
    }
    return pid;
}

// SIGTERM, then up to 100 checks 10 ms apart (about 1 s) before SIGKILL; the final blocking
// waitpid reaps the process either way. A pid of -1, no server, does nothing.
void stop_process(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                return;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Shell convention: an exit code passes as it is (a power cut's 99 included), and a signal becomes
// 128 plus its number, so SIGKILL gives 137.
int wait_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A pseudo-terminal's master side with its slave's path.
struct Pty {
    int master = -1;
    std::string path;
};

bool open_pty(Pty* pty, std::string* error) {
    // grantpt and unlockpt must succeed before the slave named by ptsname can be opened. Any
    // failing step leaves name null, with errno from that step.
    pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* name = pty->master >= 0 && grantpt(pty->master) == 0 && unlockpt(pty->master) == 0
                           ? ptsname(pty->master)
                           : nullptr;
    if (name == nullptr) {
        *error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
        return false;
    }
    pty->path = name;
    return true;
}

// Bytes on their way to one side, kept while that side does not take them.
// Past a megabyte what nobody reads is dropped, as on a serial line.
struct Pending {
    std::string bytes;
    void add(const char* p, size_t n) {
        // An add that would pass 1 MiB is dropped whole, not in part: with 1,048,000 bytes
        // waiting, a 4096-byte read is lost entirely.
        if (bytes.size() + n <= (1u << 20)) {
            bytes.append(p, n);
        }
    }
    // Writes until the non-blocking descriptor would block or fails; what is left waits for the
    // next call.
    void flush(int fd) {
        while (!bytes.empty()) {
            ssize_t n = write(fd, bytes.data(), bytes.size());
            if (n <= 0) {
                return;
            }
            bytes.erase(0, static_cast<size_t>(n));
        }
    }
};

// The console on a pseudo-terminal of its own, as a serial port: the boot
// manager's terminal (board) has a line discipline, so a Ctrl-C typed by
// the operator is an interrupt, and its speed changes land there; the
// operator's terminal (line) is raw, and the bytes are relayed both ways.
// simboard holds the operator's side open, so that terminal programs may
// come and go; what the board prints meanwhile waits for the next reader.
int run_on_pty(const std::string& root, pid_t* tftpd) {
    Pty board, line;
    std::string error;
    if (!open_pty(&board, &error) || !open_pty(&line, &error)) {
        return fail(error);
    }
    // The line's slave stays open in simboard for the whole run, so its master sees no hang-up
    // when a terminal program closes its own end.
    int line_slave = open(line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (line_slave < 0 || tcgetattr(line_slave, &raw) != 0) {
        return fail("cannot open " + line.path + ": " + strerror(errno));
    }
    // Raw on the operator's side, so the bytes relayed pass through unchanged.
    cfmakeraw(&raw);
    tcsetattr(line_slave, TCSANOW, &raw);
    printf("simboard: console on %s (picocom -b 115200 %s; the board runs now)\n", line.path.c_str(),
           line.path.c_str());
    fflush(stdout);

    pid_t child = fork();
    if (child < 0) {
        return fail(std::string("cannot start the boot manager: ") + strerror(errno));
    }
    if (child == 0) {
        // setsid leaves the child without a controlling terminal, which TIOCSCTTY needs in order
        // to make the board's slave its terminal. Only then does a Ctrl-C typed there become
        // SIGINT for the boot manager.
        setsid();
        int tty = open(board.path.c_str(), O_RDWR);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) {
            _exit(127);
        }
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        if (tty > 2) {
            close(tty);
        }
        // Handlers that simboard catches return to default at exec anyway; these calls also make
        // sure that neither signal is left ignored.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        if (chdir(root.c_str()) != 0) {
            _exit(127);
        }
        execl(BOOTMGR_BINARY, "bootmgr", static_cast<char*>(nullptr));
        fprintf(stderr, "simboard: cannot run %s: %s\n", BOOTMGR_BINARY, strerror(errno));
        _exit(127);
    }
    // Both masters become non-blocking, so the reads and the flushes below never stall the loop.
    fcntl(board.master, F_SETFL, O_NONBLOCK);
    fcntl(line.master, F_SETFL, O_NONBLOCK);
    Pending to_line, to_board;
    int status = 0;
    bool child_done = false;
    bool board_open = true;
    time_t hung_up_at = 0;
    // Relays bytes both ways until the child has ended and the board's side is closed or silent. A
    // stop request hangs up the board's terminal, and a child that outlives the hang-up by 5
    // seconds is killed.
    for (;;) {
        if (!child_done && waitpid(child, &status, WNOHANG) == child) {
            child_done = true;
        }
        if (stop_requested && !child_done && board_open) {
            // The line is dropped: the board's terminal hangs up (SIGHUP to
            // the boot manager, its reads find the end of input).
            close(board.master);
            board.master = -1;
            board_open = false;
            hung_up_at = time(nullptr);
        }
        // Five seconds after the hang-up, a child still running is killed; hung_up_at is cleared
        // so the kill happens once.
        if (!child_done && hung_up_at != 0 && time(nullptr) - hung_up_at >= 5) {
            kill(child, SIGKILL);  // one that went on regardless
            hung_up_at = 0;
        }
        // After a hang-up the loop waits only for the child to be reaped.
        if (!board_open && child_done) {
            break;
        }
        // The board's side is polled for input only while it is open (a closed one has fd -1,
        // which poll skips). The line is always polled for input, and for output only while bytes
        // wait for it.
        pollfd fds[2] = {{board.master, static_cast<short>(board_open ? POLLIN : 0), 0},
                         {line.master, static_cast<short>(POLLIN | (to_line.bytes.empty() ? 0 : POLLOUT)), 0}};
        if (!to_board.bytes.empty()) {
            fds[0].events |= POLLOUT;
        }
        // While the child runs, its end and stop requests are noticed within 100 ms; after it has
        // ended, 200 ms of silence end the relay.
        int ready = poll(fds, 2, child_done ? 200 : 100);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready == 0 && child_done) {
            break;  // the board's programs have all ended, or hold the line quietly
        }
        char buf[4096];
        if (board_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            // An end of input, or an error other than EAGAIN, means no program holds the board's
            // terminal any longer.
            ssize_t n = read(board.master, buf, sizeof buf);
            if (n > 0) {
                to_line.add(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                board_open = false;  // every program on the board's terminal has ended
            }
        }
        // Operator input is read even after the board's side has closed; it is then only buffered
        // and never delivered.
        if (fds[1].revents & POLLIN) {
            ssize_t n = read(line.master, buf, sizeof buf);
            if (n > 0) {
                to_board.add(buf, static_cast<size_t>(n));
            }
        }
        to_line.flush(line.master);
        if (board_open) {
            to_board.flush(board.master);
        }
    }
    // Reached with the child still running only when poll fails; the blocking wait then collects
    // its status.
    if (!child_done) {
        waitpid(child, &status, 0);
    }
    // What the board printed last goes to the line before simboard lets go
    // of it, for a terminal still reading.
    for (int i = 0; i < 100 && !to_line.bytes.empty(); i++) {
        to_line.flush(line.master);
        usleep(10000);
    }
    usleep(100000);
    close(line_slave);
    close(line.master);
    if (board.master >= 0) {
        close(board.master);
    }
    // The TFTP server ends with the run; tftpd is set to -1 so that nothing stops it a second
    // time.
    stop_process(*tftpd);
    *tftpd = -1;
    return wait_status(status);
}

int cmd_run(const std::string& root, int argc, char** argv) {
    bool console_pty = false;
    std::string tftp_dir;
    for (int i = 0; i < argc; i++) {
        const std::string opt = argv[i];
        if (opt == "--console-pty") {
            console_pty = true;
            continue;
        }
        if (opt != "--time-scale" && opt != "--tftp-dir") {
            return unexpected(argv[i]);
        }
        if (i + 1 >= argc) {
            return usage_error(opt + (opt == "--time-scale" ? " needs a factor" : " needs a directory"));
        }
        const char* value = argv[++i];
        if (opt == "--time-scale") {
            char* end = nullptr;
            double scale = strtod(value, &end);
            // !(scale > 0) also refuses NaN, which compares false, and isfinite refuses "inf". The
            // text itself, not the parsed double, goes to the environment.
            if (end == value || *end != '\0' || !(scale > 0) || !std::isfinite(scale)) {
                return fail(std::string("--time-scale takes a factor above 0 (0.01: a hundred times as fast), not '") +
                            value + "'");
            }
            setenv("BOOTMGR_SIM_TIME_SCALE", value, 1);
        } else {
            char resolved[PATH_MAX];
            struct stat st {};
            // A leading '-' is taken for a misplaced option, so no system error text is added for
            // it.
            if (value[0] == '-' || realpath(value, resolved) == nullptr || stat(resolved, &st) != 0 ||
                !S_ISDIR(st.st_mode)) {
                return fail(std::string("--tftp-dir takes a directory: ") + value +
                            (value[0] == '-' ? "" : std::string(": ") + strerror(errno != 0 ? errno : ENOTDIR)));
            }
            tftp_dir = resolved;
        }
    }
    // A board laid out elsewhere (copied or moved) by an older simboard has
    // scripts that name that place: they are made for this one.
    std::string old_root, error;
    if (!board_relocate(root, &old_root, &error)) {
        return fail(error);
    }
    // A message appears only when board_relocate reports an earlier location.
    if (!old_root.empty()) {
        fprintf(stderr, "simboard: %s was laid out at %s; its programs now work here\n", root.c_str(),
                old_root.c_str());
    }
    setenv("BOOTMGR_SIM_ROOT", root.c_str(), 1);
    // Cleared, so a port left in simboard's own environment never reaches a run without
    // --tftp-dir.
    unsetenv("BOOTMGR_SIM_TFTP_PORT");
    // The plain case replaces simboard with the boot manager: no handlers and no relay, and the
    // exit status is the boot manager's own.
    if (!console_pty && tftp_dir.empty()) {
        // Relative paths of anything the boot manager starts stay in the board.
        if (chdir(root.c_str()) != 0) {
            return fail("cannot enter " + root + ": " + strerror(errno));
        }
        execl(BOOTMGR_BINARY, "bootmgr", static_cast<char*>(nullptr));
        return fail(std::string("cannot run ") + BOOTMGR_BINARY + ": " + strerror(errno));
    }
    struct sigaction stop {};
    stop.sa_handler = request_stop;
    sigemptyset(&stop.sa_mask);
    // Without SA_RESTART, so a blocked waitpid below returns EINTR when one of these arrives.
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    // In this terminal the boot manager takes Ctrl-C itself; with a
    // pseudo-terminal of its own, Ctrl-C here ends the run.
    if (console_pty) {
        sigaction(SIGINT, &stop, nullptr);
    } else {
        // Ctrl-C in this terminal reaches the whole foreground process group. simboard ignores it,
        // and the child resets both signals before exec, because ignored signals stay ignored
        // across exec.
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
    }
    pid_t tftpd = -1;
    if (!tftp_dir.empty()) {
        int port = free_udp_port();
        // A port of -1 leaves error empty, which selects the no-free-port message.
        if (port <= 0 || (tftpd = start_tftp_server(tftp_dir, port, &error)) < 0) {
            return fail(error.empty() ? "no free UDP port on 127.0.0.1" : error);
        }
        // Set only once the server is up, so the boot manager learns a port that is served.
        setenv("BOOTMGR_SIM_TFTP_PORT", std::to_string(port).c_str(), 1);
        fprintf(stderr, "simboard: TFTP server for %s on 127.0.0.1 port %d (server address 127.0.0.1)\n",
                tftp_dir.c_str(), port);
    }
    if (console_pty) {
        return run_on_pty(root, &tftpd);
    }
    pid_t child = fork();
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        if (chdir(root.c_str()) != 0) {
            _exit(127);
        }
        execl(BOOTMGR_BINARY, "bootmgr", static_cast<char*>(nullptr));
        fprintf(stderr, "simboard: cannot run %s: %s\n", BOOTMGR_BINARY, strerror(errno));
        _exit(127);
    }
    int status = 0;
    // A handled SIGTERM or SIGHUP interrupts the wait; the stop is then passed to the child as
    // SIGTERM, and the wait resumes until the child has ended.
    while (child > 0 && waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            break;
        }
        if (stop_requested) {
            kill(child, SIGTERM);
            stop_requested = 0;
        }
    }
    stop_process(tftpd);
    return child > 0 ? wait_status(status) : fail(std::string("cannot start the boot manager: ") + strerror(errno));
}

using CommandRun = int (*)(const std::string& root, int argc, char** argv);

// The wrappers give cmd_named_byte and cmd_file the CommandRun signature that kCommandRuns needs.
int cmd_boot_image(const std::string& root, int argc, char** argv) {
    return cmd_named_byte(root, argc, argv, kBootImage);
}
int cmd_usb_marker(const std::string& root, int argc, char** argv) {
    return cmd_named_byte(root, argc, argv, kUsbMarker);
}
int cmd_file_copy(const std::string& root, int argc, char** argv) { return cmd_file(root, argc, argv, false); }
int cmd_program(const std::string& root, int argc, char** argv) { return cmd_file(root, argc, argv, true); }

struct CommandEntry {
    const char* name;
    CommandRun run;
};

// Names must match kCommands exactly: a command that has help but no entry here falls through to
// the usage at the end of main.
constexpr CommandEntry kCommandRuns[] = {
    {"status", cmd_status}, {"env", cmd_env},     {"boot-image", cmd_boot_image}, {"usb-marker", cmd_usb_marker},
    {"eeprom", cmd_eeprom}, {"serial", cmd_serial}, {"rtc", cmd_rtc},               {"slot", cmd_slot},
    {"file", cmd_file_copy}, {"program", cmd_program}, {"usb", cmd_usb},            {"config", cmd_config},
    {"log", cmd_log},       {"run", cmd_run},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string first = argv[1];
    if (is_help(argv[1]) || first == "help") {
        // "help NAME" with a known NAME prints that command's help; an unknown NAME gets the
        // general help.
        if (argc >= 3 && find_command(argv[2]) != nullptr) {
            const CommandHelp* c = find_command(argv[2]);
            printf("usage: simboard %s %s\n%s", c->name, c->usage, c->help);
            return 0;
        }
        printf("simboard: lays out a simulated Q9D board, changes it, and runs the boot manager on it.\n");
        print_usage(stdout);
        printf("Numbers are C-style (0x13b, 213). Exit status: 0 done, 1 refused or failed (with a message), "
               "2 usage.\n");
        return 0;
    }
    if (first == "--version") {
        printf("simboard (bootmgr) %s\n", BOOTMGR_SOURCE_VERSION);
        return 0;
    }
    current_command = find_command(first);
    if (current_command == nullptr) {
        fprintf(stderr, "simboard: unknown command '%s'\n", argv[1]);
        return usage();
    }
    // Help anywhere after the command comes before everything else, even a missing or bad ROOT, so
    // "simboard slot ROOT --help" prints slot's help.
    for (int i = 2; i < argc; i++) {
        if (is_help(argv[i])) {
            printf("usage: simboard %s %s\n%s", current_command->name, current_command->usage,
                   current_command->help);
            return 0;
        }
    }
    if (argc < 3) {
        return usage_error("no ROOT given");
    }
    // A ROOT starting with '-' is taken for an option; the message shows how to name such a
    // directory with "./".
    if (argv[2][0] == '-') {
        return usage_error(std::string("ROOT comes first, not '") + argv[2] + "' (a board named so: ./" + argv[2] +
                           ")");
    }
    if (first == "create") {
        return cmd_create(argv[2], argc - 3, argv + 3);
    }
    std::string root, error;
    // Every command but create needs its ROOT resolved here, before its own arguments are looked
    // at.
    if (!board_resolve_root(argv[2], false, &root, &error)) {
        return fail(error);
    }
    for (const CommandEntry& c : kCommandRuns) {
        if (first == c.name) {
            return c.run(root, argc - 3, argv + 3);
        }
    }
    return usage();
}
