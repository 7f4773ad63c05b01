// Console input on the serial console (standard input and output).
#pragma once

#include <cstddef>
#include <cstdint>

// Reads one byte from the console with the terminal in raw key mode for just
// that read (no line buffering, no echo; every other setting kept). Returns
// the byte, or 0 when nothing was read: the read was interrupted (Ctrl-C with
// signal generation on), failed, or the console has no more input.
uint8_t console_read_key();
// Writes the low 8 bits of c and flushes standard output.
void console_echo(int c);
// Lets the operator edit one line into buffer (NUL-terminated, at most
// capacity - 1 characters, the rest of the buffer zero). Returns buffer.
// The line ends with Enter, with the break key (" <break>" is printed and the
// text typed so far is kept), or when the console has no more input (the
// text typed so far is dropped: see console_input_closed).
char* console_read_line(char* buffer, size_t capacity);
// Reads one answer line in the console's own mode (the terminal's line
// editing and echo). Every read of the console takes one byte, so nothing
// after the line end (LF, or CR from a console that does not turn it into
// LF, such as a file or a pipe) is taken: what the operator typed ahead is
// left for the next question or key. At most capacity - 1 characters are
// kept, NUL-terminated and without the line end; the rest of a longer line
// is read and dropped. Ctrl-C does not end the wait. Returns 1 with the
// answer, 0 with an empty buffer when the console has no more input (a line
// cut off by the end of input is dropped, as console_read_line drops it).
int console_read_answer(char* buffer, size_t capacity);
// Prints "<question> y/N? ", reads one key; 1 for y or Y, else 0.
int console_confirm(const char* question);

// 1 once a key read has found the console's input at its end (the line was
// hung up or standard input reached end of file), else 0. From then on no
// operator can answer: key reads return 0 after a one-second pause, so that
// a dialogue that keeps asking again does not busy-loop. Dialogues should
// test this after an empty answer and give up.
int console_input_closed();
