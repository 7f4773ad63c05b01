#include "sim/sim_powercut.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

struct Powercut {
    std::string root;
    unsigned long long nth = 0;   // the write that is cut; 0 = none
    bool land_given = false;      // false: half of the write lands
    unsigned long long land = 0;  // bytes of the cut write that land
    unsigned long long writes = 0;
};

Powercut powercut;

// "N" or "N:K", whole decimal numbers.
bool parse_setting(const char* text, unsigned long long* nth, bool* land_given, unsigned long long* land) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 10);
    if (errno != 0 || end == text || (*end != '\0' && *end != ':')) {
        return false;
    }
    *nth = n;
    *land_given = false;
    if (*end == ':') {
        const char* k_text = end + 1;
        errno = 0;
        unsigned long long k = strtoull(k_text, &end, 10);
        if (errno != 0 || end == k_text || *end != '\0') {
            return false;
        }
        *land_given = true;
        *land = k;
    }
    return true;
}

void write_all(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void sim_powercut_init(const std::string& root) {
    powercut = Powercut{};
    powercut.root = root;
    FILE* f = fopen((root + "/sim/board.conf").c_str(), "r");
    if (f == nullptr) {
        return;
    }
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        // A later line overrides an earlier one, as for every setting.
        constexpr char kKey[] = "powercut.write=";
        if (strncmp(line, kKey, sizeof kKey - 1) == 0) {
            Powercut parsed = powercut;
            if (parse_setting(line + sizeof kKey - 1, &parsed.nth, &parsed.land_given, &parsed.land)) {
                powercut = parsed;
            }
        }
    }
    fclose(f);
}

SimWriteFate sim_powercut_count(size_t length) {
    SimWriteFate fate;
    powercut.writes++;
    if (powercut.nth == 0 || powercut.writes != powercut.nth) {
        fate.land = length;
        return fate;
    }
    fate.cut = true;
    fate.land = powercut.land_given ? static_cast<size_t>(powercut.land < length ? powercut.land : length)
                                    : length / 2;
    return fate;
}

void sim_powercut_now(const std::string& what) {
    std::string line = "power cut at write " + std::to_string(powercut.writes) + ": " + what + "\n";
    int log = open((powercut.root + "/sim/powercut.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0) {
        write_all(log, line);
        close(log);
    }
    write_all(2, "simulated board: " + line);
    _exit(SIM_POWERCUT_EXIT_STATUS);
}
