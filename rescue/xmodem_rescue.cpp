// XMODEM rescue: the console line switched to 115200 bit/s raw, the image
// received to /tmp/image by rx, the line switched back, the image installed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <termios.h>

#include "board/handles.h"
#include "board/platform.h"
#include "image/image_format.h"
#include "image/image_walk.h"
#include "install/install_files.h"
#include "install/installer.h"
#include "rescue/rescue_actions.h"

namespace {

constexpr unsigned long kSecond = 1000000;

// The serial settings taken when switching to download speed, put back
// afterwards.
struct SerialSaved {
    struct termios settings;
    bool valid = false;
} serial_saved;

// Polls the line once a second until the byte wanted comes, with a reminder
// on every eleventh poll. Gives up when the line has gone (end of input or
// an error other than "nothing yet"): nobody is left to press Enter.
void serial_wait_for(int fd, uint8_t wanted, const char* reminder) {
    unsigned misses = 0;
    for (;;) {
        uint8_t byte = 0;
        ssize_t n = platform_serial_read(fd, &byte, 1);
        if (n == 1 && byte == wanted) {
            return;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return;
        }
        platform_sleep_us(kSecond);
        if (++misses % 11 == 0) {
            printf("%s", reminder);
            fflush(stdout);
        }
    }
}

// A download worth installing: a file that is not empty and in which no
// component of this switch's types runs past the end (what a cancelled
// transfer leaves: XMODEM delivers whole blocks, never the rest of the
// image). Bytes after the last component, such as XMODEM's 0x1A padding,
// are no component. Anything else is the installer's to judge.
bool download_is_whole(const char* path) {
    UniqueFile file(platform_fopen(path, "rb"));
    if (!file) {
        return false;
    }
    ImageWalk walk = image_walk_begin(image_reader_file(file.get()));
    if (walk.reader.size == 0) {
        return false;
    }
    ImageComponent component;
    ImageWalkStatus status;
    while ((status = image_walk_next(&walk, &component)) == IMAGE_WALK_COMPONENT) {
    }
    if (status == IMAGE_WALK_READ_FAILED) {
        return false;
    }
    return status != IMAGE_WALK_TRUNCATED || image_type_name(component.type) == nullptr;
}

}  // namespace

int serial_switch_to_download_speed() {
    int fd = platform_serial_open("/dev/ttyS0");
    if (fd < 0) {
        perror("Can't open serial port!");
        return -1;
    }
    puts("       Change the baud rate to 115200 bps and hit the <ENTER> key");
    puts("       before initiating the download.");
    fflush(stdout);
    platform_serial_settle(fd);
    serial_saved.valid = platform_serial_get(fd, &serial_saved.settings) == 0;
    if (!serial_saved.valid) {
        // No terminal settings to change or to put back.
        platform_serial_close(fd);
        return -1;
    }
    struct termios download = serial_saved.settings;
    cfsetispeed(&download, B115200);
    cfsetospeed(&download, B115200);
    download.c_cflag &= ~(PARENB | CSTOPB | CSIZE);
    download.c_cflag |= CS8;
    download.c_iflag = IGNBRK;
    download.c_oflag = 0;
    download.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    platform_serial_set(fd, &download);
    serial_wait_for(fd, '\r', "\r\n    ... Waiting for the <Enter> key to be hit before the download can start...\r");
    return fd;
}

void serial_restore_speed(int fd) {
    if (fd < 0) {
        return;  // nothing was changed, and there is no line to wait on
    }
    puts("       Change the baud rate back to 9600 bps, hit the <ENTER> key");
    fflush(stdout);
    platform_serial_settle(fd);
    if (serial_saved.valid) {
        platform_serial_set(fd, &serial_saved.settings);
    }
    serial_wait_for(fd, '\n', "\r\n    ... Waiting for the <ENTER> key to be hit...\r");
    platform_serial_close(fd);
}

int xmodem_rescue() {
    puts("Running xmodem rescue.....");
    int fd = serial_switch_to_download_speed();
    // Only what this transfer receives counts, never an image an earlier
    // rescue left.
    platform_unlink(RESCUE_DOWNLOAD_PATH);
    platform_system("/usr/bin/rx /tmp/image");
    serial_restore_speed(fd);
    // What arrived decides, not the receiver's exit status: busybox's rx,
    // the switch's, ends a complete transfer with 1 and a cancelled one with
    // 0, and receivers leave what a cancelled transfer brought.
    const bool received = download_is_whole(RESCUE_DOWNLOAD_PATH);
    if (!received) {
        platform_unlink(RESCUE_DOWNLOAD_PATH);  // a cancelled transfer's part
        return 0;
    }
    int installed = install_image(RESCUE_DOWNLOAD_PATH, 0, 0);
    if (installed) {
        write_install_log("image", "xmodem");
    }
    return installed;
}
