// Fuzzes the address entry of the management port settings (inet_aton's
// forms, the host check) and the tftp command formed from a typed file name:
// whatever the line, the name reaches the shell as one quoted word and the
// command is never cut short.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "rescue/mgmt_network.h"
#include "rescue/rescue_actions.h"

namespace {

// A console line: at most 127 bytes, no NUL inside.
std::string console_line(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size < 127 ? size : 127);
    return line.substr(0, line.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line = console_line(data, size);

    uint32_t address = 0;
    if (net_parse_address(line.c_str(), &address)) {
        // The dotted form shown back parses to the same address.
        struct in_addr a;
        a.s_addr = address;
        uint32_t again = 0;
        if (!net_parse_address(inet_ntoa(a), &again) || again != address) {
            __builtin_trap();
        }
        const unsigned first = ntohl(address) >> 24;
        if (ip_is_host_address(address) != (first >= 1 && first <= 239 ? 1 : 0)) {
            __builtin_trap();
        }
    }

    std::string quoted = "'";
    for (char c : line) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    char command[1024];
    if (!tftp_format_command(line.c_str(), "255.255.255.255", command, sizeof command)) {
        __builtin_trap();
    }
    if (std::string(command) != "tftp -g -r " + quoted + " -l /tmp/image 255.255.255.255\n") {
        __builtin_trap();
    }
    return 0;
}
