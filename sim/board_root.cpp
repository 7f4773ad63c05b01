/*
 * Decides whether a directory can be a board root and turns switch paths into host paths under it.
 * board_resolve_path canonicalises the root with realpath, then either the whole path or, for a
 * `name` use, only its directory, and accepts a result only when it lies inside the root. A `read`
 * use may also leave the root through one of SIM_HOST_LINKS, but only by that link's own switch
 * path. Refusals set errno EACCES through refuse; other failures keep the errno of the failed
 * lookup.
 */
#include "sim/board_root.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "sim/board_facts.h"

// An empty root passes, since the loop never runs.
bool board_root_chars_safe(const std::string& root) {
    for (char c : root) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  strchr("/._-+,@", c) != nullptr;
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool board_looks_like_board(const std::string& root) {
    std::string r = root;
    // Trailing slashes go but "/" stays, so "/b//" checks "/b".
    while (r.size() > 1 && r.back() == '/') {
        r.pop_back();
    }
    // stat follows symlinks, so a link to a regular file counts as either file.
    struct stat conf {}, mem {};
    return stat((r + "/sim/board.conf").c_str(), &conf) == 0 && S_ISREG(conf.st_mode) &&
           stat((r + "/dev/mem").c_str(), &mem) == 0 && S_ISREG(mem.st_mode);
}

namespace {

bool canonical(const std::string& path, std::string* out) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) {
        return false;
    }
    *out = buf;
    return true;
}

bool inside(const std::string& root, const std::string& resolved) {
    // With root "/srv/b", "/srv/b/tmp" is inside but "/srv/bx" is not, because the character after
    // the root must be '/'.
    return resolved == root || (resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
                                resolved[root.size()] == '/');
}

// One of the board's own links to a host file, by its own name.
bool host_link(const std::string& switch_path, const std::string& resolved) {
    for (const SimHostLink& link : SIM_HOST_LINKS) {
        std::string target;
        // Both the switch path and the canonical target must match, so a host target is reachable
        // only under its own board name.
        if (switch_path == link.switch_path && canonical(link.host_target, &target) && target == resolved) {
            return true;
        }
    }
    return false;
}

bool is_device(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
}

bool refuse() {
    errno = EACCES;
    return false;
}

}  // namespace

bool board_resolve_path(const std::string& root_given, const std::string& switch_path, BoardPathUse use,
                        std::string* host) {
    std::string root;
    // A root of "/" is refused, since every host path would then be inside it.
    if (switch_path.empty() || switch_path[0] != '/' || switch_path.find('\0') != std::string::npos ||
        !canonical(root_given, &root) || root == "/") {
        return refuse();
    }
    std::string path = switch_path;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    // "/tmp/image" with `name` gives dir "/tmp" and name "image", left unfollowed; "/" leaves name
    // empty and so is followed.
    bool follow = use != BoardPathUse::name || name.empty() || name == "." || name == "..";

    if (follow) {
        std::string resolved;
        // realpath fails with ENOENT both for a missing path and for a symlink to nothing; the
        // lstat below tells them apart.
        if (canonical(root + path, &resolved)) {
            if (inside(root, resolved) || (use == BoardPathUse::read && host_link(path, resolved))) {
                *host = resolved;
                return true;
            }
            return refuse();
        }
        if (errno != ENOENT) {
            return false;
        }
        // Nothing there, or a symlink to nothing: where the latter would
        // create its target is not worth finding out.
        struct stat st {};
        if (lstat((root + path).c_str(), &st) == 0) {
            return refuse();
        }
        if (name.empty() || name == "." || name == "..") {
            errno = ENOENT;
            return false;
        }
    }
    // The name itself, in its resolved directory.
    std::string resolved_dir;
    if (!canonical(root + dir, &resolved_dir)) {
        return false;
    }
    if (!inside(root, resolved_dir)) {
        return refuse();
    }
    *host = resolved_dir + "/" + name;
    return true;
}

bool board_host_device(const std::string& switch_path, const std::string& host) {
    return is_device(host) && !host_link(switch_path, host);
}
