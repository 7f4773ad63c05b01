#include "sim/board_root.h"

#include <cstring>
#include <sys/stat.h>

bool board_root_chars_safe(const std::string& root) {
    for (char c : root) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  strchr("/._-+,@", c) != nullptr;
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool board_looks_like_board(const std::string& root) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') {
        r.pop_back();
    }
    struct stat conf {}, mem {};
    return stat((r + "/sim/board.conf").c_str(), &conf) == 0 && S_ISREG(conf.st_mode) &&
           stat((r + "/dev/mem").c_str(), &mem) == 0 && S_ISREG(mem.st_mode);
}
