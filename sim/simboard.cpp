// simboard: lays out a simulated board, changes it, and runs the boot
// manager on it. See sim/README.md for the commands.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/board_layout.h"

#ifndef BOOTMGR_BINARY
#define BOOTMGR_BINARY "bootmgr"
#endif

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  simboard create ROOT [--erase-size N] [--serial TEXT | --blank-serial] [--boot-image N] [--usb-marker N]\n"
    "                       [--rtc YYMMDDhhmmss | --host-clock]\n"
    "  simboard env ROOT [--clear] [NAME=VALUE | NAME]...   (no change: print)\n"
    "  simboard eeprom ROOT OFFSET [BYTE...]                (no bytes: print)\n"
    "  simboard eeprom ROOT OFFSET --count N\n"
    "  simboard serial ROOT [TEXT | --blank]                 (no change: print)\n"
    "  simboard rtc ROOT YYMMDDhhmmss | --host-clock\n"
    "  simboard slot ROOT 1|2 FILE|--remove\n"
    "  simboard file ROOT SWITCHPATH FILE\n"
    "  simboard program ROOT SWITCHPATH SCRIPTFILE\n"
    "  simboard usb ROOT FILE [NAME] | --remove NAME | --ready SECONDS|never\n"
    "  simboard config ROOT KEY=VALUE\n"
    "  simboard log ROOT [--i2c | --cpld]\n"
    "  simboard run ROOT [--time-scale X]\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

int fail(const std::string& message) {
    fprintf(stderr, "simboard: %s\n", message.c_str());
    return 1;
}

// A whole C-style number (decimal, 0x hex or 0 octal) no larger than max.
bool parse_number(const char* text, unsigned long max, unsigned long* value) {
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > max) {
        return false;
    }
    *value = v;
    return true;
}

uint8_t to_bcd(unsigned v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

// YYMMDDhhmmss -> RTC registers 0..6 (BCD seconds .. year); the weekday
// register counts Sunday as 1.
bool parse_rtc(const char* text, std::array<uint8_t, 7>* regs) {
    if (strlen(text) != 12 || strspn(text, "0123456789") != 12) {
        return false;
    }
    auto two = [&](int i) { return static_cast<unsigned>((text[i] - '0') * 10 + (text[i + 1] - '0')); };
    unsigned yy = two(0), mo = two(2), dd = two(4), hh = two(6), mi = two(8), ss = two(10);
    if (mo < 1 || mo > 12 || dd < 1 || dd > 31 || hh > 23 || mi > 59 || ss > 59) {
        return false;
    }
    struct tm t {};
    t.tm_year = static_cast<int>(yy) + 100;
    t.tm_mon = static_cast<int>(mo) - 1;
    t.tm_mday = static_cast<int>(dd);
    t.tm_hour = 12;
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

bool read_host_file(const char* path, std::vector<uint8_t>* bytes) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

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
        if (arg == nullptr) {
            return usage();
        }
        i++;
        if (opt == "--erase-size") {
            if (!parse_number(arg, 0x80000000ul, &v) || v == 0) {
                return fail(std::string("bad erase size: ") + arg);
            }
            options.erase_size = static_cast<uint32_t>(v);
        } else if (opt == "--serial") {
            size_t n = strlen(arg);
            if (n == 0 || n > options.serial.size()) {
                return fail("the serial number has 1 to 12 characters");
            }
            options.serial.fill(0);
            memcpy(options.serial.data(), arg, n);
        } else if (opt == "--boot-image") {
            if (!parse_number(arg, 255, &v)) {
                return fail(std::string("bad boot-image byte: ") + arg);
            }
            options.boot_image = static_cast<uint8_t>(v);
        } else if (opt == "--usb-marker") {
            if (!parse_number(arg, 255, &v)) {
                return fail(std::string("bad USB marker byte: ") + arg);
            }
            options.usb_marker = static_cast<uint8_t>(v);
        } else if (opt == "--rtc") {
            if (!parse_rtc(arg, &options.rtc)) {
                return fail(std::string("bad RTC time (YYMMDDhhmmss): ") + arg);
            }
            options.rtc_from_host = false;
        } else {
            return usage();
        }
    }
    std::string root, error;
    if (!board_resolve_root(given, true, &root, &error) || !board_create(root, options, &error)) {
        return fail(error);
    }
    printf("board laid out at %s\n", root.c_str());
    return 0;
}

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
        size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        if (name.empty()) {
            return fail("bad variable: " + arg);
        }
        std::vector<std::string> kept;
        for (const std::string& v : vars) {
            if (v.compare(0, v.find('='), name) != 0) {
                kept.push_back(v);
            }
        }
        if (eq != std::string::npos) {
            kept.push_back(arg);
        }
        vars = kept;
        changed = true;
    }
    if (changed && !board_set_env(root, vars)) {
        return fail("the environment does not fit the environment area");
    }
    if (!changed) {
        for (const std::string& v : vars) {
            printf("%s\n", v.c_str());
        }
    }
    return 0;
}

