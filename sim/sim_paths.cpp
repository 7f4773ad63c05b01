// Switch paths on the simulated board. Every absolute path the boot manager
// opens, tests, lists, removes or runs names a file under the board root,
// and must resolve inside it: a symlink that leads out (an image archive's
// `home -> /somewhere`, a link left in /tmp) is refused with EACCES, never
// followed. The file is then opened by its resolved path, which holds no
// symlink. Nor may it open a host device through a board name (a device
// node among the stick's files): only the board's own link /dev/urandom
// leads to one. Console messages keep the switch's own paths; only this
// layer maps them. Opens go through sim_open (sim/sim_board.cpp), the same
// contained open the device emulators use for their files.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board/platform.h"
#include "sim/board_root.h"
#include "sim/sim_board.h"

namespace {

// fopen(3)'s mode as open(2) flags; -1 for a mode fopen refuses.
int fopen_flags(const char* mode) {
    int flags = 0;
    switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return -1;
    }
    for (const char* m = mode + 1; *m != '\0'; m++) {
        if (*m == '+') {
            flags = (flags & ~O_ACCMODE) | O_RDWR;
        } else if (*m == 'x') {
            flags |= O_EXCL;
        }
    }
    return flags;
}

bool resolve(const char* path, BoardPathUse use, std::string* host) {
    if (path == nullptr) {
        errno = EFAULT;
        return false;
    }
    return board_resolve_path(sim_board.root, path, use, host);
}

}  // namespace

int platform_open(const char* path, int flags, mode_t mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return sim_open(path, flags, mode);
}

FILE* platform_fopen(const char* path, const char* mode) {
    int flags = mode != nullptr ? fopen_flags(mode) : -1;
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = platform_open(path, flags, 0666);
    if (fd < 0) {
        return nullptr;
    }
    FILE* f = fdopen(fd, mode);
    if (f == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

int platform_stat(const char* path, struct stat* st) {
    std::string host;
    return resolve(path, BoardPathUse::read, &host) ? stat(host.c_str(), st) : -1;
}

int platform_lstat(const char* path, struct stat* st) {
    std::string host;
    return resolve(path, BoardPathUse::name, &host) ? lstat(host.c_str(), st) : -1;
}

DIR* platform_opendir(const char* path) {
    std::string host;
    return resolve(path, BoardPathUse::read, &host) ? opendir(host.c_str()) : nullptr;
}

int platform_unlink(const char* path) {
    std::string host;
    return resolve(path, BoardPathUse::name, &host) ? unlink(host.c_str()) : -1;
}
