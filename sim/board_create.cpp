// Lays out simulated boards: the board root and a fresh board. See
// board_layout.h for the layout and sim/board_parts.h for the files that
// lay out and change each part of it.
#include "sim/board_layout.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/board_facts.h"
#include "sim/board_parts.h"

namespace {

// The switch directories every fresh board gets, made in this order by board_create through
// make_board_dirs, which also makes any missing parent inside the board.
constexpr const char* kDirectories[] = {"/bin", "/sbin", "/lib", "/usr", "/usr/bin", "/usr/sbin", "/dev", "/tmp",
                                        "/user", "/user/images", "/mnt", "/mnt/usb", "/sim"};

// True only for a directory that opens and holds nothing but "." and "..". A directory that cannot
// be opened counts as not empty, so board_resolve_root refuses to lay a board into it.
bool directory_is_empty(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) {
        return false;
    }
    bool empty = true;
    // Any single real entry settles the answer, so the loop stops at the first one and readdir's
    // order does not matter.
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(d);
    return empty;
}

// mkdir -p of a host path outside any board (the board root itself).
bool make_dirs(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    // Creates each prefix ending at a '/' and then the whole path. For "/a/b": the prefixes are
    // "", "/a" and "/a/b", the empty one from the leading slash is skipped, and pos ends at 5,
    // past the size of 4.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        partial = path.substr(0, next);
        if (!partial.empty() && !layout_is_directory(partial)) {
            // EEXIST lets a prefix that appeared meanwhile pass; if that prefix is not a
            // directory, the final check below reports it.
            if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
        pos = next + 1;
    }
    // stat follows symlinks, so a root prefix that links to a directory is accepted.
    return layout_is_directory(path);
}

}  // namespace

// Turns the given path into an absolute path with every existing symlink resolved. With
// for_create, missing trailing directories and an existing empty directory are allowed; otherwise
// the path must already hold a board. resolved is set only on success, and every refusal fills
// error.
bool board_resolve_root(const std::string& given, bool for_create, std::string* resolved, std::string* error) {
    if (given.empty()) {
        return layout_error(error, "board root is empty");
    }
    // The board may not exist yet: resolve the nearest existing ancestor
    // and append the rest.
    std::string path = given;
    // The ancestor walk below peels components off at '/', so a relative path is first made
    // absolute against the working directory.
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            return layout_error(error, "cannot resolve board root " + given);
        }
        path = std::string(cwd) + "/" + path;
    }
    // Trailing slashes are dropped so that the first component peeled off is the last name, not an
    // empty one: "/x/board/" gives "board".
    path = layout_trim_root(path);
    std::string tail;
    std::string head = path;
    char buf[PATH_MAX];
    // realpath fails with ENOENT while any component is missing, and each round moves the last
    // component from head to tail. For "/home/u/new/b" with only /home/u present: tail becomes
    // "/new/b", head "/home/u", and canonical "/home/u/new/b".
    while (realpath(head.c_str(), buf) == nullptr) {
        if (errno != ENOENT || head == "/" || !for_create) {
            return layout_error(error, "board root " + given + " does not exist or cannot be resolved");
        }
        size_t slash = head.rfind('/');
        std::string part = head.substr(slash + 1);
        // A "." or ".." after a missing directory cannot be resolved, and appending it literally
        // would leave it in the canonical path.
        if (part == "." || part == "..") {
            return layout_error(error, "board root " + given + " has a missing directory before '..'");
        }
        tail = "/" + part + tail;
        // slash is 0 when the last component sat directly under "/", and head then stays "/"
        // rather than becoming empty.
        head = slash == 0 ? std::string("/") : head.substr(0, slash);
    }
    // With "/" as the existing ancestor, tail already begins with '/', so joining would give
    // "//x". A path resolving to "/" itself with nothing missing gives an empty canonical, refused
    // next.
    std::string canonical = std::string(buf) == "/" ? tail : std::string(buf) + tail;
    if (canonical.empty() || canonical == "/" || canonical[0] != '/') {
        return layout_error(error, "refusing the host's root directory as a board root");
    }
    if (!board_root_chars_safe(canonical)) {
        return layout_error(error, "board root " + canonical +
                                       " may hold only letters, digits and / . _ - + , @ "
                                       "(it is used in shell commands)");
    }
    if (canonical.size() > BOARD_ROOT_MAX_LENGTH) {
        return layout_error(error, "board root " + canonical + " is longer than " +
                                       std::to_string(BOARD_ROOT_MAX_LENGTH) +
                                       " characters (it must fit in a #! line)");
    }
    // Checked with lstat, so a plain file or a dangling link at the path is refused instead of
    // being treated as absent.
    if (layout_exists_no_follow(canonical)) {
        if (!layout_is_directory(canonical)) {
            return layout_error(error, "board root " + canonical + " is not a directory");
        }
        // An existing directory passes if it already holds a board, which lets board_create run
        // again over one, or, when creating, if it is empty.
        if (!board_looks_like_board(canonical) && !(for_create && directory_is_empty(canonical))) {
            return layout_error(error, for_create ? "refusing to lay out a board in " + canonical +
                                                        ": it is not empty and holds no board"
                                                  : canonical + " holds no simulated board");
        }
    } else if (!for_create) {
        // Nothing exists at the path, and a board was asked for rather than created.
        return layout_error(error, canonical + " holds no simulated board");
    }
    if (resolved != nullptr) {
        *resolved = canonical;
    }
    return true;
}

