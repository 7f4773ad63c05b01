#include "console/console.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

// Placeholder until the line editor lands: plain reads, no editing.
uint8_t console_read_key() {
    unsigned char c = 0;
    return read(0, &c, 1) == 1 ? c : 0;
}

void console_echo(int c) {
    putchar(c & 0xFF);
    fflush(stdout);
}

char* console_read_line(char* buffer, size_t capacity) {
    if (capacity == 0) {
        return buffer;
    }
    memset(buffer, 0, capacity);
    if (fgets(buffer, static_cast<int>(capacity), stdin) != nullptr) {
        buffer[strcspn(buffer, "\r\n")] = '\0';
    }
    return buffer;
}

int console_confirm(const char* question) {
    printf("%s y/N? ", question);
    fflush(stdout);
    uint8_t key = console_read_key();
    printf("%c\n", key);
    return key == 'y' || key == 'Y';
}
