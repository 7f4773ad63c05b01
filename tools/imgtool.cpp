// imgtool: makes, lists and verifies switch images. See README.md ("Image tool").
// The command table and main; each command is a file of its own
// (tools/imgtool.h).
#include <cstdio>
#include <string>

#include "tools/imgtool.h"
#include "tools/tool_text.h"

namespace {

#ifndef BOOTMGR_SOURCE_VERSION
// The build can pass the source version. Otherwise "--version" prints "unknown".
#define BOOTMGR_SOURCE_VERSION "unknown"
#endif

// One command: its name, the usage lines after its name, and what it does.
using CommandHelp = ToolCommand;

// Help texts only: "help", per-command help and usage errors read this table. Every name in
// kCommandRuns must appear here, because its entry is looked up and dereferenced without a null
// check.
constexpr CommandHelp kCommands[] = {
    {"create",
     "[--cut N] [--pad BLOCK] OUT COMPONENT...\n"
     "    COMPONENT: type=NAME|NUMBER[,hdr=1|2|3][,id=A.B.C.D][,hdrlen=N][,v2bit][,len=N]\n"
     "               [,record=TAG:HEXBYTES]...[,rawrecord=HEXBYTES]...[,sign=PRIVATE.pem|pkcs11:URI]...\n"
     "               [,payload=FILE]   (payload= takes the rest)\n"
     "    types: application uboot kernel rfs dft diags varc\n",
     "Writes an image: the components in the order given, each with its CRC.\n"
     "sign= adds a signature record (RSASSA-PKCS1-v1_5, SHA-256) made with a PEM\n"
     "private key or a key in a PKCS#11 token. --cut N drops the last N bytes,\n"
     "--pad BLOCK fills up with 0x1A to a multiple of BLOCK bytes (as XMODEM\n"
     "stores the last block).\n"},
    {"list", "[--json] IMAGE\n",
     "Lists the components of IMAGE: offset, type, header version and length,\n"
     "payload and total length, version id, stored CRC and its verdict (with the\n"
     "computed CRC when they differ), the header records and signatures.\n"
     "Exit 1 on a malformed image or a bad CRC. --json: one JSON object\n"
     "(tools/README.md).\n"},
    {"verify", "[--json] IMAGE --key PUBLIC.pem [--key PUBLIC.pem]...\n",
     "Checks the signature of every signed component with the boot manager's own\n"
     "crypto toolkit against each key in turn. Exit 0 only when a component is\n"
     "signed and every signed component verifies with one of the keys. --json:\n"
     "one JSON object (tools/README.md).\n"},
    {"keyfile", "KEYFILE --serial TEXT|--serial-hex HEX [--create PUBLIC.pem]\n",
     "Shows what a key file of a switch's /user decrypts to under a serial number\n"
     "(12 characters, or 24 hex digits), and whether the boot manager can use it;\n"
     "with --create, makes such a file from a public key.\n"},
    {"sample-os",
     "OUT [--diags] [--banner TEXT] [--print NAME]... [--env NAME=VALUE]...\n"
     "                    [--install-script FILE]\n",
     "Writes the Application OS stand-in: a gzip tar archive to use as the\n"
     "payload of an application (or, with --diags, diags) component.\n"},
    {"sample-gdb", "OUT\n",
     "Writes the gzip payload of the simulated board's debugger stand-in.\n"},
};

const CommandHelp* find_command(const std::string& name) { return tool_find_command(kCommands, name); }

void print_usage(FILE* out) { tool_print_usage(out, "imgtool", kCommands); }

// Exit status 2 marks a usage error, as main's help text states.
int usage() {
    print_usage(stderr);
    return 2;
}

int command_help(const CommandHelp& c) {
    printf("usage: imgtool %s %s\n%s", c.name, c.usage, c.help);
    return 0;
}

bool is_help(const char* arg) { return tool_is_help(arg); }

using CommandRun = int (*)(int argc, char** argv);

struct CommandEntry {
    const char* name;
    CommandRun run;
};

// Dispatch table from a command name to its function, looked up by exact name in main.
constexpr CommandEntry kCommandRuns[] = {
    {"create", imgtool_create},   {"list", imgtool_list},           {"verify", imgtool_verify},
    {"keyfile", imgtool_keyfile}, {"sample-os", imgtool_sample_os}, {"sample-gdb", imgtool_sample_gdb},
};

}  // namespace

// Dereferences the table lookup directly, so `command` must be a name in kCommands.
int imgtool_usage_error(const char* command, const std::string& message) {
    fprintf(stderr, "imgtool %s: %s\nusage: imgtool %s %s", command, message.c_str(), command,
            find_command(command)->usage);
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string first = argv[1];
    // "imgtool help CMD" or a help word followed by a known command shows that command's help. Any
    // other help form, including one naming an unknown command, shows the general usage with exit
    // 0.
    if (is_help(argv[1]) || first == "help") {
        if (argc >= 3 && find_command(argv[2]) != nullptr) {
            return command_help(*find_command(argv[2]));
        }
        printf("imgtool: makes, lists and verifies images of the Q9D switch.\n");
        print_usage(stdout);
        printf("Exit status: 0 done, 1 refused or failed (with a message), 2 usage.\n");
        return 0;
    }
    if (first == "--version") {
        printf("imgtool (bootmgr) %s\n", BOOTMGR_SOURCE_VERSION);
        return 0;
    }
    for (const CommandEntry& c : kCommandRuns) {
        if (first != c.name) {
            continue;
        }
        // Help is checked anywhere among the command's arguments before it runs, so "imgtool
        // create out.img --help" prints help and writes nothing.
        for (int i = 2; i < argc; i++) {
            if (is_help(argv[i])) {
                return command_help(*find_command(c.name));
            }
        }
        // The command sees only the words after its name, so argv[0] inside a command is its first
        // argument.
        return c.run(argc - 2, argv + 2);
    }
    // An unknown command is a usage error: message, usage on stderr, exit 2.
    fprintf(stderr, "imgtool: unknown command '%s'\n", argv[1]);
    return usage();
}
