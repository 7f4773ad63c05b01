// The switch's management port link state, serial port and working
// directory.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "board/platform.h"

int platform_chdir(const char* path) { return chdir(path); }

// Each step needs the one before: the name must resolve to an index before the flags and the
// ethtool link state are read. *flags and *link are written only when all three ioctls succeed.
// The first step that fails sets the result, and the socket, used only as an ioctl handle, is
// closed on every path after it opens.
int platform_link_query(const char* interface, int16_t* flags, uint32_t* link) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return LINK_QUERY_SOCKET;
    }
    // The interface request: the name (16 bytes, zero-padded), then the
    // request's data.
    struct ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, interface, IFNAMSIZ - 1);
    int result = LINK_QUERY_OK;
    if (ioctl(fd, SIOCGIFINDEX, &request) < 0) {
        result = LINK_QUERY_INDEX;
    } else if (ioctl(fd, SIOCGIFFLAGS, &request) < 0) {
        result = LINK_QUERY_FLAGS;
    } else {
        // The flags are saved first because ifr_flags and ifr_data share the request's union, so
        // pointing ifr_data at the ethtool value overwrites them.
        const int16_t interface_flags = request.ifr_flags;
        struct ethtool_value value;
        memset(&value, 0, sizeof value);
        value.cmd = ETHTOOL_GLINK;
        request.ifr_data = reinterpret_cast<char*>(&value);
        if (ioctl(fd, SIOCETHTOOL, &request) < 0) {
            result = LINK_QUERY_ETHTOOL;
        } else {
            *flags = interface_flags;
            *link = value.data;
        }
    }
    close(fd);
    return result;
}

int platform_serial_open(const char* path) { return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

int platform_serial_settle(int fd) {
    // Queued output is sent out first; only then are both directions flushed.
    if (tcdrain(fd) != 0) {
        return -1;
    }
    return tcflush(fd, TCIOFLUSH);
}
