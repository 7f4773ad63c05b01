// Lays out and changes simulated boards. See board_layout.h for the layout.
//
// Every board file is reached through board_resolve_path, as the simulated
// platform reaches it: a symlink anywhere in a board path that leads out of
// the board root is refused, never followed, so that no command of this
// tool writes, creates or removes anything on the host outside the board.
#include "sim/board_layout.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/board_facts.h"

namespace {

// The switch directories every fresh board gets, made in this order through make_board_dirs, which
// also makes any missing parent inside the board.
constexpr const char* kDirectories[] = {"/bin", "/sbin", "/lib", "/usr", "/usr/bin", "/usr/sbin", "/dev", "/tmp",
                                        "/user", "/user/images", "/mnt", "/mnt/usb", "/sim"};

#ifndef SIM_DUMA_STANDIN
#define SIM_DUMA_STANDIN ""
#endif
// The memory-checking library's stand-in (sim/duma_standin.c), copied to
// /lib where the board's loader path (LD_LIBRARY_PATH) finds it.
constexpr const char* kDumaStandIn = SIM_DUMA_STANDIN;
// The switch path the library is written to, with mode 0755, when the build provides its host
// file.
constexpr const char* kDumaLibrary = "/lib/libduma.so.0.0.0";

// Busybox applets the boot manager and its scripts run.
constexpr const char* kApplets[] = {"tar", "gunzip", "gzip", "rm", "mkdir", "mv", "cp", "touch", "chmod",
                                    "cat", "echo", "ls", "md5sum", "sed", "sleep"};

// Programs that would touch the host; they only log their command line.
// reboot also prints what the switch's kernel prints as it restarts.
constexpr const char* kStandIns[] = {"reboot", "date", "mount", "umount", "flash_eraseall",
                                     "ifconfig", "route", "dhclient", "gdbserver"};
constexpr const char* kRebootLine = "reboot: Restarting system";

// Used when mtd-ubootenv cannot be found as a regular file; the same as that partition's size in
// SIM_PARTITIONS.
constexpr uint32_t kDefaultEnvPartitionSize = 128 * 1024;

// stat follows symlinks, so a link to a directory counts as a directory.
bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow the final link, so a dangling symlink counts as existing.
bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// True only for a directory that opens and holds nothing but "." and ".."; one that cannot be
// opened counts as not empty.
bool directory_is_empty(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) {
        return false;
    }
    bool empty = true;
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
    // Creates each prefix ending at a '/' and then the whole path. For "/a/b": "" is skipped, then
    // "/a" and "/a/b" are made, and pos ends at 5, past the size.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        partial = path.substr(0, next);
        if (!partial.empty() && !is_directory(partial)) {
            if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
        pos = next + 1;
    }
    return is_directory(path);
}

// "/a/b" gives "/a"; "/a" and a name without a slash both give "/".
std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Keeps a lone "/" as it is: "/x//" becomes "/x".
std::string trim_root(const std::string& root) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') {
        r.pop_back();
    }
    return r;
}

// The host path of a board file (see board_resolve_path); empty when it is
// refused or cannot be looked up.
std::string board_file(const std::string& root, const std::string& switch_path, BoardPathUse use) {
    std::string host;
    // Callers such as make_board_dirs read errno after an empty result.
    return board_resolve_path(trim_root(root), switch_path, use, &host) ? host : std::string();
}

// mkdir -p of a board directory by switch path, inside the board only.
bool make_board_dirs(const std::string& root, const std::string& switch_dir) {
    // Looks the directory up for reading first. On ENOENT it makes the parent by recursion,
    // stopping at "/", and then asks again for writing, which accepts a final component that does
    // not exist yet.
    std::string host = board_file(root, switch_dir, BoardPathUse::read);
    if (host.empty()) {
        if (errno != ENOENT || switch_dir == "/" || !make_board_dirs(root, parent_of(switch_dir))) {
            return false;
        }
        host = board_file(root, switch_dir, BoardPathUse::write);
        if (host.empty()) {
            return false;
        }
    }
    return is_directory(host) || mkdir(host.c_str(), 0755) == 0;
}

// Writes a whole file, replacing what was there. A symlink or a hard link in
// its place is removed, never written through: the board links to host
// programs, and writing through such a link would overwrite the host's file.
bool write_host_file(const std::string& path, const uint8_t* data, size_t length, mode_t mode) {
    struct stat st {};
    // lstat sees a link itself. A link count above 1 means another name shares the file's data, so
    // the name is unlinked and a new file is made.
    if (lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_nlink > 1) && unlink(path.c_str()) != 0) {
        return false;
    }
    // O_NOFOLLOW fails the open if a symlink reappears after the unlink; O_TRUNC drops the old
    // contents of a file that is kept.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    // Partial writes advance the pointer and EINTR is retried; any other error or a zero-byte
    // write ends the loop with failure.
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    // open applies mode only on creation, and under the umask, so fchmod sets it in every case;
    // close's result counts because a write error can surface there.
    ok = fchmod(fd, mode) == 0 && ok;
    return close(fd) == 0 && ok;
}

// A whole board file by switch path (see write_host_file).
bool write_board_file(const std::string& root, const std::string& switch_path, const uint8_t* data, size_t length,
                      mode_t mode) {
    std::string host = board_file(root, switch_path, BoardPathUse::name);
    // The name use lets the final component be missing or a link, which write_host_file then
    // replaces.
    return !host.empty() && write_host_file(host, data, length, mode);
}

