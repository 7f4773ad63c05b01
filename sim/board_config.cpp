// The board's settings file, sim/board.conf: which keys it takes and what
// values (sim/README.md), and appending a setting.
#include "sim/board_parts.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "sim/board_facts.h"

namespace {

// A whole decimal number from min to max.
bool config_decimal(const std::string& text, unsigned long long min, unsigned long long max) {
    // Only digits, so the sign and leading space that strtoull would accept are refused; 20 digits
    // can still pass ULLONG_MAX, and then strtoull sets ERANGE (for example "18446744073709551616"
    // gives false).
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && v >= min && v <= max;
}

// A whole C-style number (decimal, 0x hex, 0 octal) from min to max.
bool config_number(const std::string& text, unsigned long long min, unsigned long long max) {
    // strtoull skips leading space and accepts a sign ("-1" would wrap to the largest value), so
    // both are refused before parsing.
    if (text.empty() || text[0] == '-' || text[0] == '+' || isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    // Base 0 takes "0x10" as 16 and "010" as 8; "08" parses only the "0" and stops at '8', so the
    // end check below refuses it.
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && v >= min && v <= max;
}

bool is_partition(const std::string& name) {
    for (const SimPartition& part : SIM_PARTITIONS) {
        if (name == part.name) {
            return true;
        }
    }
    return false;
}

std::string partition_names() {
    std::string names;
    for (const SimPartition& part : SIM_PARTITIONS) {
        names += (names.empty() ? "" : ", ") + std::string(part.name);
    }
    return names;
}

}  // namespace

bool board_config_check(const std::string& key, const std::string& value, std::string* error) {
    auto refuse = [&](const std::string& takes) {
        return layout_error(error, key + " takes " + takes + ", not '" + value + "'");
    };
    // board_set_config appends key=value and a line feed, so a line break in the value would
    // become a second setting in the file.
    if (value.find_first_of("\n\r") != std::string::npos) {
        return refuse("one line");
    }
    if (key == "erasesize") {
        return config_number(value, 0, 0x80000000ull) || refuse("an erase size in bytes (0 to 0x80000000)");
    }
    // A prefix test; substr(10) is the partition name after "erasesize.".
    if (key.rfind("erasesize.", 0) == 0) {
        if (!is_partition(key.substr(10))) {
            return layout_error(error, "unknown setting '" + key + "': erasesize.NAME takes a partition (" +
                                           partition_names() + ")");
        }
        return config_number(value, 0, 0x80000000ull) || refuse("an erase size in bytes (0 to 0x80000000)");
    }
    if (key.rfind("fault.", 0) == 0) {
        // The name lies between "fault." and the last dot: "fault.rfs.read" gives dot 9, part
        // "rfs", op "read"; for "fault.read" the last dot is 5, the count wraps and substr takes
        // the rest, and the dot <= 6 test refuses it.
        size_t dot = key.rfind('.');
        const std::string part = key.substr(6, dot - 6);
        const std::string op = key.substr(dot + 1);
        if (dot <= 6 || !is_partition(part) || (op != "read" && op != "erase" && op != "write")) {
            return layout_error(error, "unknown setting '" + key + "': fault.NAME.read|erase|write, NAME one of " +
                                           partition_names());
        }
        // The value is N:KIND, N a decimal count up to 0xFFFFFFFF and KIND one of the four words;
        // no colon leaves KIND empty, which is refused.
        size_t colon = value.find(':');
        const std::string kind = colon == std::string::npos ? "" : value.substr(colon + 1);
        return (colon != std::string::npos && config_decimal(value.substr(0, colon), 0, 0xFFFFFFFFull) &&
                (kind == "fail" || kind == "short" || kind == "stop" || kind == "none")) ||
               refuse("N:fail, N:short or N:stop (the Nth operation fails, transfers half, or is preceded by a "
                      "SIGSTOP of the boot manager; 0:none for no fault)");
    }
    if (key == "i2c.short_read") {
        return config_number(value, 0, 0xFFFFFFFFull) || refuse("a byte count");
    }
    if (key == "powercut.write") {
        // Without a colon substr(0, npos) is the whole value, so "7" and "7:512" both pass and the
        // K part is checked only when present.
        size_t colon = value.find(':');
        return (config_decimal(value.substr(0, colon), 0, 0xFFFFFFFFFFFFull) &&
                (colon == std::string::npos || config_decimal(value.substr(colon + 1), 0, 0xFFFFFFFFFFFFull))) ||
               refuse("N or N:K (a power cut at the Nth write, K bytes landing; 0 for none)");
    }
    if (key == "link.eth0") {
        for (const char* state : {"up", "down", "no-socket", "no-interface", "no-flags", "no-ethtool"}) {
            if (value == state) {
                return true;
            }
        }
        return refuse("up, down, no-socket, no-interface, no-flags or no-ethtool");
    }
    if (key == "tftp.port") {
        return config_decimal(value, 1, 65535) || refuse("a UDP port from 1 to 65535");
    }
    if (key == "usb.ready") {
        char* end = nullptr;
        // An empty value becomes -1 and fails the range test; the end check refuses trailing text
        // such as "2s".
        double seconds = value.empty() ? -1 : strtod(value.c_str(), &end);
        return value == "never" || (!value.empty() && *end == '\0' && seconds >= 0 && seconds <= 1e6) ||
               refuse("SECONDS (0 to 1000000, decimals allowed) or never");
    }
    return layout_error(error, "unknown setting '" + key +
                                   "' (erasesize, erasesize.NAME, fault.NAME.read|erase|write, i2c.short_read, "
                                   "powercut.write, link.eth0, tftp.port, usb.ready)");
}

bool board_set_config(const std::string& root, const std::string& key, const std::string& value) {
    // The setting is checked before the file is opened, so a refused one never reaches
    // sim/board.conf.
    if (!writable_board(root) || !board_config_check(key, value, nullptr)) {
        return false;
    }
    int fd = open_board_file(root, "/sim/board.conf", O_WRONLY | O_APPEND);
    if (fd < 0) {
        return false;
    }
    std::string line = key + "=" + value + "\n";
    // The result of write is kept so the descriptor is closed even after a short write; success
    // needs both the whole line written and a clean close.
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return close(fd) == 0 && ok;
}
