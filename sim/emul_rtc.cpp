// The real-time clock on I2C bus 0: eight registers, seconds to year in BCD
// (0..6) and a control register (7). sim/rtc.bin holds registers 0..6 as
// `simboard rtc` set them; without the file the clock follows the host's
// (UTC). A write's first byte sets the register pointer; the boot manager
// never sets the clock, so further bytes are accepted and dropped. A read
// returns registers from the pointer on, wrapping after register 7.
#include "sim/emul_rtc.h"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "sim/board_facts.h"
#include "sim/sim_board.h"

namespace {

uint8_t pointer = 0;

uint8_t to_bcd(int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

void registers(uint8_t regs[SIM_RTC_REGISTERS]) {
    memset(regs, 0, SIM_RTC_REGISTERS);
    int fd = sim_open("/sim/rtc.bin", O_RDONLY);
    if (fd >= 0) {
        ssize_t got = read(fd, regs, SIM_RTC_REGISTERS);
        (void)got;
        close(fd);
        return;
    }
    time_t now = time(nullptr);
    struct tm t {};
    gmtime_r(&now, &t);
    regs[0] = to_bcd(t.tm_sec);
    regs[1] = to_bcd(t.tm_min);
    regs[2] = to_bcd(t.tm_hour);
    regs[3] = to_bcd(t.tm_wday + 1);
    regs[4] = to_bcd(t.tm_mday);
    regs[5] = to_bcd(t.tm_mon + 1);
    regs[6] = to_bcd(t.tm_year % 100);
}

}  // namespace

void sim_rtc_reset() { pointer = 0; }

ssize_t sim_rtc_write(const uint8_t* bytes, size_t length) {
    if (length >= 1) {
        pointer = static_cast<uint8_t>(bytes[0] % SIM_RTC_REGISTERS);
    }
    return static_cast<ssize_t>(length);
}

ssize_t sim_rtc_read(uint8_t* out, size_t length) {
    uint8_t regs[SIM_RTC_REGISTERS];
    registers(regs);
    for (size_t i = 0; i < length; i++) {
        out[i] = regs[pointer];
        pointer = static_cast<uint8_t>((pointer + 1) % SIM_RTC_REGISTERS);
    }
    return static_cast<ssize_t>(length);
}