bool write_board_file(const std::string& root, const std::string& switch_path, const std::vector<uint8_t>& bytes,
                      mode_t mode = 0644) {
    return write_board_file(root, switch_path, bytes.data(), bytes.size(), mode);
}

bool write_board_text(const std::string& root, const std::string& switch_path, const std::string& text,
                      mode_t mode = 0644) {
    return write_board_file(root, switch_path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), mode);
}

// Opens an existing board file for changing in place: never through a
// symlink, never a file with a second name.
int open_board_file(const std::string& root, const std::string& switch_path, int flags) {
    std::string host = board_file(root, switch_path, BoardPathUse::name);
    int fd = host.empty() ? -1 : open(host.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // fstat checks the object that was actually opened: only a regular file with a single name is
    // handed out.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Overwrites bytes of an existing board file in place (size unchanged).
bool patch_board_file(const std::string& root, const std::string& switch_path, size_t offset, const uint8_t* data,
                      size_t length) {
    int fd = open_board_file(root, switch_path, O_WRONLY);
    if (fd < 0) {
        return false;
    }
    // A zero length counts as success without calling pwrite. A short pwrite is not retried and
    // counts as failure.
    ssize_t n = length == 0 ? 0 : pwrite(fd, data, length, static_cast<off_t>(offset));
    bool ok = n == static_cast<ssize_t>(length);
    return close(fd) == 0 && ok;
}

// Removes a board file by switch path (a symlink there is removed itself).
bool remove_board_file(const std::string& root, const std::string& switch_path) {
    std::string host = board_file(root, switch_path, BoardPathUse::name);
    if (host.empty()) {
        return errno == ENOENT;  // its directory is missing: nothing to remove
    }
    // ENOENT counts as success, so removing a file that is already absent succeeds.
    return unlink(host.c_str()) == 0 || errno == ENOENT;
}

std::vector<uint8_t> read_board_file(const std::string& root, const std::string& switch_path) {
    std::string host = board_file(root, switch_path, BoardPathUse::read);
    // An empty result stands for a refused, missing or unreadable file alike.
    return host.empty() ? std::vector<uint8_t>() : read_host_file(host);
}

// target is stored as given, so a relative target such as "busybox" resolves against the link's
// own board directory. Whatever stands at the name is unlinked first; if that unlink fails, for
// example on a directory, the call returns false.
bool replace_symlink(const std::string& target, const std::string& root, const std::string& switch_path) {
    std::string link = board_file(root, switch_path, BoardPathUse::name);
    if (link.empty() || (exists_no_follow(link) && unlink(link.c_str()) != 0)) {
        return false;
    }
    return symlink(target.c_str(), link.c_str()) == 0;
}

// A switch path inside the board: absolute, no ".." component.
bool switch_path_ok(const std::string& switch_path) {
    // Relative paths and "/" alone are refused; then each component is checked, so "/a/../b" fails
    // while "/a/.../b" passes.
    if (switch_path.size() < 2 || switch_path[0] != '/') {
        return false;
    }
    size_t pos = 0;
    while (pos < switch_path.size()) {
        size_t next = switch_path.find('/', pos);
        if (next == std::string::npos) {
            next = switch_path.size();
        }
        if (switch_path.compare(pos, next - pos, "..") == 0 && next - pos == 2) {
            return false;
        }
        pos = next + 1;
    }
    // An embedded NUL would cut the path short in the C calls.
    return switch_path.find('\0') == std::string::npos;
}

// Writers accept only an existing board, never "/" or a relative path.
bool writable_board(const std::string& root) {
    std::string r = trim_root(root);
    return r.size() > 1 && r[0] == '/' && board_looks_like_board(r);
}

// zlib's CRC-32 (reflected 0xEDB88320, complemented), as U-Boot stores with
// its environment.
uint32_t env_crc32(const uint8_t* data, size_t length) {
    // Bit-by-bit form, with no table: each byte is folded into the low bits and shifted out eight
    // times.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return ~crc;
}

// Maps a switch path to its host target through SIM_HOST_LINKS; a path not listed there gives "".
const char* host_target(const char* switch_path) {
    for (const SimHostLink& link : SIM_HOST_LINKS) {
        if (strcmp(link.switch_path, switch_path) == 0) {
            return link.host_target;
        }
    }
    return "";
}

// The first lines of every board script. The interpreter is the one the
// board's /bin/sh links to, named directly, and the script finds its board
// from where it lies (ROOT/bin/NAME, ROOT/usr/bin/NAME): no script names
// the board root, so a board copied or moved works where it is.
std::string script_head(int levels_below_root) {
    // levels_below_root counts the directories between the script and the board root: 1 for
    // ROOT/bin/NAME gives "/..", 2 for ROOT/usr/bin/NAME gives "/../..".
    std::string up;
    for (int i = 0; i < levels_below_root; i++) {
        up += "/..";
    }
    std::string s;
    s += std::string("#!") + host_target("/bin/sh") + "\n";
    // $0 holds a slash when the script is run by path; otherwise it was found through PATH and "."
    // stands in as its directory.
    s += "case $0 in */*) here=${0%/*} ;; *) here=. ;; esac\n";
    // For ROOT/bin/reboot: here is ROOT/bin, and cd "ROOT/bin/.." with pwd -P gives the canonical
    // ROOT, with any links resolved.
    s += "board=$(cd \"$here" + up + "\" && pwd -P)\n";
    return s;
}

// Text of a stand-in: logs "NAME ARGS" with the board root taken out of the
// arguments (both as the boot manager named it and canonical), then `tail`.
std::string standin_script(const std::string& name, const std::string& tail) {
    std::string s = script_head(1);
    s += "# Simulated-board stand-in for " + name + ": records its command line.\n";
    s += "line=" + name + "\n";
    // With arguments, $* joins them with single spaces after the name: "mount -t vfat /dev/sda1".
    s += "[ $# -gt 0 ] && line=\"" + name + " $*\"\n";
    // A preloaded library is part of how the command was run, so it leads the logged line.
    s += "[ -n \"$LD_PRELOAD\" ] && line=\"LD_PRELOAD=$LD_PRELOAD $line\"\n";
    // The trailing slash is dropped so that "ROOT/" and "ROOT" are both taken out.
    s += "given=${BOOTMGR_SIM_ROOT%/}\n";
    // Bash's ${var//pattern/} removes every occurrence; quoting the pattern makes the root's
    // characters match literally rather than as glob characters.
    s += "[ -n \"$given\" ] && line=${line//\"$given\"/}\n";
    s += "line=${line//\"$board\"/}\n";
    // Appended, so the log keeps every call in order across runs.
    s += "printf '%s\\n' \"$line\" >> \"$board/sim/commands.log\"\n";
    s += tail + "\n";
    return s;
}

// The launcher: runs the Application OS program with the board's sh, but
// only a program inside the board (the archive may have made /tmp/home a
// link to a host directory).
std::string launcher_script() {
    const std::string program = "/tmp/home/bin/mp.elf.strip";
    std::string tail;
    // busybox realpath resolves every link on the way; its errors are dropped, leaving real empty,
    // which matches no case below.
    tail += "real=$(\"$board/bin/busybox\" realpath \"$board" + program + "\" 2>/dev/null)\n";
    tail += "case \"$real\" in\n";
    // The program runs only if its canonical path lies under the board; the quoted "$board" makes
    // the prefix match literally.
    tail += "\"$board\"/*) exec \"$board/bin/sh\" \"$real\" \"$@\" ;;\n";
    tail += "esac\n";
    tail += "echo \"backtrace: no program at " + program + " inside the board\" >&2\n";
    // 127 is the status a shell gives for a command it cannot find.
    tail += "exit 127";
    return standin_script("backtrace", tail);
}

// The board's tftp: busybox's client, sent to the port that
// BOOTMGR_SIM_TFTP_PORT names (simboard run --tftp-dir), else `tftp.port`
// in sim/board.conf (a test's own server on 127.0.0.1), else 69.
std::string tftp_script() {
    // The tftp script sits in ROOT/bin, one level below the root.
    std::string s = script_head(1);
    s += "# Simulated-board tftp: busybox's client, to the port of simboard run --tftp-dir or of tftp.port.\n";
    s += "port=$BOOTMGR_SIM_TFTP_PORT\n";
    // sed prints the value of every tftp.port line and tail keeps the last one, so a later setting
    // appended by board_set_config wins.
    s += "[ -n \"$port\" ] || port=$(\"$board/bin/busybox\" sed -n 's/^tftp\\.port=//p' \"$board/sim/board.conf\" | \"$board/bin/busybox\" tail -n 1)\n";
    // An empty or non-numeric port falls back to 69, so a malformed value never reaches busybox.
    s += "case $port in ''|*[!0-9]*) port=69 ;; esac\n";
    // The port is appended after the caller's arguments, in the place where busybox tftp takes it
    // after the host.
    s += "exec \"$board/bin/busybox\" tftp \"$@\" \"$port\"\n";
    return s;
}

// The board's XMODEM receiver: the host's rx (lrzsz) on the console, told
// to accept the absolute target path the switch gives it
// ("/usr/bin/rx /tmp/image", mapped into the board), which it refuses in its
// restricted mode. The host path in this script is not mapped: only the
// boot manager's own command texts are.
std::string rx_script() {
    // This script never looks up its board, so it takes only the interpreter line and not the rest
    // of script_head.
    std::string s = std::string("#!") + host_target("/bin/sh") + "\n";
    s += "# Simulated-board rx: the host's XMODEM receiver (package lrzsz).\n";
    s += "[ -x " + std::string(SIM_HOST_RX) + " ] || { echo 'rx: " + SIM_HOST_RX +
         " is missing: install the lrzsz package' >&2; exit 127; }\n";
    s += "exec " + std::string(SIM_HOST_RX) + " -U \"$@\"\n";
    return s;
}

// Always returns false, so that a caller can return set_error(...) in one step.
bool set_error(std::string* error, const std::string& message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

// Every byte not set below stays 0xFF; the serial goes in byte by byte from SIM_EEPROM_SERIAL on.
std::vector<uint8_t> eeprom_image(const BoardOptions& options) {
    std::vector<uint8_t> e(SIM_EEPROM_SIZE, 0xFF);
    for (size_t i = 0; i < options.serial.size(); i++) {
        e[SIM_EEPROM_SERIAL + i] = options.serial[i];
    }
    e[SIM_EEPROM_BOOT_IMAGE] = options.boot_image;
    e[SIM_EEPROM_USB_MARKER] = options.usb_marker;
    return e;
}

}  // namespace

std::vector<uint8_t> read_host_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    // Reads in 64 KiB pieces; a read error ends the loop just as end of file does.
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    fclose(f);
    return bytes;
}


// Turns the given path into an absolute path with every existing symlink resolved. With
// for_create, missing trailing directories and an existing empty directory are allowed; otherwise
// the path must already hold a board. resolved is set only on success.
bool board_resolve_root(const std::string& given, bool for_create, std::string* resolved, std::string* error) {
    if (given.empty()) {
        return set_error(error, "board root is empty");
    }
    // The board may not exist yet: resolve the nearest existing ancestor
    // and append the rest.
    std::string path = given;
    // The walk below peels components at '/', so a relative path is first made absolute against
    // the working directory.
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            return set_error(error, "cannot resolve board root " + given);
        }
        path = std::string(cwd) + "/" + path;
    }
    path = trim_root(path);
    std::string tail;
    std::string head = path;
    char buf[PATH_MAX];
    // Each ENOENT moves the last component from head to tail. For "/home/u/new/b" with only
    // /home/u present, tail becomes "/new/b" and canonical "/home/u/new/b".
    while (realpath(head.c_str(), buf) == nullptr) {
        if (errno != ENOENT || head == "/" || !for_create) {
            return set_error(error, "board root " + given + " does not exist or cannot be resolved");
        }
        size_t slash = head.rfind('/');
        std::string part = head.substr(slash + 1);
        // A "." or ".." after a missing directory cannot be resolved, and appending it would leave
        // it in the canonical path.
        if (part == "." || part == "..") {
            return set_error(error, "board root " + given + " has a missing directory before '..'");
        }
        tail = "/" + part + tail;
        head = slash == 0 ? std::string("/") : head.substr(0, slash);
    }
    // With "/" as the existing ancestor, tail already starts with '/', so joining would give
    // "//x".
    std::string canonical = std::string(buf) == "/" ? tail : std::string(buf) + tail;
    if (canonical.empty() || canonical == "/" || canonical[0] != '/') {
        return set_error(error, "refusing the host's root directory as a board root");
    }
    if (!board_root_chars_safe(canonical)) {
        return set_error(error, "board root " + canonical +
                                    " may hold only letters, digits and / . _ - + , @ (it is used in shell commands)");
    }
    if (canonical.size() > BOARD_ROOT_MAX_LENGTH) {
        return set_error(error, "board root " + canonical + " is longer than " + std::to_string(BOARD_ROOT_MAX_LENGTH) +
                                    " characters (it must fit in a #! line)");
    }
    // Checked with lstat, so a file or a dangling link at the path is refused rather than treated
    // as absent.
    if (exists_no_follow(canonical)) {
        if (!is_directory(canonical)) {
            return set_error(error, "board root " + canonical + " is not a directory");
        }
        // An existing directory passes if it already holds a board, which lets board_create run
        // again over one, or, when creating, if it is empty.
        if (!board_looks_like_board(canonical) && !(for_create && directory_is_empty(canonical))) {
            return set_error(error, for_create ? "refusing to lay out a board in " + canonical +
                                                     ": it is not empty and holds no board"
                                               : canonical + " holds no simulated board");
        }
    } else if (!for_create) {
        return set_error(error, canonical + " holds no simulated board");
    }
    if (resolved != nullptr) {
        *resolved = canonical;
    }
    return true;
}

