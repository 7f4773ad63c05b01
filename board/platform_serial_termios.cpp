// The serial port calls that are the same on the switch and on the simulated
// board, where /dev/ttyS0 is the console's own terminal: plain termios and
// read(2)/close(2) on the descriptor platform_serial_open gave. Built into
// both backends.
#include <termios.h>
#include <unistd.h>

#include "board/platform.h"

int platform_serial_get(int fd, struct termios* settings) { return tcgetattr(fd, settings); }

int platform_serial_set(int fd, const struct termios* settings) {
    if (tcsetattr(fd, TCSADRAIN, settings) != 0) {
        return -1;
    }
    return tcflow(fd, TCOON);
}

ssize_t platform_serial_read(int fd, void* buf, size_t length) { return read(fd, buf, length); }

int platform_serial_close(int fd) { return close(fd); }
