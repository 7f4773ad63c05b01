// Platform layer for the switch: files written whole (see board/platform.h).
#include <cstdio>
#include <unistd.h>

#include "board/platform.h"

ssize_t platform_file_write(int fd, const void* buf, size_t length) { return write(fd, buf, length); }

int platform_file_sync(int fd) { return fsync(fd); }

int platform_rename(const char* from, const char* to) { return rename(from, to); }
