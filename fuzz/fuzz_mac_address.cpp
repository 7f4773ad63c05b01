// Fuzzes the MAC address entry: whatever the line, what goes to the ifconfig
// command is six fields of hex digits joined by colons, nothing else.
#include <cstdint>
#include <cstring>
#include <string>

#include "rescue/mgmt_network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A console line of the MAC entry: at most 17 bytes, no NUL inside.
    std::string line(reinterpret_cast<const char*>(data), size < 17 ? size : 17);
    line = line.substr(0, line.find('\0'));
    unsigned int fields[6];
    if (!mac_parse(line.c_str(), fields)) {
        return 0;
    }
    char out[64];
    if (!mac_format(fields, out, sizeof out)) {
        __builtin_trap();
    }
    int colons = 0;
    for (const char* p = out; *p != '\0'; p++) {
        if (*p == ':') {
            colons++;
        } else if (strchr("0123456789abcdef", *p) == nullptr) {
            __builtin_trap();
        }
    }
    if (colons != 5) {
        __builtin_trap();
    }
    return 0;
}
