#include "console/console.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "board/platform.h"

namespace {

constexpr uint8_t KEY_START_OF_LINE = 1;  // ^A
constexpr uint8_t KEY_LEFT = 2;           // ^B
constexpr uint8_t KEY_BREAK = 3;          // ^C
constexpr uint8_t KEY_DELETE = 4;         // ^D
constexpr uint8_t KEY_RIGHT = 6;          // ^F
constexpr uint8_t KEY_BELL = 7;
constexpr uint8_t KEY_BACKSPACE = 8;
constexpr uint8_t KEY_LINE_FEED = 10;
constexpr uint8_t KEY_RETURN = 13;
constexpr uint8_t KEY_ESCAPE = 27;
constexpr uint8_t KEY_RUBOUT = 127;

// Escape states of the line editor.
constexpr int ESCAPE_NONE = 0;
constexpr int ESCAPE_SEEN = 1;      // ESC read
constexpr int ESCAPE_SEQUENCE = 2;  // ESC "[" read: a control sequence

// Pause of each key read once the console has no more input.
constexpr unsigned long CLOSED_CONSOLE_PAUSE_US = 1000000;

struct ConsoleState {
    int input_closed = 0;  // a read found end of input or a hung-up line
};
ConsoleState console;

// One read of a byte from descriptor 0; the result and errno of read(2).
// A console left non-blocking by some program is waited on with poll, so
// that an empty console is never busy-read.
ssize_t console_read_byte(unsigned char* key) {
    for (;;) {
        ssize_t n = read(0, key, 1);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return n;
        }
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            return -1;  // errno EINTR: interrupted like a blocking read
        }
    }
}

void console_echo_tail(const char* text) {
    for (; *text != '\0'; ++text) {
        console_echo(static_cast<unsigned char>(*text));
    }
}

void console_echo_backspaces(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        console_echo(KEY_BACKSPACE);
    }
}

}  // namespace

uint8_t console_read_key() {
    if (console.input_closed) {
        platform_sleep_us(CLOSED_CONSOLE_PAUSE_US);
        return 0;
    }
    struct termios saved {};
    // A console that is not a terminal (no settings) is read as it is.
    bool have_settings = tcgetattr(0, &saved) == 0;
    if (have_settings) {
        struct termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VTIME] = 0;
        raw.c_cc[VMIN] = 1;
        tcsetattr(0, TCSANOW, &raw);
    }
    unsigned char key = 0;
    ssize_t n = console_read_byte(&key);
    int read_error = errno;
    if (have_settings) {
        tcsetattr(0, TCSANOW, &saved);
    }
    if (n == 1) {
        return key;
    }
    // With a minimum of one byte a terminal read returns 0 bytes only when
    // the line was hung up, and a file or pipe only at its end; other errors
    // than an interruption (EIO and the like) mean the same: nothing more
    // will come.
    if (n == 0 || read_error != EINTR) {
        console.input_closed = 1;
    }
    return 0;
}

int console_input_closed() { return console.input_closed; }

void console_echo(int c) {
    putchar(c & 0xFF);
    fflush(stdout);
}

char* console_read_line(char* buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return buffer;  // no room even for the terminator
    }
    memset(buffer, 0, capacity);
    size_t cursor = 0;
    size_t room = capacity;  // text length is capacity - room
    int escape = ESCAPE_NONE;
    bool done = false;

    while (!done) {
        uint8_t key = console_read_key();
        if (key == 0 && console.input_closed) {
            // Nobody is left to finish the line: end it, and do not hand a
            // half-typed answer to the caller as if Enter had been pressed.
            memset(buffer, 0, capacity);
            console_echo('\n');
            break;
        }
        if (escape == ESCAPE_SEEN) {
            escape = ESCAPE_NONE;
            if (key == '[') {
                escape = ESCAPE_SEQUENCE;
                continue;
            }
            // Otherwise the ESC is dropped and the key handled as usual.
        } else if (escape == ESCAPE_SEQUENCE) {
            if ((key >= '0' && key <= '9') || key == ';') {
                continue;
            }
            escape = ESCAPE_NONE;
            if (key == 'C') {
                key = KEY_RIGHT;
            } else if (key == 'D') {
                key = KEY_LEFT;
            } else {
                continue;  // cursor up/down, Delete, Home...: ignored
            }
        }

        size_t length = capacity - room;
        switch (key) {
        case KEY_START_OF_LINE:
            console_echo_backspaces(cursor);
            cursor = 0;
            break;
        case KEY_LEFT:
            if (cursor > 0) {
                console_echo(KEY_BACKSPACE);
                --cursor;
            }
            break;
        case KEY_BREAK:
            puts(" <break>");
            fflush(stdout);
            done = true;
            break;
        case KEY_RIGHT:
            if (cursor < length) {
                console_echo(static_cast<unsigned char>(buffer[cursor]));
                ++cursor;
            }
            break;
        case KEY_DELETE:
        case KEY_BACKSPACE:
        case KEY_RUBOUT:
            if (key == KEY_DELETE) {
                if (cursor >= length) {
                    break;
                }
            } else {
                if (cursor == 0) {
                    break;
                }
                --cursor;
                console_echo(KEY_BACKSPACE);
            }
            ++room;
            // Close the gap, terminator included, and redraw the tail over
            // it; a space blanks the column of the old last character.
            memmove(buffer + cursor, buffer + cursor + 1, length - cursor);
            console_echo_tail(buffer + cursor);
            console_echo(' ');
            console_echo_backspaces(length - cursor);
            break;
        case KEY_LINE_FEED:
        case KEY_RETURN:
            console_echo('\n');
            done = true;
            break;
        case KEY_ESCAPE:
            escape = ESCAPE_SEEN;
            break;
        default:
            if (key < 32 || room <= 1) {
                console_echo(KEY_BELL);
                break;
            }
            // Insert at the cursor: print the key and the tail after it, then
            // step the terminal cursor back to just after the key.
            console_echo(key);
            console_echo_tail(buffer + cursor);
            memmove(buffer + cursor + 1, buffer + cursor, length - cursor + 1);
            console_echo_backspaces(length - cursor);
            buffer[cursor] = static_cast<char>(key);
            ++cursor;
            --room;
            break;
        }
    }
    return buffer;
}

int console_confirm(const char* question) {
    printf("%s y/N? ", question);
    fflush(stdout);
    uint8_t key = console_read_key();
    printf("%c\n", key);
    fflush(stdout);
    if (key == 0) {
        return 0;
    }
    return toupper(key) == 'Y' ? 1 : 0;
}
