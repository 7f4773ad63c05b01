// Files the installation writes: buffers written with a live percentage,
// the install log, and files that a later start-up trusts (the image slots),
// which are written whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr const char* INSTALL_LOG_PATH = "/user/install.log";

// Writes length bytes of buffer to the file at path (created or truncated)
// in 64 KiB chunks: four spaces, "\b\b\b\b%3.3d%c" whenever the percentage
// changes, and "\b\b\b\b100%\n" at the end. 1 on success; 0 after
// "File %s write failed (err %d: ...)" when the file cannot be created or a
// chunk cannot be written (errno then holds the error; a partial file
// stays). Lengths above INT_MAX are refused with that message (EFBIG).
int write_file_with_progress(const char* path, const uint8_t* buffer, size_t length);

// The same, for bytes that are not held whole: next(context, n) gives the
// next n bytes (at most 64 KiB) of the file's content, valid until its next
// call, or nullptr with errno set; a nullptr ends the write as a chunk that
// could not be written (its message, the partial file stays, 0).
int write_file_with_progress_from(const char* path, size_t length,
                                  const uint8_t* (*next)(void* context, size_t n), void* context);

// Prints "Updating install log. File NAME installed from SOURCE at
// hh:mm:ss on d-m-20yy" with the real-time clock's time and appends the same
// line (from "File") to /user/install.log. NAME is shown as
// install_printable_name gives it, so that one entry is always one line.
// Always 1: a log that cannot be written is not a failure of the install.
int write_install_log(const char* file_name, const char* source);

// A name that comes from outside the switch (a file on the USB stick, a file
// name typed for the TFTP server) as the console and the install log show
// it: printable ASCII as it stands, except the backslash, which is doubled
// ("\\"); line feed, carriage return and tab as "\n", "\r", "\t"; every
// other byte as "\x" and two lowercase hexadecimal digits: the other
// controls (ESC as "\x1b"), DEL, and the bytes from 0x80 up, which a terminal
// in 8-bit mode takes as controls too (0x9b starts a control sequence). So a
// name can neither start a line of its own nor drive the terminal, and the
// text reads back to exactly one name. A plain name shows unchanged.
//
//   printf("Installing %s\n", install_printable_name(name).text);
//
// A name longer than INSTALL_NAME_MAX bytes is cut after a whole character
// of its text (the switch's names, at most 255 bytes and a directory, never
// are).
constexpr size_t INSTALL_NAME_MAX = 320;
struct PrintableName {
    char text[4 * INSTALL_NAME_MAX + 1];
};
PrintableName install_printable_name(const char* name);

// Writes all of data to an open descriptor through the platform layer,
// carrying on after short writes and interruptions. 1 on success; 0 with
// errno set.
int install_write_all(int fd, std::span<const uint8_t> data);

// A file replaced whole: the bytes go to PATH.tmp, which is flushed to the
// medium and renamed over PATH, so that a power cut leaves either the old
// file or the complete new one, never a half-written PATH.
//
//   FileReplacement slot;
//   if (!file_replacement_open(&slot, "/user/images/image2")) ... errno
//   file_replacement_write(&slot, bytes) ...
//   if (!file_replacement_commit(&slot)) ... errno
//
// A replacement that is not committed removes its temporary file when it
// goes out of scope; PATH is never touched then.
struct FileReplacement {
    FileReplacement() = default;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement();

    int fd = -1;
    bool committed = false;
    char path[64] = {0};
    char temp_path[72] = {0};
};

// Creates PATH.tmp (paths up to 63 characters). 1 on success; 0 with errno,
// also when PATH itself could not be created (a directory in its place:
// EISDIR), before anything is written.
int file_replacement_open(FileReplacement* file, const char* path);
// 1 when all bytes were written; 0 with errno.
int file_replacement_write(FileReplacement* file, std::span<const uint8_t> data);
// Flushes the temporary file to the medium, renames it over PATH and makes
// the rename durable. 1 on success; 0 with errno (PATH unchanged unless the
// rename itself was done).
int file_replacement_commit(FileReplacement* file);
