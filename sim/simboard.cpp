// simboard: lays out simulated boards, changes them and runs the boot
// manager on them (sim/README.md). The command table, usage and main; each
// command or family of commands is a file of its own (sim/simboard.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/board_layout.h"
#include "sim/simboard.h"
#include "tools/tool_text.h"

namespace {

#ifndef BOOTMGR_SOURCE_VERSION
#define BOOTMGR_SOURCE_VERSION "unknown"
#endif

// One command: its name, the usage after "simboard NAME ", what it does.
using CommandHelp = ToolCommand;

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

int usage() {
    print_usage(stderr);
    return 2;
}

// The command being run, for usage errors.
const CommandHelp* current_command = nullptr;

bool is_help(const char* arg) { return tool_is_help(arg); }

using CommandRun = int (*)(const std::string& root, int argc, char** argv);

struct CommandEntry {
    const char* name;
    CommandRun run;
};

constexpr CommandEntry kCommandRuns[] = {
    {"status", simboard_status},
    {"env", simboard_env},
    {"boot-image", simboard_boot_image},
    {"usb-marker", simboard_usb_marker},
    {"eeprom", simboard_eeprom},
    {"serial", simboard_serial},
    {"rtc", simboard_rtc},
    {"slot", simboard_slot},
    {"file", simboard_file},
    {"program", simboard_program},
    {"usb", simboard_usb},
    {"config", simboard_config},
    {"log", simboard_log},
    {"run", simboard_run},
};

}  // namespace

// A usage error: what was wrong, then the command's usage.
int simboard_usage_error(const std::string& message) {
    if (current_command == nullptr) {
        fprintf(stderr, "simboard: %s\n", message.c_str());
        return usage();
    }
    fprintf(stderr, "simboard %s: %s\nusage: simboard %s %s", current_command->name, message.c_str(),
            current_command->name, current_command->usage);
    return 2;
}

int simboard_unexpected(const char* arg) {
    return simboard_usage_error(arg[0] == '-' ? std::string("unknown option '") + arg + "'"
                                              : std::string("unexpected argument '") + arg + "'");
}

int simboard_fail(const std::string& message) {
    fprintf(stderr, "simboard: %s\n", message.c_str());
    return 1;
}

// A whole C-style number (decimal, 0x hex or 0 octal) no larger than max.
bool simboard_parse_number(const char* text, unsigned long max, unsigned long* value) {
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

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string first = argv[1];
    if (is_help(argv[1]) || first == "help") {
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
    for (int i = 2; i < argc; i++) {
        if (is_help(argv[i])) {
            printf("usage: simboard %s %s\n%s", current_command->name, current_command->usage,
                   current_command->help);
            return 0;
        }
    }
    if (argc < 3) {
        return simboard_usage_error("no ROOT given");
    }
    if (argv[2][0] == '-') {
        return simboard_usage_error(std::string("ROOT comes first, not '") + argv[2] + "' (a board named so: ./" +
                                    argv[2] + ")");
    }
    if (first == "create") {
        return simboard_create(argv[2], argc - 3, argv + 3);
    }
    std::string root, error;
    if (!board_resolve_root(argv[2], false, &root, &error)) {
        return simboard_fail(error);
    }
    for (const CommandEntry& c : kCommandRuns) {
        if (first == c.name) {
            return c.run(root, argc - 3, argv + 3);
        }
    }
    return usage();
}
