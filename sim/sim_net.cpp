// The simulated board's management port, serial port and working
// directory. The management link answers from `link.eth0` in
// sim/board.conf (simboard config ROOT link.eth0=down): "up" (the default),
// "down" (interface up, no carrier), or a query step that fails:
// "no-socket", "no-interface", "no-flags", "no-ethtool". /dev/ttyS0 is the
// console itself: the pseudo-terminal (or serial line) that is the boot
// manager's standard input, so the XMODEM speed and mode changes land on a
// real terminal.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <net/if.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "board/platform.h"
#include "sim/board_root.h"
#include "sim/sim_board.h"

int platform_chdir(const char* path) {
    std::string host;
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return board_resolve_path(sim_board.root, path, BoardPathUse::read, &host) ? chdir(host.c_str()) : -1;
}

int platform_link_query(const char* interface, int16_t* flags, uint32_t* link) {
    const std::string* state = sim_config(std::string("link.") + (interface != nullptr ? interface : ""));
    const std::string value = state != nullptr ? *state : "up";
    if (value == "no-socket") {
        return LINK_QUERY_SOCKET;
    }
    if (value == "no-interface" || interface == nullptr) {
        return LINK_QUERY_INDEX;
    }
    if (value == "no-flags") {
        return LINK_QUERY_FLAGS;
    }
    if (value == "no-ethtool") {
        return LINK_QUERY_ETHTOOL;
    }
    const bool up = value == "up";
    *flags = static_cast<int16_t>(up ? (IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST) : IFF_UP);
    *link = up ? 1 : 0;
    return LINK_QUERY_OK;
}

int platform_serial_open(const char* path) {
    if (path == nullptr || std::string(path) != "/dev/ttyS0") {
        errno = ENOENT;
        return -1;
    }
    char name[PATH_MAX];
    int rc = ttyname_r(STDIN_FILENO, name, sizeof name);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// On a pseudo-terminal, TCOFLUSH would discard what the other side has not
// read yet: console text a serial port would have sent by now.
int platform_serial_settle(int fd) {
    if (tcdrain(fd) != 0) {
        return -1;
    }
    return tcflush(fd, TCIFLUSH);
}
