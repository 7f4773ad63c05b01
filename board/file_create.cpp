/*
 * Creates files after removing whatever the name held, so a write never goes through a link left
 * there.
 */
#include "board/file_create.h"

#include <cerrno>

#include "board/platform.h"

int file_create_new(const char* path, mode_t mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (platform_unlink(path) != 0 && errno != ENOENT) {
        return -1;
    }
    return platform_open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

FILE* file_create_new_stream(const char* path, mode_t mode) {
    int fd = file_create_new(path, mode);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        // errno is saved across the close so the caller sees why fdopen failed.
        int saved = errno;
        platform_close(fd);
        errno = saved;
    }
    return stream;
}
