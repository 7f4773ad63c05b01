// Console input on the serial console (standard input and output).
#pragma once

#include <cstddef>
#include <cstdint>

uint8_t console_read_key();
void console_echo(int c);
char* console_read_line(char* buffer, size_t capacity);
int console_confirm(const char* question);
