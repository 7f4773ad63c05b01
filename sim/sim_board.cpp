// The simulated board's record, settings, contained opens and logs
// (sim/sim_board.h).
#include "sim/sim_board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/board_root.h"

SimBoard sim_board;

namespace {

bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0; }

}  // namespace

void sim_board_load_config() {
    sim_board.config.clear();
    int fd = sim_open("/sim/board.conf", O_RDONLY);
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        char* eq = strchr(line, '=');
        if (line[0] == '#' || eq == nullptr) {
            continue;
        }
        *eq = '\0';
        sim_board.config[line] = eq + 1;  // later lines override earlier ones
    }
    fclose(f);
}

const std::string* sim_config(const std::string& key) {
    auto it = sim_board.config.find(key);
    return it == sim_board.config.end() ? nullptr : &it->second;
}

int sim_open(const std::string& switch_path, int flags, mode_t mode) {
    // O_NOFOLLOW asks for the name itself: a symlink there is not resolved
    // here either, and the open below then fails on it (ELOOP, or EEXIST
    // with O_CREAT | O_EXCL), as on the switch.
    const BoardPathUse use = (flags & O_NOFOLLOW) != 0 ? BoardPathUse::name
                             : writes(flags)           ? BoardPathUse::write
                                                       : BoardPathUse::read;
    std::string host;
    if (!board_resolve_path(sim_board.root, switch_path, use, &host)) {
        return -1;
    }
    if (board_host_device(switch_path, host)) {
        errno = EACCES;
        return -1;
    }
    // Truncation waits for the link count check: a hard link that names a
    // host file must not lose its bytes.
    int fd = open(host.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 || !writes(flags)) {
        return fd;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_nlink > 1)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    if ((flags & O_TRUNC) != 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void sim_log_line(const char* switch_path, const std::string& line) {
    int fd = sim_open(switch_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        return;
    }
    std::string text = line + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;  // a log line lost is no fault of the boot manager
    close(fd);
}
