// Shell commands and exec on the simulated board. Commands run the board's
// own /bin/sh with PATH limited to the board's bin directories (set by
// platform_init); every absolute path in a command text is mapped under the
// board root (except /dev/null) and must lead to a place inside it, else the
// command is not run at all. What the command's programs then do on their
// own (tar unpacking an archive's symlinks, an image's install hook) is
// theirs: they are host processes, and the board is no sandbox for them.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board/platform.h"
#include "sim/board_root.h"
#include "sim/sim_board.h"
#include "sim/sim_powercut.h"

namespace {

// Characters after which a '/' starts a path: the start, a blank, a quote,
// '=', ':', '(', ';', '&', '|', '<' or '>'.
constexpr const char* kBeforePath = " \t\n\"'=:(;&|<>";
// Characters that end a path.
constexpr const char* kAfterPath = " \t\n\"';&|<>)";

bool is_dev_null(const char* p) {
    return strncmp(p, "/dev/null", 9) == 0 && (p[9] == '\0' || strchr(kAfterPath, p[9]) != nullptr);
}

// A path of a command may not exist yet (the command makes it): then its
// nearest existing ancestor must resolve inside, and nothing after that may
// climb out with "..". A host device behind a board name counts as outside.
bool command_path_inside(std::string path) {
    for (;;) {
        std::string host;
        if (board_resolve_path(sim_board.root, path, BoardPathUse::read, &host)) {
            return !board_host_device(path, host);
        }
        if ((errno != ENOENT && errno != ENOTDIR) || path == "/") {
            return false;
        }
        size_t slash = path.rfind('/');
        if (path.compare(slash + 1, std::string::npos, "..") == 0) {
            return false;
        }
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

// Maps every absolute path in a shell command under the board root and
// collects the paths as the switch names them.
std::string map_command(const char* command, std::vector<std::string>* paths) {
    std::string out;
    const char* p = command;
    char prev = ' ';
    while (*p != '\0') {
        if (*p == '/' && strchr(kBeforePath, prev) != nullptr) {
            if (is_dev_null(p)) {
                out += "/dev/null";
                p += 9;
                prev = 'l';
                continue;
            }
            paths->emplace_back(p, strcspn(p, kAfterPath));
            out += sim_board.root;
        }
        out += *p;
        prev = *p++;
    }
    return out;
}

int run_shell(const std::string& mapped) {
    std::string shell = sim_board.root + "/bin/sh";
    // As system(3): SIGINT and SIGQUIT are ignored and SIGCHLD blocked in the
    // caller while the command runs.
    struct sigaction ignore {}, old_int {}, old_quit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old_mask);

    int status = -1;
    pid_t pid = fork();
    if (pid == 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        execl(shell.c_str(), "sh", "-c", mapped.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return status;
}

}  // namespace

int platform_system(const char* command) {
    if (command == nullptr) {
        return 1;
    }
    fflush(nullptr);  // the console text so far comes before the command's
    std::vector<std::string> paths;
    std::string mapped = map_command(command, &paths);
    for (const std::string& path : paths) {
        if (!command_path_inside(path)) {
            // As if the shell could not be run: nothing of it happened.
            fprintf(stderr, "bootmgr (simulated board): %s leads out of the board root; command not run\n",
                    path.c_str());
            errno = EACCES;
            return -1;
        }
    }
    return run_shell(mapped);
}

int platform_exec(const char* program) {
    std::string host;
    if (program == nullptr || !board_resolve_path(sim_board.root, program, BoardPathUse::read, &host)) {
        return -1;
    }
    fflush(nullptr);  // exec discards what stdio still buffers
    sim_powercut_record_count();  // no exit handler runs after the exec
    return execl(host.c_str(), program, static_cast<char*>(nullptr));
}
