// simboard's commands that lay out a board and change its files and
// settings: create, env, slot, file, program, usb, config.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/board_layout.h"
#include "sim/simboard.h"
#include "tools/tool_text.h"

namespace {

// Serves both the file and program commands, which differ only in the program flag. argv[0] is the
// switch path and argv[1] the host file. With program set, the host bytes are handed to
// board_set_program as a string; otherwise board_write_file writes them as raw bytes. A wrong
// argument count exits with 2, and a failed read or write exits with 1.
int cmd_file(const std::string& root, int argc, char** argv, bool program) {
    if (argc != 2) {
        // With no arguments the switch path is missing, with one the FILE is missing, and with
        // three or more the third argument is reported as unexpected.
        return argc < 2 ? simboard_usage_error(argc == 0 ? "no SWITCHPATH given" : "no FILE given")
                        : simboard_unexpected(argv[2]);
    }
    // A host file name that starts with '-' is taken for an option and refused, not read as a
    // file.
    if (argv[1][0] == '-') {
        return simboard_unexpected(argv[1]);
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!tool_read_file(argv[1], &bytes, &error)) {
        return simboard_fail(error);
    }
    bool ok = program ? board_set_program(root, argv[0], std::string(bytes.begin(), bytes.end()))
                      : board_write_file(root, argv[0], bytes);
    if (!ok) {
        // The message names the conditions the write is expected to meet. This code checks none of
        // them itself: the refusal comes from board_set_program or board_write_file.
        return simboard_fail(
            std::string("cannot write ") + argv[0] +
            " (an absolute switch path without '..' that stays inside the board; a partition keeps its size)");
    }
    return 0;
}

}  // namespace

// Options are applied left to right, so a later one wins. For example, --blank-serial then
// --serial AB gives "AB", and --rtc clears rtc_from_host, which a later --host-clock sets again.
// The root is resolved and the board laid out only after every option has parsed, so a bad option
// creates nothing.
int simboard_create(const std::string& given, int argc, char** argv) {
    BoardOptions options;
    for (int i = 0; i < argc; i++) {
        std::string opt = argv[i];
        // This is the next argument, or null at the end. Only the options that take a value
        // consume it, through the i++ below.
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
        // The two flags without a value were handled above with continue. Anything else outside
        // this list is unknown.
        if (opt != "--erase-size" && opt != "--serial" && opt != "--boot-image" && opt != "--usb-marker" &&
            opt != "--rtc") {
            return simboard_unexpected(argv[i]);
        }
        if (arg == nullptr) {
            return simboard_usage_error(opt + " needs a value");
        }
        i++;
        if (opt == "--erase-size") {
            // Zero is refused as well as anything above 0x80000000. Since the cap fits in 32 bits,
            // the cast below loses nothing.
            if (!simboard_parse_number(arg, 0x80000000ul, &v) || v == 0) {
                return simboard_fail(std::string("--erase-size takes a size in bytes from 1 to 0x80000000, not '") +
                                     arg + "'");
            }
            options.erase_size = static_cast<uint32_t>(v);
        } else if (opt == "--serial") {
            size_t n = strlen(arg);
            // The text is not NUL-terminated in the array. Instead, fill(0) first zeroes the bytes
            // past it, so "AB" gives 'A', 'B' and then zeros.
            if (n == 0 || n > options.serial.size()) {
                return simboard_fail("the serial number has 1 to 12 characters");
            }
            options.serial.fill(0);
            memcpy(options.serial.data(), arg, n);
        } else if (opt == "--boot-image") {
            if (!simboard_parse_number(arg, 255, &v)) {
                return simboard_fail(std::string("--boot-image takes a byte (0 to 255), not '") + arg + "'");
            }
            options.boot_image = static_cast<uint8_t>(v);
        } else if (opt == "--usb-marker") {
            if (!simboard_parse_number(arg, 255, &v)) {
                return simboard_fail(std::string("--usb-marker takes a byte (0 to 255; 0xd5 enables USB boot), not '") +
                                     arg + "'");
            }
            options.usb_marker = static_cast<uint8_t>(v);
        } else if (opt == "--rtc") {
            if (!simboard_parse_rtc(arg, &options.rtc)) {
                return simboard_fail(std::string("bad RTC time (YYMMDDhhmmss): ") + arg);
            }
            options.rtc_from_host = false;
        }
    }
    std::string root, error;
    // The root is resolved with create's flag set to true. The error reported comes from whichever
    // of the two steps failed first.
    if (!board_resolve_root(given, true, &root, &error) || !board_create(root, options, &error)) {
        return simboard_fail(error);
    }
    printf("board laid out at %s\n", root.c_str());
    return 0;
}

// With no arguments this prints the entries one per line. Arguments act in order on a working
// copy: --clear empties it, NAME=VALUE replaces any entry of that name, and a bare NAME removes
// it. The copy is written once at the end, and only if something changed; nothing is printed then.
int simboard_env(const std::string& root, int argc, char** argv) {
    std::vector<std::string> vars = board_get_env(root);
    bool changed = false;
    for (int i = 0; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--clear") {
            vars.clear();
            changed = true;
            continue;
        }
        if (arg[0] == '-') {
            return simboard_unexpected(argv[i]);
        }
        std::string error;
        if (!board_env_entry_check(arg, &error)) {
            return simboard_fail(error);
        }
        // Without '=' the name is the whole argument. For example, with {"A=1","B=2"}, "A" leaves
        // {"B=2"} and "A=3" gives {"B=2","A=3"}, so a replaced entry moves to the end.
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
    // Any failure of board_set_env is reported as the entries not fitting the area.
    if (changed && !board_set_env(root, vars)) {
        return simboard_fail("the environment does not fit the environment area (" +
                             std::to_string(SIM_ENV_AREA_SIZE - 5) + " bytes of NAME=VALUE entries)");
    }
    if (!changed) {
        for (const std::string& v : vars) {
            printf("%s\n", v.c_str());
        }
    }
    return 0;
}

