// Board files by switch path for the board layout (sim/board_parts.h), and
// the whole files, slots and logs of sim/board_layout.h.
#include "sim/board_parts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes a whole file, replacing what was there. A symlink or a hard link in
// its place is removed, never written through: the board links to host
// programs, and writing through such a link would overwrite the host's file.
bool write_host_file(const std::string& path, const uint8_t* data, size_t length, mode_t mode) {
    // lstat sees the link itself, not its target. A link count above 1 means another name shares
    // the file's data, so the name is unlinked and a new file is created in its place.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_nlink > 1) && unlink(path.c_str()) != 0) {
        return false;
    }
    // O_NOFOLLOW makes the open fail if a symlink reappears between the unlink and the open;
    // O_TRUNC drops the old contents of a file that is kept.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    // write may take only part of the data, so the loop advances by what was written. EINTR is
    // retried, and any other error or a zero-byte write ends the loop with failure.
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
    // open applies mode only when it creates the file, and then under the umask, so fchmod sets it
    // in every case.
    ok = fchmod(fd, mode) == 0 && ok;
    // A write error can first show up at close, so close's result counts too.
    return close(fd) == 0 && ok;
}

}  // namespace

bool layout_is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool layout_exists_no_follow(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// "/a/b" gives "/a"; "/a" and a name without a slash both give "/".
std::string layout_parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Keeps a lone "/" as it is: "/x//" becomes "/x", and "/" stays "/".
std::string layout_trim_root(const std::string& root) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') {
        r.pop_back();
    }
    return r;
}

// Always returns false, so that a caller can return layout_error(...) in one step.
bool layout_error(std::string* error, const std::string& message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

// The root is trimmed so that "/x/" and "/x" resolve alike. An empty result means the path was
// refused or could not be looked up, and callers such as make_board_dirs read errno after it.
std::string board_file(const std::string& root, const std::string& switch_path, BoardPathUse use) {
    std::string host;
    return board_resolve_path(layout_trim_root(root), switch_path, use, &host) ? host : std::string();
}

// Looks the directory up for reading first. On ENOENT it makes the parent by recursion, stopping
// at "/", and then asks again for writing, which accepts a final component that does not exist
// yet.
bool make_board_dirs(const std::string& root, const std::string& switch_dir) {
    std::string host = board_file(root, switch_dir, BoardPathUse::read);
    if (host.empty()) {
        if (errno != ENOENT || switch_dir == "/" || !make_board_dirs(root, layout_parent_of(switch_dir))) {
            return false;
        }
        host = board_file(root, switch_dir, BoardPathUse::write);
        if (host.empty()) {
            return false;
        }
    }
    // An existing directory is accepted as it is; otherwise one is made with mode 0755.
    return layout_is_directory(host) || mkdir(host.c_str(), 0755) == 0;
}

bool write_board_file(const std::string& root, const std::string& switch_path, const uint8_t* data, size_t length,
                      mode_t mode) {
    // The name use lets the final component be missing or a link; write_host_file then removes a
    // link rather than writing through it.
    std::string host = board_file(root, switch_path, BoardPathUse::name);
    return !host.empty() && write_host_file(host, data, length, mode);
}

bool write_board_file(const std::string& root, const std::string& switch_path, const std::vector<uint8_t>& bytes,
                      mode_t mode) {
    return write_board_file(root, switch_path, bytes.data(), bytes.size(), mode);
}

bool write_board_text(const std::string& root, const std::string& switch_path, const std::string& text,
                      mode_t mode) {
    return write_board_file(root, switch_path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), mode);
}

int open_board_file(const std::string& root, const std::string& switch_path, int flags) {
    std::string host = board_file(root, switch_path, BoardPathUse::name);
    // O_NOFOLLOW refuses a symlink as the final component, and fstat checks the object that was
    // actually opened.
    int fd = host.empty() ? -1 : open(host.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1)) {
        close(fd);
        return -1;
    }
    return fd;
}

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
    return host.empty() ? std::vector<uint8_t>() : read_host_file(host);
}

bool layout_switch_path_ok(const std::string& switch_path) {
    // Relative paths and "/" alone are refused. Each component is then checked, so "/a/../b" is
    // refused while "/a/.../b" and "/a/./b" pass.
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
    // An embedded NUL would cut the path short once it is passed to the C calls.
    return switch_path.find('\0') == std::string::npos;
}

bool writable_board(const std::string& root) {
    std::string r = layout_trim_root(root);
    // "/" and relative roots are refused before the board check.
    return r.size() > 1 && r[0] == '/' && board_looks_like_board(r);
}

std::vector<uint8_t> read_host_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    // Reads in 64 KiB pieces. A read error ends the loop just as end of file does, and returns the
    // bytes gathered so far.
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    fclose(f);
    return bytes;
}

bool board_set_slot(const std::string& root, int slot, const std::vector<uint8_t>& image) {
    // Only slots 1 and 2 exist, stored as /user/images/image1 and image2.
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
    if (!writable_board(root) || !layout_switch_path_ok(switch_path)) {
        return false;
    }
    std::string path = board_file(root, switch_path, BoardPathUse::name);
    struct stat st {};
    // An existing regular /dev/mtd-* file keeps its size. Data shorter than the partition is
    // padded with 0xFF, like erased flash: 100 bytes into a 512 KiB partition leave the rest 0xFF.
    // Longer data is refused.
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
    // Any other path gets its missing parent directories made inside the board first.
    if (!make_board_dirs(root, layout_parent_of(switch_path))) {
        return false;
    }
    return write_board_file(root, switch_path, bytes, 0644);
}

std::vector<uint8_t> board_read_file(const std::string& root, const std::string& switch_path) {
    if (!layout_switch_path_ok(switch_path)) {
        return {};
    }
    return read_board_file(root, switch_path);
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
