#include "install/install_files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/file_create.h"
#include "board/handles.h"
#include "board/i2c.h"
#include "board/platform.h"

namespace {

constexpr size_t kChunk = 0x10000;  // 64 KiB per write

void show_percent(unsigned percent) {
    printf("\b\b\b\b%3.3d%c", percent, '%');
    fflush(stdout);
}

// Closes a descriptor without disturbing the errno of an earlier failure.
void close_keeping_errno(int fd) {
    int saved = errno;
    platform_close(fd);
    errno = saved;
}

// A file that fopen(PATH, "wb") could not create, the replacement does not
// begin: a directory in its place would only fail the rename at the end,
// after the whole file had been written to PATH.tmp.
bool replacement_target_creatable(const char* path) {
    struct stat st {};
    if (platform_lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return true;
}

}  // namespace

int install_write_all(int fd, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = platform_file_write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return 0;
        }
        if (n == 0 || static_cast<size_t>(n) > data.size() - done) {
            errno = EIO;  // nothing moved: the medium takes no more
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return 1;
}

namespace {

struct MemorySource {
    const uint8_t* at;
};

const uint8_t* memory_source_next(void* context, size_t n) {
    MemorySource* source = static_cast<MemorySource*>(context);
    const uint8_t* bytes = source->at;
    source->at += n;
    return bytes;
}

}  // namespace

int write_file_with_progress(const char* path, const uint8_t* buffer, size_t length) {
    MemorySource source{buffer};
    return write_file_with_progress_from(path, length, memory_source_next, &source);
}

int write_file_with_progress_from(const char* path, size_t length,
                                  const uint8_t* (*next)(void* context, size_t n), void* context) {
    const size_t first_chunk = length < kChunk ? length : kChunk;
    // The sizes count in int, as the messages print them.
    int fd = length <= INT_MAX ? file_create_new(path, 0666) : -1;
    if (fd < 0) {
        int err = length <= INT_MAX ? errno : EFBIG;
        printf("File %s write failed (err %d: bytes_written %d, len %d, wr_len %d)\n", path, err, 0,
               static_cast<int>(length), static_cast<int>(first_chunk));
        errno = err;
        return 0;
    }
    printf("    ");
    size_t written = 0;
    int last_shown = 0;
    while (written < length) {
        const size_t chunk = length - written < kChunk ? length - written : kChunk;
        const uint8_t* bytes = next(context, chunk);
        if (bytes == nullptr || !install_write_all(fd, std::span<const uint8_t>(bytes, chunk))) {
            int err = errno;
            printf("File %s write failed (err %d: bytes_written %d, len %d, wr_len %d)\n", path, err,
                   static_cast<int>(written), static_cast<int>(length), static_cast<int>(chunk));
            close_keeping_errno(fd);
            errno = err;
            return 0;
        }
        written += chunk;
        // Counted in 256-byte units, so that the product stays small. A file
        // shorter than one unit is written in one chunk: all of it.
        const int percent = length >= 256 ? static_cast<int>((written / 256) * 100 / (length / 256)) : 100;
        if (percent != last_shown) {
            show_percent(static_cast<unsigned>(percent));
            last_shown = percent;
        }
    }
    printf("\b\b\b\b100%c\n", '%');
    platform_close(fd);
    return 1;
}

PrintableName install_printable_name(const char* name) {
    PrintableName shown {};
    if (name == nullptr) {
        return shown;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    size_t at = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        char piece[4];
        size_t n = 0;
        if (c == '\\') {
            piece[n++] = '\\';
            piece[n++] = '\\';
        } else if (c >= 0x20 && c < 0x7F) {
            piece[n++] = static_cast<char>(c);
        } else if (c == '\n' || c == '\r' || c == '\t') {
            piece[n++] = '\\';
            piece[n++] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        } else {
            piece[n++] = '\\';
            piece[n++] = 'x';
            piece[n++] = kHex[c >> 4];
            piece[n++] = kHex[c & 0x0F];
        }
        if (at + n >= sizeof shown.text) {
            break;  // cut after the last whole character; the NUL stays
        }
        memcpy(shown.text + at, piece, n);
        at += n;
    }
    return shown;
}

int write_install_log(const char* file_name, const char* source) {
    uint8_t r[RTC_TIME_SIZE] = {0};
    rtc_read_time(r);
    // Room for the longest shown name and a source such as "USB".
    const PrintableName shown = install_printable_name(file_name);
    char line[sizeof shown.text + 128];
    const int n = snprintf(line, sizeof line, "File %s installed from %s at %2.2x:%2.2x:%2.2x on %x-%x-20%2.2x\n",
                           shown.text, source, r[2] & 0x3F, r[1] & 0x7F, r[0] & 0x7F, r[4] & 0x3F, r[5] & 0x1F, r[6]);
    if (n >= static_cast<int>(sizeof line)) {
        line[sizeof line - 2] = '\n';  // cut short, but one line all the same
    }
    printf("Updating install log. %s", line);
    int fd = platform_open(INSTALL_LOG_PATH, FILE_APPEND_FLAGS, 0666);
    if (fd >= 0) {
        install_write_all(fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line), strlen(line)));
        platform_close(fd);
    }
    return 1;
}

FileReplacement::~FileReplacement() {
    if (fd >= 0) {
        platform_close(fd);
        fd = -1;
    }
    if (!committed && temp_path[0] != '\0') {
        int saved = errno;
        platform_unlink(temp_path);
        errno = saved;
    }
}

int file_replacement_open(FileReplacement* file, const char* path) {
    if (!replacement_target_creatable(path)) {
        return 0;
    }
    size_t n = strlen(path);
    if (n >= sizeof file->path) {
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(file->path, path, n + 1);
    snprintf(file->temp_path, sizeof file->temp_path, "%s.tmp", path);
    file->fd = file_create_new(file->temp_path, 0644);
    return file->fd >= 0 ? 1 : 0;
}

int file_replacement_write(FileReplacement* file, std::span<const uint8_t> data) {
    if (file->fd < 0) {
        errno = EBADF;
        return 0;
    }
    return install_write_all(file->fd, data);
}

int file_replacement_commit(FileReplacement* file) {
    if (file->fd < 0) {
        errno = EBADF;
        return 0;
    }
    if (platform_file_sync(file->fd) != 0) {
        return 0;
    }
    int fd = file->fd;
    file->fd = -1;
    if (platform_close(fd) != 0) {
        return 0;
    }
    if (platform_rename(file->temp_path, file->path) != 0) {
        return 0;
    }
    file->committed = true;
    // Make the rename itself durable. A file system that cannot sync a
    // directory has made it so already (/user is mounted synchronous).
    char directory[sizeof file->path];
    memcpy(directory, file->path, sizeof directory);
    char* slash = strrchr(directory, '/');
    if (slash != nullptr) {
        *(slash == directory ? slash + 1 : slash) = '\0';
        int dir_fd = platform_open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd >= 0) {
            platform_file_sync(dir_fd);
            platform_close(dir_fd);
        }
    }
    return 1;
}