// Checks first, then writes in a fixed order: directories, the marker sim/board.conf, /dev/mem and
// /dev/i2c-0, flash, EEPROM and RTC, logs, environment, programs. It stops at the first failure
// and leaves what was already written.
bool board_create(const std::string& root_given, const BoardOptions& options, std::string* error) {
    std::string root;
    if (!board_resolve_root(root_given, true, &root, error)) {
        return false;
    }
    // Refused before anything is written; the value goes into sim/board.conf.
    if (options.erase_size == 0) {
        return layout_error(error, "erase size must not be 0");
    }
    // The host programs the board's /bin/busybox and /bin/sh link to. They are checked before
    // anything is created, so a missing one leaves no partial board behind.
    const char* busybox = layout_host_target("/bin/busybox");
    const char* shell = layout_host_target("/bin/sh");
    if (access(busybox, X_OK) != 0) {
        return layout_error(error, std::string(busybox) + " is missing: install the busybox-static package");
    }
    if (access(shell, X_OK) != 0) {
        return layout_error(error, std::string(shell) + " is missing: the board's sh is the host's bash");
    }
    // The root itself lies outside any board and is made with plain mkdir calls; everything inside
    // goes through make_board_dirs.
    if (!make_dirs(root)) {
        return layout_error(error, "cannot create " + root + ": " + strerror(errno));
    }
    for (const char* dir : kDirectories) {
        if (!make_board_dirs(root, dir)) {
            return layout_error(error, "cannot create " + root + dir + " (" + strerror(errno) +
                                           "; a symlink out of the board is refused)");
        }
    }
    // fail reads errno when it is called, so it is called straight after the write that failed.
    auto fail = [&](const std::string& what) {
        return layout_error(error, "cannot write " + root + what + " (" + strerror(errno) +
                                       "; a symlink out of the board is refused)");
    };

    // The board marker first, so that a half-made board can be made again.
    char conf[64];
    // For an erase size of 0x10000 this writes "erasesize=0x10000\n"; 64 bytes hold any 32-bit
    // value in hex.
    snprintf(conf, sizeof conf, "erasesize=0x%x\n", options.erase_size);
    if (!write_board_text(root, "/sim/board.conf", conf)) {
        return fail("/sim/board.conf");
    }
    // A zero-filled file the size of the CPLD register window, so every register reads 0 on a
    // fresh board.
    if (!write_board_file(root, "/dev/mem", std::vector<uint8_t>(SIM_CPLD_WINDOW_SIZE, 0x00))) {
        return fail("/dev/mem");
    }
    // An empty file standing at the switch path of I2C bus 0.
    if (!write_board_text(root, "/dev/i2c-0", "")) {
        return fail("/dev/i2c-0");
    }
    // failed receives the switch path that could not be written. The || stops at the flash, so a
    // flash failure skips the EEPROM and RTC.
    std::string failed;
    if (!layout_flash_partitions(root, &failed) || !layout_eeprom_rtc(root, options, &failed)) {
        return fail(failed);
    }
    // The logs are truncated to empty, so laying out a board again clears earlier records.
    if (!write_board_text(root, "/sim/commands.log", "") || !write_board_text(root, "/sim/i2c.log", "") ||
        !write_board_text(root, "/sim/cpld.log", "")) {
        return fail("/sim logs");
    }
    // board_set_env accepts only a board that writable_board recognises, so it runs after the
    // marker has been written.
    if (!board_set_env(root, options.env)) {
        return layout_error(error, "cannot write the boot environment (entries must be NAME=VALUE and fit in " +
                                       std::to_string(SIM_ENV_AREA_SIZE) + " bytes)");
    }

    // The links and scripts come last; failed again names the path that could not be written.
    if (!layout_programs(root, &failed)) {
        return fail(failed);
    }
    return true;
}
