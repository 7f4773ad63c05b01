// Fuzzes the console line editor (console_read_line) with its edit keys and
// escape sequences: the input's first byte picks the line's capacity (0 to
// 64), the rest are the keys the operator types, read from a pipe on
// descriptor 0 (not a terminal: the editor reads it as it is). Two Enter
// keys follow the input so that every line ends (an unfinished "ESC [" takes
// the first); the editor is called again while keys are left.
//
// What must hold for every line, besides no crash or undefined behaviour in
// a buffer of exactly the capacity:
// - it ends on the key that ends lines (Ctrl-C, line feed, return), and the
//   console's input never counts as closed;
// - the text is NUL-terminated inside the buffer, every byte after it is
//   zero, and it holds no control character;
// - the echo, played on a one-line terminal (a backspace steps left, a bell
//   does nothing, any other byte is drawn and steps right), never steps left
//   of the line's start and draws exactly the text, followed by nothing but
//   blanks, before the closing "\n" (" <break>\n" after Ctrl-C).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "console/console.h"

namespace {

constexpr size_t kMaxKeys = 8192;  // well inside a pipe's buffer
constexpr size_t kMaxCapacity = 64;
int keyboard = -1;  // the pipe's writing end

size_t keys_waiting() {
    int n = 0;
    if (ioctl(0, FIONREAD, &n) != 0 || n < 0) {
        abort();
    }
    return static_cast<size_t>(n);
}

bool is_control(uint8_t c) { return c < 32 || c == 127; }

void check_echo(const std::string& echo, const char* text, size_t length, uint8_t end_key) {
    const std::string closing = end_key == 3 ? " <break>\n" : "\n";
    if (echo.size() < closing.size() || echo.compare(echo.size() - closing.size(), closing.size(), closing) != 0) {
        __builtin_trap();
    }
    std::vector<uint8_t> screen;
    size_t column = 0;
    for (size_t i = 0; i < echo.size() - closing.size(); i++) {
        const uint8_t c = static_cast<uint8_t>(echo[i]);
        if (c == 7) {
            continue;
        }
        if (c == 8) {
            if (column == 0) {
                __builtin_trap();
            }
            column--;
            continue;
        }
        if (is_control(c)) {
            __builtin_trap();
        }
        if (column == screen.size()) {
            screen.push_back(c);
        } else {
            screen[column] = c;
        }
        column++;
    }
    if (screen.size() < length || (length > 0 && memcmp(screen.data(), text, length) != 0)) {
        __builtin_trap();
    }
    for (size_t i = length; i < screen.size(); i++) {
        if (screen[i] != ' ') {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int p[2];
    if (pipe(p) != 0 || dup2(p[0], 0) != 0) {
        perror("pipe");
        exit(1);
    }
    close(p[0]);
    keyboard = p[1];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t capacity = data[0] % (kMaxCapacity + 1);
    std::vector<uint8_t> keys(data + 1, data + 1 + (size - 1 < kMaxKeys ? size - 1 : kMaxKeys));
    keys.push_back('\r');
    keys.push_back('\r');
    for (size_t done = 0; done < keys.size();) {
        const ssize_t n = write(keyboard, keys.data() + done, keys.size() - done);
        if (n <= 0) {
            abort();
        }
        done += static_cast<size_t>(n);
    }

    if (capacity == 0) {
        // No room even for the terminator: nothing is read.
        char none = 'X';
        if (console_read_line(&none, 0) != &none || none != 'X' || keys_waiting() != keys.size()) {
            __builtin_trap();
        }
        std::vector<uint8_t> drain(keys.size());
        if (read(0, drain.data(), drain.size()) != static_cast<ssize_t>(drain.size())) {
            abort();
        }
        return 0;
    }

    size_t offset = 0;
    while (keys_waiting() > 0) {
        const size_t before = keys_waiting();
        std::unique_ptr<char[]> buffer(new char[capacity]);
        memset(buffer.get(), 0xA5, capacity);
        char* echo_bytes = nullptr;
        size_t echo_size = 0;
        FILE* echo = open_memstream(&echo_bytes, &echo_size);
        if (echo == nullptr) {
            abort();
        }
        FILE* saved = stdout;
        stdout = echo;
        char* line = console_read_line(buffer.get(), capacity);
        fflush(echo);
        stdout = saved;
        const std::string echoed(echo_bytes, echo_size);
        fclose(echo);
        free(echo_bytes);

        const size_t consumed = before - keys_waiting();
        if (line != buffer.get() || console_input_closed() || consumed == 0 || offset + consumed > keys.size()) {
            __builtin_trap();
        }
        offset += consumed;
        const uint8_t end_key = keys[offset - 1];
        if (end_key != 3 && end_key != 10 && end_key != 13) {
            __builtin_trap();
        }
        const char* text = buffer.get();
        const size_t length = strnlen(text, capacity);
        if (length >= capacity) {
            __builtin_trap();
        }
        for (size_t i = 0; i < length; i++) {
            if (is_control(static_cast<uint8_t>(text[i]))) {
                __builtin_trap();
            }
        }
        for (size_t i = length; i < capacity; i++) {
            if (text[i] != '\0') {
                __builtin_trap();
            }
        }
        check_echo(echoed, text, length, end_key);
    }
    if (offset != keys.size()) {
        __builtin_trap();
    }
    return 0;
}
