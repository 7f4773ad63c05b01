// Small pieces both host tools (imgtool, simboard) share: their command
// tables and usage text, reading a whole host file with the reason it
// failed, JSON string text, and bytes shown printable. Header-only: the tools link different libraries.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

// A whole host file appended to *bytes, or false with "cannot read PATH:
// REASON" in *error.
inline bool tool_read_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    errno = 0;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    const int read_errno = errno;
    const bool ok = ferror(f) == 0;
    fclose(f);
    if (!ok) {
        *error = "cannot read " + path + ": " + strerror(read_errno != 0 ? read_errno : EIO);
    }
    return ok;
}

// JSON text of a string: quoted, with quotes, backslashes and control
// bytes escaped, and bytes outside ASCII as \u00XX (file names are bytes).
inline std::string tool_json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Bytes as text: printable ASCII as it is, every other byte and the
// backslash as \xHH.
inline std::string tool_printable_bytes(const uint8_t* bytes, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; i++) {
        char b[8];
        const uint8_t c = bytes[i];
        snprintf(b, sizeof b, c >= 0x20 && c < 0x7F && c != '\\' ? "%c" : "\\x%02x", c);
        text += b;
    }
    return text;
}

// One command of a tool: its name, its usage after the name (one or more
// lines, each ending in a line feed) and its help text.
struct ToolCommand {
    const char* name;
    const char* usage;
    const char* help;
};

inline const ToolCommand* tool_find_command(std::span<const ToolCommand> commands, const std::string& name) {
    for (const ToolCommand& c : commands) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

inline void tool_print_usage(FILE* out, const char* tool, std::span<const ToolCommand> commands) {
    fputs("usage:\n", out);
    for (const ToolCommand& c : commands) {
        fprintf(out, "  %s %s %s", tool, c.name, c.usage);
    }
    fprintf(out, "  %s COMMAND --help | --help | --version\n", tool);
}

inline bool tool_is_help(const char* arg) { return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0; }