int cmd_eeprom(const std::string& root, int argc, char** argv) {
    unsigned long offset = 0;
    if (argc < 1 || !parse_number(argv[0], SIM_EEPROM_SIZE - 1, &offset)) {
        return fail("bad EEPROM offset (0 to 0x1fff)");
    }
    unsigned long count = 1;
    std::vector<uint8_t> bytes;
    if (argc == 3 && strcmp(argv[1], "--count") == 0) {
        if (!parse_number(argv[2], SIM_EEPROM_SIZE, &count) || count == 0) {
            return fail(std::string("bad count: ") + argv[2]);
        }
    } else {
        for (int i = 1; i < argc; i++) {
            unsigned long v = 0;
            if (!parse_number(argv[i], 255, &v)) {
                return fail(std::string("bad byte: ") + argv[i]);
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

// The 12 serial-number bytes at EEPROM 0x09C: TEXT (1 to 12 characters, the
// rest zero) or --blank (all zero: the key store then uses its built-in
// keys and creates no key files). Without arguments prints them.
int cmd_serial(const std::string& root, int argc, char** argv) {
    constexpr uint16_t kSerialOffset = 0x09C;
    constexpr size_t kSerialSize = 12;
    if (argc == 0) {
        std::vector<uint8_t> serial = board_eeprom_read(root, kSerialOffset, kSerialSize);
        bool blank = true;
        std::string text;
        for (uint8_t c : serial) {
            char b[8];
            snprintf(b, sizeof b, c >= 0x20 && c < 0x7F && c != '\\' ? "%c" : "\\x%02x", c);
            text += b;
            blank = blank && c == 0;
        }
        printf("%s\n", blank ? "(blank)" : text.c_str());
        return 0;
    }
    if (argc != 1) {
        return usage();
    }
    std::vector<uint8_t> serial(kSerialSize, 0);
    if (strcmp(argv[0], "--blank") != 0) {
        size_t n = strlen(argv[0]);
        if (n == 0 || n > kSerialSize) {
            return fail("the serial number has 1 to 12 characters");
        }
        memcpy(serial.data(), argv[0], n);
    }
    return board_eeprom_write(root, kSerialOffset, serial) ? 0 : fail("cannot write the EEPROM");
}

int cmd_rtc(const std::string& root, int argc, char** argv) {
    if (argc != 1) {
        return usage();
    }
    if (strcmp(argv[0], "--host-clock") == 0) {
        return board_set_rtc_host_clock(root) ? 0 : fail("cannot remove " + root + "/sim/rtc.bin");
    }
    std::array<uint8_t, 7> regs{};
    if (!parse_rtc(argv[0], &regs)) {
        return fail(std::string("bad RTC time (YYMMDDhhmmss): ") + argv[0]);
    }
    return board_set_rtc(root, regs) ? 0 : fail("cannot write the RTC");
}

int cmd_slot(const std::string& root, int argc, char** argv) {
    if (argc != 2 || (strcmp(argv[0], "1") != 0 && strcmp(argv[0], "2") != 0)) {
        return usage();
    }
    int slot = argv[0][0] - '0';
    std::vector<uint8_t> image;
    if (strcmp(argv[1], "--remove") != 0) {
        if (!read_host_file(argv[1], &image)) {
            return fail(std::string("cannot read ") + argv[1]);
        }
        if (image.empty()) {
            return fail(std::string(argv[1]) + " is empty (use --remove to remove the slot file)");
        }
    }
    return board_set_slot(root, slot, image) ? 0 : fail("cannot change slot " + std::string(argv[0]));
}

int cmd_file(const std::string& root, int argc, char** argv, bool program) {
    if (argc != 2) {
        return usage();
    }
    std::vector<uint8_t> bytes;
    if (!read_host_file(argv[1], &bytes)) {
        return fail(std::string("cannot read ") + argv[1]);
    }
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
    if (argc == 2 && strcmp(argv[0], "--remove") == 0) {
        return board_usb_put(root, argv[1], {}) ? 0 : fail(std::string("cannot remove ") + argv[1] + " from the stick");
    }
    if (argc == 2 && strcmp(argv[0], "--ready") == 0) {
        return board_usb_ready(root, argv[1]) ? 0 : fail(std::string("bad readiness (SECONDS or never): ") + argv[1]);
    }
    if (argc != 1 && argc != 2) {
        return usage();
    }
    std::string name = argc == 2 ? argv[1] : argv[0];
    if (argc == 1 && name.rfind('/') != std::string::npos) {
        name = name.substr(name.rfind('/') + 1);
    }
    std::vector<uint8_t> bytes;
    if (!read_host_file(argv[0], &bytes) || bytes.empty()) {
        return fail(std::string("cannot read ") + argv[0] + " (or it is empty)");
    }
    return board_usb_put(root, name, bytes) ? 0 : fail("cannot put " + name + " on the stick (a name without '/')");
}

int cmd_config(const std::string& root, int argc, char** argv) {
    if (argc != 1) {
        return usage();
    }
    std::string arg = argv[0];
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0 || !board_set_config(root, arg.substr(0, eq), arg.substr(eq + 1))) {
        return fail("bad setting (KEY=VALUE on one line): " + arg);
    }
    return 0;
}

int cmd_log(const std::string& root, int argc, char** argv) {
    bool i2c = argc == 1 && strcmp(argv[0], "--i2c") == 0;
    bool cpld = argc == 1 && strcmp(argv[0], "--cpld") == 0;
    if (argc > 1 || (argc == 1 && !i2c && !cpld)) {
        return usage();
    }
    fputs((i2c ? board_i2c_log(root) : cpld ? board_cpld_log(root) : board_command_log(root)).c_str(), stdout);
    return 0;
}

int cmd_run(const std::string& root, int argc, char** argv) {
    if (argc == 2 && strcmp(argv[0], "--time-scale") == 0) {
        char* end = nullptr;
        double scale = strtod(argv[1], &end);
        if (end == argv[1] || *end != '\0' || !(scale > 0)) {
            return fail(std::string("bad time scale: ") + argv[1]);
        }
        setenv("BOOTMGR_SIM_TIME_SCALE", argv[1], 1);
    } else if (argc != 0) {
        return usage();
    }
    setenv("BOOTMGR_SIM_ROOT", root.c_str(), 1);
    // Relative paths of anything the boot manager starts stay in the board.
    if (chdir(root.c_str()) != 0) {
        return fail("cannot enter " + root);
    }
    execl(BOOTMGR_BINARY, "bootmgr", static_cast<char*>(nullptr));
    return fail(std::string("cannot run ") + BOOTMGR_BINARY + ": " + strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    std::string command = argv[1];
    if (command == "create") {
        return cmd_create(argv[2], argc - 3, argv + 3);
    }
    std::string root, error;
    if (!board_resolve_root(argv[2], false, &root, &error)) {
        return fail(error);
    }
    int n = argc - 3;
    char** rest = argv + 3;
    if (command == "env") return cmd_env(root, n, rest);
    if (command == "eeprom") return cmd_eeprom(root, n, rest);
    if (command == "rtc") return cmd_rtc(root, n, rest);
    if (command == "serial") return cmd_serial(root, n, rest);
    if (command == "slot") return cmd_slot(root, n, rest);
    if (command == "file") return cmd_file(root, n, rest, false);
    if (command == "program") return cmd_file(root, n, rest, true);
    if (command == "config") return cmd_config(root, n, rest);
    if (command == "usb") return cmd_usb(root, n, rest);
    if (command == "log") return cmd_log(root, n, rest);
    if (command == "run") return cmd_run(root, n, rest);
    return usage();
}