// The slot must be exactly "1" or "2" (strcmp, so "01" is refused). The second argument is a host
// file or --remove. --remove hands an empty image to board_set_slot.
int simboard_slot(const std::string& root, int argc, char** argv) {
    if (argc < 1) {
        return simboard_usage_error("no slot given");
    }
    if (strcmp(argv[0], "1") != 0 && strcmp(argv[0], "2") != 0) {
        return simboard_usage_error(std::string("the slot is 1 or 2, not '") + argv[0] + "'");
    }
    if (argc != 2) {
        return argc == 1 ? simboard_usage_error("no FILE or --remove given") : simboard_unexpected(argv[2]);
    }
    // The slot is already known to be "1" or "2", so this yields 1 or 2.
    int slot = argv[0][0] - '0';
    std::vector<uint8_t> image;
    if (strcmp(argv[1], "--remove") != 0) {
        if (argv[1][0] == '-') {
            return simboard_unexpected(argv[1]);
        }
        std::string error;
        if (!tool_read_file(argv[1], &image, &error)) {
            return simboard_fail(error);
        }
        // An empty image is what --remove passes on, so an empty file would remove the slot. It is
        // refused instead.
        if (image.empty()) {
            return simboard_fail(std::string(argv[1]) + " is empty (use --remove to remove the slot file)");
        }
    }
    return board_set_slot(root, slot, image) ? 0 : simboard_fail("cannot change slot " + std::string(argv[0]));
}

// The file and program commands share cmd_file and differ only in its last argument.
int simboard_file(const std::string& root, int argc, char** argv) { return cmd_file(root, argc, argv, false); }
int simboard_program(const std::string& root, int argc, char** argv) { return cmd_file(root, argc, argv, true); }

// The USB stick: a host file onto it (under its own base name or NAME), a
// file off it, or when the stick becomes ready.
int simboard_usb(const std::string& root, int argc, char** argv) {
    // Removal passes empty bytes to board_usb_put, the same call that puts files on the stick.
    // That is why empty host files are refused further down.
    if (argc >= 1 && strcmp(argv[0], "--remove") == 0) {
        if (argc != 2) {
            return argc == 1 ? simboard_usage_error("--remove needs a NAME") : simboard_unexpected(argv[2]);
        }
        return board_usb_put(root, argv[1], {})
                   ? 0
                   : simboard_fail(std::string("cannot remove ") + argv[1] + " from the stick");
    }
    // The value is passed unparsed to board_usb_put's neighbour board_usb_ready, and a refusal
    // from it is reported with the accepted range.
    if (argc >= 1 && strcmp(argv[0], "--ready") == 0) {
        if (argc != 2) {
            return argc == 1 ? simboard_usage_error("--ready needs SECONDS or never") : simboard_unexpected(argv[2]);
        }
        return board_usb_ready(root, argv[1])
                   ? 0
                   : simboard_fail(std::string("--ready takes SECONDS (0 to 1000000) or never, not '") + argv[1] + "'");
    }
    // From here on the form is FILE [NAME]: argv[0] is always the host file and is always what
    // gets read.
    if (argc != 1 && argc != 2) {
        return argc == 0 ? simboard_usage_error("no FILE given") : simboard_unexpected(argv[2]);
    }
    for (int i = 0; i < argc; i++) {
        if (argv[i][0] == '-') {
            return simboard_unexpected(argv[i]);
        }
    }
    // Only a name taken from FILE is cut to its base name, so "dir/boot.img" becomes "boot.img". A
    // NAME given explicitly is passed as it stands.
    std::string name = argc == 2 ? argv[1] : argv[0];
    if (argc == 1 && name.rfind('/') != std::string::npos) {
        name = name.substr(name.rfind('/') + 1);
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!tool_read_file(argv[0], &bytes, &error)) {
        return simboard_fail(error);
    }
    if (bytes.empty()) {
        return simboard_fail(std::string(argv[0]) + " is empty (the stick keeps no empty files)");
    }
    return board_usb_put(root, name, bytes)
               ? 0
               : simboard_fail("cannot put " + name + " on the stick (a name without '/')");
}

// Takes exactly one KEY=VALUE, split at the first '='. "a=b=c" gives key "a" and value "b=c", and
// the value may be empty. The pair is checked by board_config_check before board_set_config writes
// it.
int simboard_config(const std::string& root, int argc, char** argv) {
    if (argc != 1) {
        return argc == 0 ? simboard_usage_error("no KEY=VALUE given") : simboard_unexpected(argv[1]);
    }
    std::string arg = argv[0];
    size_t eq = arg.find('=');
    // An empty argument reads '\0' here, then fails below because it has no '='.
    if (arg[0] == '-') {
        return simboard_unexpected(argv[0]);
    }
    if (eq == std::string::npos || eq == 0) {
        return simboard_fail("a setting is KEY=VALUE, not '" + arg + "'");
    }
    std::string error;
    if (!board_config_check(arg.substr(0, eq), arg.substr(eq + 1), &error)) {
        return simboard_fail(error);
    }
    if (!board_set_config(root, arg.substr(0, eq), arg.substr(eq + 1))) {
        return simboard_fail("cannot write " + root + "/sim/board.conf");
    }
    return 0;
}

