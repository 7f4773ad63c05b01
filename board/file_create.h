// Files the boot manager creates. A name it writes may hold a symbolic link
// (left by a shell at the console, an unpacked archive, an earlier fault):
// opening it for writing would write whatever the link points at, a slot
// file or a key file. These open the name itself, never a link's target.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <sys/types.h>

// Creates a new, empty file at path for writing and returns its descriptor
// (platform_open, close-on-exec), or -1 with errno. Whatever the name held
// is removed first: a symbolic link as a link (its target keeps its bytes),
// a stale file left by an earlier write. The file is then created with
// O_CREAT | O_EXCL | O_NOFOLLOW, so that nothing put there in between is
// written either. A name that cannot be removed fails with the error of the
// removal (EISDIR for a directory).
int file_create_new(const char* path, mode_t mode);

// The same as a stream opened "wb"; nullptr with errno.
FILE* file_create_new_stream(const char* path, mode_t mode);

// open(2) flags for appending to a file that is never a link's target: a
// link at the name makes the open fail (ELOOP).
inline constexpr int FILE_APPEND_FLAGS = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
