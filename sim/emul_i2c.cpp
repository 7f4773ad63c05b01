// I2C bus 0 of the simulated board, as i2c-dev shows it: I2C_SLAVE picks a
// 7-bit address, each write or read is one transfer. The bus hands the
// transfer to the device at that address, which answers only while the
// CPLD's channel register selects its channel; otherwise the transfer is not
// acknowledged (ENXIO). Every transfer is logged to sim/i2c.log as
// "ch=CHANNEL addr=0xADDRESS write BYTES|read COUNT" ("write nack", "read
// nack" when no device answered). "i2c.short_read=N" in sim/board.conf makes
// every read answer with N bytes at most.
#include "sim/emul_i2c.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>

#include "board/platform.h"
#include "sim/board_facts.h"
#include "sim/emul_cpld.h"
#include "sim/emul_eeprom.h"
#include "sim/emul_rtc.h"
#include "sim/sim_board.h"

namespace {

struct I2cDevice {
    uint8_t address;  // 7-bit
    uint8_t channel;  // CPLD channel it sits behind
    ssize_t (*write)(const uint8_t* bytes, size_t length);
    ssize_t (*read)(uint8_t* out, size_t length);
};

// The devices on the bus; a new device is a file of its own and a row here.
constexpr I2cDevice kDevices[] = {
    {SIM_EEPROM_ADDRESS, SIM_EEPROM_CHANNEL, sim_eeprom_write, sim_eeprom_read},
    {SIM_RTC_ADDRESS, SIM_RTC_CHANNEL, sim_rtc_write, sim_rtc_read},
};

struct I2cHandle {
    int address = -1;  // 7-bit address selected with I2C_SLAVE
};

std::map<int, I2cHandle> handles;  // by descriptor

// The device that answers at the address on the channel selected now.
const I2cDevice* answering(int address, int channel) {
    for (const I2cDevice& d : kDevices) {
        if (d.address == address && d.channel == channel) {
            return &d;
        }
    }
    return nullptr;
}

std::string hex_bytes(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, " %02x", p[i]);
        s += b;
    }
    return s;
}

void log_transfer(int channel, int address, const char* what, const std::string& detail) {
    char head[64];
    snprintf(head, sizeof head, "ch=%d addr=0x%02x %s", channel, address, what);
    sim_log_line("/sim/i2c.log", head + detail);
}

// The address selected on a descriptor, or -1 with errno EBADF.
bool selected(int fd, int* address) {
    auto it = handles.find(fd);
    if (it == handles.end()) {
        errno = EBADF;
        return false;
    }
    *address = it->second.address;
    return true;
}

}  // namespace

void sim_i2c_reset() { handles.clear(); }
void sim_i2c_forget(int fd) { handles.erase(fd); }

int platform_i2c_open(const char* path) {
    int fd = path != nullptr ? sim_open(path, O_RDWR) : -1;
    if (fd >= 0) {
        handles[fd] = I2cHandle{};
    }
    return fd;
}

int platform_i2c_set_slave(int fd, int address7) {
    auto it = handles.find(fd);
    if (it == handles.end()) {
        errno = fd < 0 ? EBADF : ENOTTY;
        return -1;
    }
    if (address7 < 0 || address7 > 0x7F) {
        errno = EINVAL;
        return -1;
    }
    it->second.address = address7;
    return 0;
}

ssize_t platform_i2c_write(int fd, const void* buf, size_t length) {
    int address = -1;
    if (!selected(fd, &address)) {
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(buf);
    int channel = sim_cpld_i2c_channel();
    const I2cDevice* dev = answering(address, channel);
    log_transfer(channel, address, dev != nullptr ? "write" : "write nack", hex_bytes(bytes, length));
    if (dev == nullptr) {
        errno = ENXIO;
        return -1;
    }
    return dev->write(bytes, length);
}

ssize_t platform_i2c_read(int fd, void* buf, size_t length) {
    int address = -1;
    if (!selected(fd, &address)) {
        return -1;
    }
    char count[32];
    snprintf(count, sizeof count, " %zu", length);
    int channel = sim_cpld_i2c_channel();
    const I2cDevice* dev = answering(address, channel);
    if (dev == nullptr) {
        log_transfer(channel, address, "read nack", count);
        errno = ENXIO;
        return -1;
    }
    if (const std::string* s = sim_config("i2c.short_read")) {
        size_t limit = strtoul(s->c_str(), nullptr, 0);
        if (limit < length) {
            length = limit;
        }
    }
    log_transfer(channel, address, "read", count);
    return dev->read(static_cast<uint8_t*>(buf), length);
}

int platform_i2c_close(int fd) {
    handles.erase(fd);
    return close(fd);
}
