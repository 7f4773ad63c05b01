// Whole-file writes on the simulated board (board/platform.h): descriptors
// are the host's, from platform_open; paths are switch paths contained in
// the board root (sim/sim_paths.cpp); every write and rename counts for the
// power-cut facility (sim/sim_powercut.h).
#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "board/platform.h"
#include "sim/board_root.h"
#include "sim/sim_board.h"
#include "sim/sim_powercut.h"

namespace {

// The switch path of a descriptor, for the power-cut record.
std::string descriptor_path(int fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) {
        return "descriptor " + std::to_string(fd);
    }
    std::string path(target, static_cast<size_t>(n));
    const std::string& root = sim_board.root;
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
        return path.substr(root.size());
    }
    return path;
}

}  // namespace

ssize_t platform_file_write(int fd, const void* buf, size_t length) {
    SimWriteFate fate = sim_powercut_count(length);
    if (!fate.cut) {
        return write(fd, buf, length);
    }
    size_t landed = 0;
    const auto* bytes = static_cast<const char*>(buf);
    while (landed < fate.land) {
        ssize_t n = write(fd, bytes + landed, fate.land - landed);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        landed += static_cast<size_t>(n);
    }
    sim_powercut_now("write of " + std::to_string(length) + " bytes to " + descriptor_path(fd) + ", " +
                     std::to_string(landed) + " landed");
}

int platform_file_sync(int fd) { return fsync(fd); }

// Both names are acted on as names: a symlink at either is the link, and
// neither may lead out of the board.
int platform_rename(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (sim_powercut_count(0).cut) {
        sim_powercut_now(std::string("rename of ") + from + " to " + to + ", not done");
    }
    std::string host_from, host_to;
    if (!board_resolve_path(sim_board.root, from, BoardPathUse::name, &host_from) ||
        !board_resolve_path(sim_board.root, to, BoardPathUse::name, &host_to)) {
        return -1;
    }
    return rename(host_from.c_str(), host_to.c_str());
}
