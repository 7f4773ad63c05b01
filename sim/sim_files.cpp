// Whole-file writes on the simulated board: descriptors are the host's,
// paths map under the board root, and every write and rename counts for the
// power-cut facility (sim/sim_powercut.h).
#include "sim/sim_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "board/platform.h"
#include "sim/sim_powercut.h"

namespace {

std::string files_root;
std::string files_root_resolved;  // the same with links resolved, as /proc shows it

std::string board_file(const char* switch_path) {
    if (switch_path == nullptr || switch_path[0] != '/') {
        return switch_path == nullptr ? std::string() : std::string(switch_path);
    }
    return files_root + switch_path;
}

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
    for (const std::string* root : {&files_root_resolved, &files_root}) {
        if (!root->empty() && path.compare(0, root->size(), *root) == 0) {
            return path.substr(root->size());
        }
    }
    return path;
}

}  // namespace

void sim_files_init(const std::string& root) {
    files_root = root;
    char resolved[4096];
    files_root_resolved = realpath(root.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
    sim_powercut_init(root);
}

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

int platform_rename(const char* from, const char* to) {
    if (sim_powercut_count(0).cut) {
        sim_powercut_now(std::string("rename of ") + (from != nullptr ? from : "") + " to " +
                         (to != nullptr ? to : "") + ", not done");
    }
    return rename(board_file(from).c_str(), board_file(to).c_str());
}
