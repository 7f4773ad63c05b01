/*
 * Provides throwaway directories and simulated boards for tests, and runs host programs while
 * capturing their output. TempBoard gets a fresh directory from its TempDir member, lays a board
 * out in it with board_create, saves three environment variables, points the simulated platform at
 * the board and calls platform_init. Its destructor restores the variables; the TempDir member is
 * destroyed afterwards and removes the tree. run_program spawns a program without a shell, sends
 * its output to files in a TempDir of its own and reads them back once the child is reaped.
 */
#include "tests/support/temp_board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board/platform.h"

extern char** environ;

namespace {

// Recorded for a variable that was unset; the destructor compares by content, so it unsets it
// again.
constexpr const char* kUnset = "\x01";
// The destructor restores all three, PATH included, although the constructor sets only the first
// two.
constexpr const char* kSavedVariables[] = {"BOOTMGR_SIM_ROOT", "BOOTMGR_SIM_TIME_SCALE", "PATH"};

}  // namespace

TempDir::TempDir() {
    char pattern[] = "/tmp/bootmgr-test.XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
        path_ = pattern;
    }
}

TempDir::~TempDir() {
    // Only ever our own mkdtemp directory; remove_all does not follow the
    // board's links to host programs.
    if (path_.rfind("/tmp/bootmgr-test.", 0) == 0) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

TempBoard::TempBoard(const BoardOptions& options) {
    if (!dir_.ok()) {
        error_ = "mkdtemp failed";
        return;
    }
    root_ = dir_.path() + "/board";
    // board_create may fail without filling error_, hence the generic text; saved_env_ stays
    // empty, so a failed board leaves the environment untouched.
    if (!board_create(root_, options, &error_)) {
        if (error_.empty()) {
            error_ = "board_create failed";
        }
        return;
    }
    for (const char* name : kSavedVariables) {
        const char* value = getenv(name);
        saved_env_.emplace_back(name, value != nullptr ? value : kUnset);
    }
    setenv("BOOTMGR_SIM_ROOT", root_.c_str(), 1);
    setenv("BOOTMGR_SIM_TIME_SCALE", "0.001", 1);
    platform_init();
}

TempBoard::~TempBoard() {
    for (const auto& [name, value] : saved_env_) {
        if (value == kUnset) {
            unsetenv(name.c_str());
        } else {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
}

std::vector<uint8_t> TempBoard::read(const std::string& switch_path) const {
    return board_read_file(root_, switch_path);
}

std::string TempBoard::read_text(const std::string& switch_path) const {
    std::vector<uint8_t> b = read(switch_path);
    return std::string(b.begin(), b.end());
}

bool TempBoard::exists(const std::string& switch_path) const {
    struct stat st {};
    // lstat, so a link counts as existing even when its target does not.
    return lstat(host_path(switch_path).c_str(), &st) == 0;
}

void TempBoard::reinit() const { platform_init(); }

std::vector<uint8_t> read_file_bytes(const std::string& path) { return read_host_file(path); }

bool write_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    // An empty vector skips fwrite and counts as written; fclose must also succeed, since buffered
    // data is flushed there.
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

RunResult run_program(const std::vector<std::string>& args) {
    RunResult r;
    TempDir dir;
    if (!dir.ok() || args.empty()) {
        r.err = "run_program: no temporary directory or no program";
        return r;
    }
    // posix_spawn takes non-const char* arguments, so the strings are copied first.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string out = dir.file("out"), err = dir.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // argv[0] is used as the path, with no PATH search; the child gets this process's environment.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        r.err = "run_program: cannot run " + args[0];
        return r;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            break;
        }
    }
    // A child killed by a signal gives -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::vector<uint8_t> o = read_file_bytes(out), e = read_file_bytes(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

RunResult run_imgtool(std::vector<std::string> args) {
    const char* tool = getenv("IMGTOOL_BINARY");
    if (tool == nullptr) {
        RunResult r;
        r.err = "IMGTOOL_BINARY is not set";
        return r;
    }
    // The tool's path becomes argv[0].
    args.insert(args.begin(), tool);
    return run_program(args);
}