bool board_create(const std::string& root_given, const BoardOptions& options, std::string* error) {
    std::string root;
    if (!board_resolve_root(root_given, true, &root, error)) {
        return false;
    }
    if (options.erase_size == 0) {
        return set_error(error, "erase size must not be 0");
    }
    // Both are checked executable before anything is created, so a missing host program leaves no
    // partial board.
    const char* busybox = host_target("/bin/busybox");
    const char* shell = host_target("/bin/sh");
    if (access(busybox, X_OK) != 0) {
        return set_error(error, std::string(busybox) + " is missing: install the busybox-static package");
    }
    if (access(shell, X_OK) != 0) {
        return set_error(error, std::string(shell) + " is missing: the board's sh is the host's bash");
    }
    // The root lies outside any board and is made with plain mkdir calls; the directories inside
    // go through make_board_dirs.
    if (!make_dirs(root)) {
        return set_error(error, "cannot create " + root + ": " + strerror(errno));
    }
    for (const char* dir : kDirectories) {
        if (!make_board_dirs(root, dir)) {
            return set_error(error, "cannot create " + root + dir + " (" + strerror(errno) +
                                        "; a symlink out of the board is refused)");
        }
    }
    // fail reads errno when it is called, so it is called straight after the write that failed.
    auto fail = [&](const std::string& what) {
        return set_error(error, "cannot write " + root + what + " (" + strerror(errno) +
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
    // Every register of the CPLD window reads 0 on a fresh board.
    if (!write_board_file(root, "/dev/mem", std::vector<uint8_t>(SIM_CPLD_WINDOW_SIZE, 0x00))) {
        return fail("/dev/mem");
    }
    if (!write_board_text(root, "/dev/i2c-0", "")) {
        return fail("/dev/i2c-0");
    }
    // Every partition is filled with 0xFF, as erased flash reads.
    for (const SimPartition& part : SIM_PARTITIONS) {
        std::string path = std::string("/dev/") + part.name;
        if (!write_board_file(root, path, std::vector<uint8_t>(part.size, 0xFF))) {
            return fail(path);
        }
    }
    if (!write_board_file(root, "/sim/eeprom.bin", eeprom_image(options))) {
        return fail("/sim/eeprom.bin");
    }
    // No rtc.bin means the RTC follows the host clock, so that choice removes the file instead of
    // writing it.
    if (options.rtc_from_host) {
        if (!remove_board_file(root, "/sim/rtc.bin")) {
            return fail("/sim/rtc.bin");
        }
    } else if (!write_board_file(root, "/sim/rtc.bin", std::vector<uint8_t>(options.rtc.begin(), options.rtc.end()))) {
        return fail("/sim/rtc.bin");
    }
    // The logs are truncated to empty, so laying out a board again clears earlier records.
    if (!write_board_text(root, "/sim/commands.log", "") || !write_board_text(root, "/sim/i2c.log", "") ||
        !write_board_text(root, "/sim/cpld.log", "")) {
        return fail("/sim logs");
    }
    // board_set_env accepts only a board that writable_board recognises, so it has to come after
    // the marker.
    if (!board_set_env(root, options.env)) {
        return set_error(error, "cannot write the boot environment (entries must be NAME=VALUE and fit in " +
                                    std::to_string(SIM_ENV_AREA_SIZE) + " bytes)");
    }

    // Programs, and the host files the board links to (the crypto toolkit
    // seeds itself from the kernel's random source).
    for (const SimHostLink& link : SIM_HOST_LINKS) {
        // These links use absolute host targets, for example the board's /bin/sh pointing at
        // /bin/bash.
        if (!replace_symlink(link.host_target, root, link.switch_path)) {
            return fail(link.switch_path);
        }
    }
    for (const char* applet : kApplets) {
        // The relative target makes each applet resolve to the board's own /bin/busybox, which in
        // turn links to the host's.
        if (!replace_symlink("busybox", root, std::string("/bin/") + applet)) {
            return fail(std::string("/bin/") + applet);
        }
    }
    for (const char* name : kStandIns) {
        std::string tail = strcmp(name, "reboot") == 0 ? std::string("echo '") + kRebootLine + "'\nexit 0" : "exit 0";
        if (!write_board_text(root, std::string("/bin/") + name, standin_script(name, tail), 0755)) {
            return fail(std::string("/bin/") + name);
        }
    }
    if (!write_board_text(root, "/bin/backtrace", launcher_script(), 0755)) {
        return fail("/bin/backtrace");
    }
    if (!write_board_text(root, "/bin/tftp", tftp_script(), 0755)) {
        return fail("/bin/tftp");
    }
    if (!write_board_text(root, "/usr/bin/rx", rx_script(), 0755)) {
        return fail("/usr/bin/rx");
    }
    // Without the stand-in (a build that did not make it) the loader reports
    // the library missing and carries on, as it would on the switch.
    const std::vector<uint8_t> duma = read_host_file(kDumaStandIn);
    if (!duma.empty() && !write_board_file(root, kDumaLibrary, duma, 0755)) {
        return fail(kDumaLibrary);
    }
    return true;
}

bool board_set_env(const std::string& root, const std::vector<std::string>& vars) {
    std::vector<uint8_t> bytes;
    for (const std::string& v : vars) {
        size_t eq = v.find('=');
        // Each entry needs an '=' after at least one character, and no NUL, since a NUL would
        // split the entry in the stored list.
        if (eq == std::string::npos || eq == 0 || v.find('\0') != std::string::npos) {
            return false;
        }
        bytes.insert(bytes.end(), v.begin(), v.end());
        bytes.push_back(0);
    }
    // A second NUL ends the list: {"a=1"} gives the 5 bytes "a=1\0\0".
    bytes.push_back(0);
    // 4 bytes of the area hold the CRC.
    if (bytes.size() > SIM_ENV_AREA_SIZE - 4) {
        return false;
    }
    return board_set_env_raw(root, bytes);
}

bool board_set_env_raw(const std::string& root, const std::vector<uint8_t>& bytes_after_crc) {
    if (!writable_board(root)) {
        return false;
    }
    std::string path = board_file(root, "/dev/mtd-ubootenv", BoardPathUse::name);
    struct stat st {};
    // The partition's actual size is used, so bytes past the area are rewritten with 0xFF at that
    // size.
    size_t size = !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                      ? static_cast<size_t>(st.st_size)
                      : kDefaultEnvPartitionSize;
    if (size < SIM_ENV_AREA_SIZE || bytes_after_crc.size() > size - 4) {
        return false;
    }
    std::vector<uint8_t> part(size, 0xFF);
    // The area after the CRC is zeroed and the rest stays 0xFF; the CRC covers the whole area
    // after its own 4 bytes, zero padding included.
    std::fill(part.begin() + 4, part.begin() + SIM_ENV_AREA_SIZE, 0x00);
    std::copy(bytes_after_crc.begin(), bytes_after_crc.end(), part.begin() + 4);
    uint32_t crc = env_crc32(part.data() + 4, SIM_ENV_AREA_SIZE - 4);
    // The CRC is stored most significant byte first.
    part[0] = static_cast<uint8_t>(crc >> 24);
    part[1] = static_cast<uint8_t>(crc >> 16);
    part[2] = static_cast<uint8_t>(crc >> 8);
    part[3] = static_cast<uint8_t>(crc);
    return write_board_file(root, "/dev/mtd-ubootenv", part);
}

std::vector<std::string> board_get_env(const std::string& root) {
    std::vector<std::string> vars;
    std::vector<uint8_t> part = read_board_file(root, "/dev/mtd-ubootenv");
    // Parsing stops at the area's end or at an empty string, which is the closing NUL; a missing
    // file yields no entries.
    size_t end = std::min(part.size(), SIM_ENV_AREA_SIZE);
    size_t pos = 4;
    while (pos < end && part[pos] != 0) {
        size_t stop = pos;
        while (stop < end && part[stop] != 0) {
            stop++;
        }
        vars.emplace_back(part.begin() + static_cast<long>(pos), part.begin() + static_cast<long>(stop));
        pos = stop + 1;
    }
    return vars;
}

bool board_eeprom_write(const std::string& root, uint16_t offset, const std::vector<uint8_t>& bytes) {
    // The sum is taken in size_t, so offset 8190 with 4 bytes gives 8194 and is refused rather
    // than wrapping.
    if (!writable_board(root) || size_t{offset} + bytes.size() > SIM_EEPROM_SIZE) {
        return false;
    }
    return patch_board_file(root, "/sim/eeprom.bin", offset, bytes.data(), bytes.size());
}

std::vector<uint8_t> board_eeprom_read(const std::string& root, uint16_t offset, size_t count) {
    std::vector<uint8_t> all = read_board_file(root, "/sim/eeprom.bin");
    if (offset >= all.size()) {
        return {};
    }
    // The count is clamped to the file's end: offset 8190 with count 10 returns 2 bytes.
    size_t n = std::min(count, all.size() - offset);
    return std::vector<uint8_t>(all.begin() + offset, all.begin() + static_cast<long>(offset + n));
}

bool board_set_rtc(const std::string& root, const std::array<uint8_t, 7>& registers) {
    if (!writable_board(root)) {
        return false;
    }
    return write_board_file(root, "/sim/rtc.bin", std::vector<uint8_t>(registers.begin(), registers.end()));
}

bool board_set_rtc_host_clock(const std::string& root) {
    // Removing an rtc.bin that is already absent succeeds, so this can be repeated.
    return writable_board(root) && remove_board_file(root, "/sim/rtc.bin");
}

bool board_set_slot(const std::string& root, int slot, const std::vector<uint8_t>& image) {
    if (slot != 1 && slot != 2) {
        return false;
    }
    std::string switch_path = "/user/images/image" + std::to_string(slot);
    // An empty image empties the slot by removing its file.
    if (image.empty()) {
        return writable_board(root) && remove_board_file(root, switch_path);
    }
    return board_write_file(root, switch_path, image);
}

bool board_write_file(const std::string& root, const std::string& switch_path, const std::vector<uint8_t>& bytes) {
    if (!writable_board(root) || !switch_path_ok(switch_path)) {
        return false;
    }
    std::string path = board_file(root, switch_path, BoardPathUse::name);
    struct stat st {};
    // An existing regular /dev/mtd-* file keeps its size: shorter data is padded with 0xFF and
    // longer data is refused.
    if (switch_path.rfind("/dev/mtd-", 0) == 0 && !path.empty() && lstat(path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
        // A flash partition keeps its size.
        size_t size = static_cast<size_t>(st.st_size);
        if (bytes.size() > size) {
            return false;
        }
        std::vector<uint8_t> part(size, 0xFF);
        std::copy(bytes.begin(), bytes.end(), part.begin());
        return patch_board_file(root, switch_path, 0, part.data(), part.size());
    }
    // Any other path gets its missing parent directories inside the board first.
    if (!make_board_dirs(root, parent_of(switch_path))) {
        return false;
    }
    return write_board_file(root, switch_path, bytes, 0644);
}

std::vector<uint8_t> board_read_file(const std::string& root, const std::string& switch_path) {
    if (!switch_path_ok(switch_path)) {
        return {};
    }
    return read_board_file(root, switch_path);
}

bool board_usb_put(const std::string& root, const std::string& name, const std::vector<uint8_t>& bytes) {
    // The name must be one component directly under /mnt/usb; "." and ".." would name the
    // directory itself or its parent.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return false;
    }
    const std::string path = "/mnt/usb/" + name;
    // Empty bytes remove the file instead of writing an empty one.
    if (bytes.empty()) {
        return writable_board(root) && remove_board_file(root, path);
    }
    return board_write_file(root, path, bytes);
}

bool board_usb_ready(const std::string& root, const std::string& when) {
    if (when != "never") {
        char* end = nullptr;
        double seconds = strtod(when.c_str(), &end);
        // !(seconds >= 0) also refuses "nan", since every comparison with NaN is false; "inf"
        // fails the upper bound. *end must reach the terminator, so "5s" is refused.
        if (when.empty() || *end != '\0' || !(seconds >= 0) || seconds > 1e6) {
            return false;
        }
    }
    // board_set_config checks the value again and appends it as a usb.ready line.
    return board_set_config(root, "usb.ready", when);
}

namespace {

// A whole decimal number from min to max.
bool config_decimal(const std::string& text, unsigned long long min, unsigned long long max) {
    // ULLONG_MAX has 20 digits, so longer text is refused at once, and errno catches overflow
    // within 20 digits.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && v >= min && v <= max;
}

// A whole C-style number (decimal, 0x hex, 0 octal) from min to max.
bool config_number(const std::string& text, unsigned long long min, unsigned long long max) {
    // strtoull would skip leading blanks and take a sign, so "-1" would wrap to the maximum; those
    // cases are refused first. Base 0 reads "0x10" as 16 and "010" as 8, and "08" stops at the 8,
    // which leaves *end not at the end.
    if (text.empty() || text[0] == '-' || text[0] == '+' || isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && v >= min && v <= max;
}

bool is_partition(const std::string& name) {
    for (const SimPartition& part : SIM_PARTITIONS) {
        if (name == part.name) {
            return true;
        }
    }
    return false;
}

std::string partition_names() {
    std::string names;
    for (const SimPartition& part : SIM_PARTITIONS) {
        // Gives "mtd-uboot, mtd-ubootenv, ..." in table order, for error messages.
        names += (names.empty() ? "" : ", ") + std::string(part.name);
    }
    return names;
}

}  // namespace

// Validates a setting before board_set_config appends it. Each known key returns its own check;
// anything else is refused with the list of keys. Every refusal fills error when it is given.
bool board_config_check(const std::string& key, const std::string& value, std::string* error) {
    auto refuse = [&](const std::string& takes) {
        return set_error(error, key + " takes " + takes + ", not '" + value + "'");
    };
    // Settings are stored as one key=value line each, so a line break would smuggle in another
    // setting.
    if (value.find_first_of("\n\r") != std::string::npos) {
        return refuse("one line");
    }
    if (key == "erasesize") {
        return config_number(value, 0, 0x80000000ull) || refuse("an erase size in bytes (0 to 0x80000000)");
    }
    if (key.rfind("erasesize.", 0) == 0) {
        // substr(10) skips "erasesize.", leaving the partition name.
        if (!is_partition(key.substr(10))) {
            return set_error(error, "unknown setting '" + key + "': erasesize.NAME takes a partition (" +
                                        partition_names() + ")");
        }
        return config_number(value, 0, 0x80000000ull) || refuse("an erase size in bytes (0 to 0x80000000)");
    }
    if (key.rfind("fault.", 0) == 0) {
        // For "fault.mtd-rfs.write" the last '.' splits off op "write", and the text between index
        // 6 and that dot, "mtd-rfs", is the partition.
        size_t dot = key.rfind('.');
        const std::string part = key.substr(6, dot - 6);
        const std::string op = key.substr(dot + 1);
        if (dot <= 6 || !is_partition(part) || (op != "read" && op != "erase" && op != "write")) {
            return set_error(error, "unknown setting '" + key + "': fault.NAME.read|erase|write, NAME one of " +
                                        partition_names());
        }
        size_t colon = value.find(':');
        const std::string kind = colon == std::string::npos ? "" : value.substr(colon + 1);
        // Values look like "3:fail" or "0:none": a decimal count, a colon and one of four kinds.
        return (colon != std::string::npos && config_decimal(value.substr(0, colon), 0, 0xFFFFFFFFull) &&
                (kind == "fail" || kind == "short" || kind == "stop" || kind == "none")) ||
               refuse("N:fail, N:short or N:stop (the Nth operation fails, transfers half, or is preceded by a "
                      "SIGSTOP of the boot manager; 0:none for no fault)");
    }
    if (key == "i2c.short_read") {
        return config_number(value, 0, 0xFFFFFFFFull) || refuse("a byte count");
    }
    if (key == "powercut.write") {
        size_t colon = value.find(':');
        // With no colon, substr(0, npos) takes the whole value as N: "5" and "5:100" both pass.
        return (config_decimal(value.substr(0, colon), 0, 0xFFFFFFFFFFFFull) &&
                (colon == std::string::npos || config_decimal(value.substr(colon + 1), 0, 0xFFFFFFFFFFFFull))) ||
               refuse("N or N:K (a power cut at the Nth write, K bytes landing; 0 for none)");
    }
    if (key == "link.eth0") {
        for (const char* state : {"up", "down", "no-socket", "no-interface", "no-flags", "no-ethtool"}) {
            if (value == state) {
                return true;
            }
        }
        return refuse("up, down, no-socket, no-interface, no-flags or no-ethtool");
    }
    if (key == "tftp.port") {
        return config_decimal(value, 1, 65535) || refuse("a UDP port from 1 to 65535");
    }
    if (key == "usb.ready") {
        char* end = nullptr;
        // An empty value gets -1 so that it fails the range check.
        double seconds = value.empty() ? -1 : strtod(value.c_str(), &end);
        return value == "never" || (!value.empty() && *end == '\0' && seconds >= 0 && seconds <= 1e6) ||
               refuse("SECONDS (0 to 1000000, decimals allowed) or never");
    }
    return set_error(error, "unknown setting '" + key +
                                "' (erasesize, erasesize.NAME, fault.NAME.read|erase|write, i2c.short_read, "
                                "powercut.write, link.eth0, tftp.port, usb.ready)");
}

bool board_env_entry_check(const std::string& entry, std::string* error) {
    size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (name.empty()) {
        return set_error(error, "'" + entry + "': a variable needs a name");
    }
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7F) {
            return set_error(error, "'" + entry + "': a variable name holds no blanks or control characters");
        }
    }
    if (eq != std::string::npos) {
        for (unsigned char c : entry.substr(eq + 1)) {
            if (c < 0x20 || c == 0x7F) {
                return set_error(error, "'" + entry + "': the value of " + name + " holds a control character");
            }
        }
    }
    return true;
}

bool board_set_config(const std::string& root, const std::string& key, const std::string& value) {
    // The value is checked before the file is opened, so a refused setting leaves board.conf
    // untouched.
    if (!writable_board(root) || !board_config_check(key, value, nullptr)) {
        return false;
    }
    // O_APPEND puts the line at the end, so a later value for the same key follows an earlier one;
    // the tftp script, for one, takes the last.
    int fd = open_board_file(root, "/sim/board.conf", O_WRONLY | O_APPEND);
    if (fd < 0) {
        return false;
    }
    std::string line = key + "=" + value + "\n";
    // The line goes out in a single write, and a short write counts as failure.
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return close(fd) == 0 && ok;
}

bool board_set_program(const std::string& root_given, const std::string& switch_path, const std::string& script_body) {
    // The root must pass the same character check board_resolve_root applies, in addition to
    // holding a board.
    if (!writable_board(root_given) || !switch_path_ok(switch_path) || !board_root_chars_safe(root_given)) {
        return false;
    }
    std::string root = trim_root(root_given);
    if (!make_board_dirs(root, parent_of(switch_path))) {
        return false;
    }
    std::string text = std::string("#!") + host_target("/bin/sh") + "\n" + script_body;
    // A trailing newline is added if the body lacks one; an empty body still ends with the
    // interpreter line's newline.
    if (text.back() != '\n') {
        text += '\n';
    }
    return write_board_text(root, switch_path, text, 0755);
}

namespace {

// The board scripts simboard writes itself, by switch path.
std::string generated_script(const std::string& switch_path) {
    // Regenerates the scripts board_create writes. Any other path gives "", and board_relocate
    // then keeps that script's body.
    if (switch_path == "/bin/backtrace") {
        return launcher_script();
    }
    if (switch_path == "/bin/tftp") {
        return tftp_script();
    }
    if (switch_path == "/usr/bin/rx") {
        return rx_script();
    }
    for (const char* name : kStandIns) {
        if (switch_path == std::string("/bin/") + name) {
            std::string tail =
                strcmp(name, "reboot") == 0 ? std::string("echo '") + kRebootLine + "'\nexit 0" : "exit 0";
            return standin_script(name, tail);
        }
    }
    return "";
}

}  // namespace

// Rewrites regular files in the bin directories whose first line is "#!ROOT/bin/sh" for another
// ROOT. old_root must not be null; it is cleared first and ends holding the last such root found.
// Directories that are missing are skipped.
bool board_relocate(const std::string& root_given, std::string* old_root, std::string* error) {
    old_root->clear();
    if (!writable_board(root_given)) {
        return set_error(error, root_given + " holds no simulated board");
    }
    const std::string root = trim_root(root_given);
    for (const char* dir : {"/bin", "/sbin", "/usr/bin", "/usr/sbin"}) {
        std::string host = board_file(root, dir, BoardPathUse::read);
        DIR* d = host.empty() ? nullptr : opendir(host.c_str());
        if (d == nullptr) {
            continue;
        }
        // Names are gathered first, so the directory is not read while its files are being
        // rewritten.
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d)) {
            names.emplace_back(e->d_name);
        }
        closedir(d);
        for (const std::string& name : names) {
            const std::string switch_path = std::string(dir) + "/" + name;
            struct stat st {};
            // Applet links and host links are skipped by lstat's S_ISREG, so only the board's own
            // files are read.
            if (name == "." || name == ".." || lstat((host + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                continue;
            }
            std::vector<uint8_t> bytes = read_board_file(root, switch_path);
            std::string text(bytes.begin(), bytes.end());
            size_t end = text.find('\n');
            // Boards laid out before the scripts found their own place
            // begin with "#!ROOT/bin/sh" and name ROOT in their text.
            const std::string first = text.substr(0, end);
            const std::string tail = "/bin/sh";
            // The first line must start with "#!/" and end with "/bin/sh", with something between:
            // "#!/old/board/bin/sh" gives "/old/board", while "#!/bin/sh" (9 characters) is
            // skipped.
            if (end == std::string::npos || first.size() <= 2 + tail.size() || first.rfind("#!/", 0) != 0 ||
                first.compare(first.size() - tail.size(), tail.size(), tail) != 0) {
                continue;
            }
            const std::string named = first.substr(2, first.size() - 2 - tail.size());
            // A script that already names this board's root is left alone.
            if (named == root) {
                continue;
            }
            *old_root = named;
            std::string fresh = generated_script(switch_path);
            if (fresh.empty()) {
                // A script not generated here keeps everything from its first newline on; only the
                // interpreter line changes.
                fresh = std::string("#!") + host_target("/bin/sh") + text.substr(end);
            }
            if (!write_board_text(root, switch_path, fresh, 0755)) {
                return set_error(error, "cannot write " + root + switch_path + ": " + strerror(errno));
            }
        }
    }
    return true;
}

std::string board_command_log(const std::string& root) {
    // A missing log reads as an empty string.
    std::vector<uint8_t> b = read_board_file(root, "/sim/commands.log");
    return std::string(b.begin(), b.end());
}

std::string board_i2c_log(const std::string& root) {
    std::vector<uint8_t> b = read_board_file(root, "/sim/i2c.log");
    return std::string(b.begin(), b.end());
}

std::string board_cpld_log(const std::string& root) {
    std::vector<uint8_t> b = read_board_file(root, "/sim/cpld.log");
    return std::string(b.begin(), b.end());
}
