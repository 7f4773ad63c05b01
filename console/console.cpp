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

// The outcome of one byte read from the console.
constexpr int BYTE_READ = 1;
constexpr int BYTE_INTERRUPTED = 0;  // a signal (Ctrl-C) interrupted the read
constexpr int BYTE_NONE_LEFT = -1;   // the console has no more input

// Takes exactly one byte from descriptor 0. With a minimum of one byte a
// terminal read returns 0 bytes only when the line was hung up, and a file
// or pipe only at its end; errors other than an interruption (EIO on a
// hung-up line and the like) mean the same: nothing more will come, and
// the console counts as closed from then on.
int console_take_byte(unsigned char* key) {
    ssize_t n = console_read_byte(key);
    if (n == 1) {
        return BYTE_READ;
    }
    if (n < 0 && errno == EINTR) {
        return BYTE_INTERRUPTED;
    }
    console.input_closed = 1;
    return BYTE_NONE_LEFT;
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

// The line editor: the caller's buffer and the edit state of one call. The
// text is NUL-terminated and every byte after it is zero; it is at most
// capacity - 1 characters long (room never drops below 1).
struct LineState {
    char* buffer;
    size_t capacity;
    size_t cursor;  // 0 (before the first character) to the text length
    size_t room;    // capacity minus the text length
    int escape;     // ESCAPE_NONE, ESCAPE_SEEN or ESCAPE_SEQUENCE
};

// Escape states of the line editor.
constexpr int ESCAPE_NONE = 0;
constexpr int ESCAPE_SEEN = 1;      // ESC read
constexpr int ESCAPE_SEQUENCE = 2;  // ESC "[" read: a control sequence

// What an edit key did to the line.
constexpr int LINE_GOES_ON = 0;
constexpr int LINE_DONE = 1;

LineState line_start(char* buffer, size_t capacity) {
    memset(buffer, 0, capacity);
    return LineState{buffer, capacity, 0, capacity, ESCAPE_NONE};
}

size_t line_length(const LineState& line) { return line.capacity - line.room; }

void line_clear(LineState& line) {
    memset(line.buffer, 0, line.capacity);
    line.cursor = 0;
    line.room = line.capacity;
}

// Runs the escape state machine over one key. Returns the key the editor
// then handles (the arrows as ^F and ^B), or -1 when the key was swallowed
// as part of an escape sequence.
int line_decode_escape(LineState& line, uint8_t key) {
    if (line.escape == ESCAPE_SEEN) {
        line.escape = ESCAPE_NONE;
        if (key == '[') {
            line.escape = ESCAPE_SEQUENCE;
            return -1;
        }
        return key;  // the ESC is dropped and the key handled as usual
    }
    if (line.escape == ESCAPE_SEQUENCE) {
        if ((key >= '0' && key <= '9') || key == ';') {
            return -1;
        }
        line.escape = ESCAPE_NONE;
        if (key == 'C') {
            return KEY_RIGHT;
        }
        if (key == 'D') {
            return KEY_LEFT;
        }
        return -1;  // cursor up/down, Delete, Home...: ignored
    }
    return key;
}

void line_move_home(LineState& line) {
    console_echo_backspaces(line.cursor);
    line.cursor = 0;
}

void line_move_left(LineState& line) {
    if (line.cursor > 0) {
        console_echo(KEY_BACKSPACE);
        --line.cursor;
    }
}

void line_move_right(LineState& line) {
    if (line.cursor < line_length(line)) {
        console_echo(static_cast<unsigned char>(line.buffer[line.cursor]));
        ++line.cursor;
    }
}

// Removes the character under the cursor: closes the gap, terminator
// included, and redraws the tail over it; a space blanks the column of the
// old last character, and the terminal cursor steps back to the cursor.
void line_delete_under_cursor(LineState& line) {
    size_t length = line_length(line);
    if (line.cursor >= length) {
        return;
    }
    memmove(line.buffer + line.cursor, line.buffer + line.cursor + 1, length - line.cursor);
    ++line.room;
    console_echo_tail(line.buffer + line.cursor);
    console_echo(' ');
    console_echo_backspaces(length - line.cursor);
}

void line_delete_before_cursor(LineState& line) {
    if (line.cursor == 0) {
        return;
    }
    --line.cursor;
    console_echo(KEY_BACKSPACE);
    line_delete_under_cursor(line);
}

// Inserts key at the cursor while there is room, else rings the bell: prints
// the key and the tail after it, then steps the terminal cursor back to just
// after the key.
void line_insert(LineState& line, uint8_t key) {
    if (line.room <= 1) {
        console_echo(KEY_BELL);
        return;
    }
    size_t length = line_length(line);
    console_echo(key);
    console_echo_tail(line.buffer + line.cursor);
    memmove(line.buffer + line.cursor + 1, line.buffer + line.cursor, length - line.cursor + 1);
    console_echo_backspaces(length - line.cursor);
    line.buffer[line.cursor] = static_cast<char>(key);
    ++line.cursor;
    --line.room;
}

// Applies one key to the line.
int line_edit(LineState& line, uint8_t key) {
    switch (key) {
    case KEY_START_OF_LINE:
        line_move_home(line);
        return LINE_GOES_ON;
    case KEY_LEFT:
        line_move_left(line);
        return LINE_GOES_ON;
    case KEY_RIGHT:
        line_move_right(line);
        return LINE_GOES_ON;
    case KEY_DELETE:
        line_delete_under_cursor(line);
        return LINE_GOES_ON;
    case KEY_BACKSPACE:
    case KEY_RUBOUT:
        line_delete_before_cursor(line);
        return LINE_GOES_ON;
    case KEY_BREAK:
        puts(" <break>");
        fflush(stdout);
        return LINE_DONE;
    case KEY_LINE_FEED:
    case KEY_RETURN:
        console_echo('\n');
        return LINE_DONE;
    case KEY_ESCAPE:
        line.escape = ESCAPE_SEEN;
        return LINE_GOES_ON;
    default:
        if (key < 32) {
            console_echo(KEY_BELL);  // 0 (nothing read) and the other controls
        } else {
            line_insert(line, key);
        }
        return LINE_GOES_ON;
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
    const int taken = console_take_byte(&key);
    if (have_settings) {
        tcsetattr(0, TCSANOW, &saved);
    }
    return taken == BYTE_READ ? key : 0;
}

int console_read_answer(char* buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return 0;
    }
    memset(buffer, 0, capacity);
    size_t length = 0;
    for (;;) {
        if (console.input_closed) {
            // A line without its end is no answer: nobody pressed Enter.
            memset(buffer, 0, capacity);
            return 0;
        }
        unsigned char c = 0;
        if (console_take_byte(&c) != BYTE_READ) {
            continue;  // Ctrl-C does not end the wait; the end of input does
        }
        if (c == KEY_LINE_FEED || c == KEY_RETURN) {
            return 1;
        }
        if (length + 1 < capacity) {
            buffer[length++] = static_cast<char>(c);
        }
    }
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
    LineState line = line_start(buffer, capacity);
    for (;;) {
        uint8_t key = console_read_key();
        if (key == 0 && console.input_closed) {
            // Nobody is left to finish the line: end it, and do not hand a
            // half-typed answer to the caller as if Enter had been pressed.
            line_clear(line);
            console_echo('\n');
            break;
        }
        int edit_key = line_decode_escape(line, key);
        if (edit_key >= 0 && line_edit(line, static_cast<uint8_t>(edit_key)) == LINE_DONE) {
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
