/*
 * Decides which write-kind operation on the simulated board is cut. sim_powercut_reset reads the
 * powercut.write setting ("N" or "N:K") into one file-wide record and counts from zero again.
 * sim_powercut_count numbers each operation and marks the Nth as cut, with how many of its bytes
 * land. sim_powercut_now logs the cut, records the count and ends the process. The count is also
 * written at a normal exit, through an atexit handler that the first reset registers.
 */
#include "sim/sim_powercut.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "sim/sim_board.h"

namespace {

struct Powercut {
    unsigned long long nth = 0;   // the write that is cut; 0 = none
    bool land_given = false;      // false: half of the write lands
    unsigned long long land = 0;  // bytes of the cut write that land
    unsigned long long writes = 0;
};

Powercut powercut;

// "N" or "N:K", whole decimal numbers.
bool parse_setting(const char* text, Powercut* parsed) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 10);
    // Text after the number other than ':' is refused, so "5x" fails; "5:" fails below because no
    // digits follow the colon.
    if (errno != 0 || end == text || (*end != '\0' && *end != ':')) {
        return false;
    }
    parsed->nth = n;
    parsed->land_given = false;
    if (*end == ':') {
        const char* k_text = end + 1;
        errno = 0;
        unsigned long long k = strtoull(k_text, &end, 10);
        if (errno != 0 || end == k_text || *end != '\0') {
            return false;
        }
        parsed->land_given = true;
        parsed->land = k;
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

void sim_powercut_record_count() {
    if (sim_board.root.empty()) {
        return;
    }
    int fd = sim_open("/sim/writes.count", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return;  // the board may be gone (a unit test's temporary board)
    }
    write_all(fd, std::to_string(powercut.writes) + "\n");
    close(fd);
}

void sim_powercut_reset() {
    // A function-local static, so the exit handler is registered on the first reset only, however
    // often platform_init runs it.
    static const bool exit_hook = atexit(sim_powercut_record_count) == 0;
    (void)exit_hook;
    // Starting from an empty record means a missing or unparsable setting leaves nth 0, and then
    // no write is ever cut.
    powercut = Powercut{};
    if (const std::string* setting = sim_config("powercut.write")) {
        Powercut parsed;
        if (parse_setting(setting->c_str(), &parsed)) {
            powercut = parsed;
        }
    }
}

SimWriteFate sim_powercut_count(size_t length) {
    SimWriteFate fate;
    powercut.writes++;
    // Every operation is counted, cut or not, so writes.count tells a sweep how many N values a
    // run offers.
    if (powercut.nth == 0 || powercut.writes != powercut.nth) {
        fate.land = length;
        return fate;
    }
    fate.cut = true;
    // K above the write's length is clamped: with powercut.write=3:100, a third write of 40 bytes
    // lands all 40; with powercut.write=3, it lands 20.
    fate.land = powercut.land_given ? static_cast<size_t>(powercut.land < length ? powercut.land : length)
                                    : length / 2;
    return fate;
}

void sim_powercut_now(const std::string& what) {
    std::string line = "power cut at write " + std::to_string(powercut.writes) + ": " + what;
    sim_log_line("/sim/powercut.log", line);
    write_all(2, "simulated board: " + line + "\n");
    sim_powercut_record_count();
    _exit(SIM_POWERCUT_EXIT_STATUS);
}
