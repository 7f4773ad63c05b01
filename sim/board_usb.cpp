// The board's USB stick: its files under /mnt/usb and when its readiness
// marker appears (usb.ready in sim/board.conf).
#include "sim/board_parts.h"

#include <cstdlib>

bool board_usb_put(const std::string& root, const std::string& name, const std::vector<uint8_t>& bytes) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return false;
    }
    const std::string path = "/mnt/usb/" + name;
    if (bytes.empty()) {
        return writable_board(root) && remove_board_file(root, path);
    }
    return board_write_file(root, path, bytes);
}

bool board_usb_ready(const std::string& root, const std::string& when) {
    if (when != "never") {
        char* end = nullptr;
        double seconds = strtod(when.c_str(), &end);
        if (when.empty() || *end != '\0' || !(seconds >= 0) || seconds > 1e6) {
            return false;
        }
    }
    return board_set_config(root, "usb.ready", when);
}
