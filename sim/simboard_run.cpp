// simboard run: the boot manager on the board, in this terminal or on a
// pseudo-terminal of its own, with a TFTP server for the run on request.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "sim/board_layout.h"
#include "sim/simboard.h"

#ifndef BOOTMGR_BINARY
#define BOOTMGR_BINARY "bootmgr"
#endif

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// A UDP port on 127.0.0.1 that nothing uses now.
int free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

constexpr const char* kTftpServer = "/usr/sbin/in.tftpd";

// in.tftpd (tftpd-hpa) serving dir on 127.0.0.1 in the foreground. Its
// pid, or -1 with a message.
pid_t start_tftp_server(const std::string& dir, int port, std::string* error) {
    if (access(kTftpServer, X_OK) != 0) {
        *error = std::string(kTftpServer) + " is missing: install the tftpd-hpa package";
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        const std::string address = "127.0.0.1:" + std::to_string(port);
        execl(kTftpServer, "in.tftpd", "-L", "-a", address.c_str(), "-s", dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        *error = std::string("cannot start ") + kTftpServer + ": " + strerror(errno);
        return -1;
    }
    // It binds at once; one that cannot (a port taken meanwhile, no chroot
    // without root) has ended within this time.
    for (int i = 0; i < 20; i++) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            *error = std::string(kTftpServer) + " could not serve " + dir + " on 127.0.0.1:" + std::to_string(port) +
                     " (it needs root to enter the directory)";
            return -1;
        }
        usleep(10000);
    }
    return pid;
}

void stop_process(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                return;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

int wait_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A pseudo-terminal's master side with its slave's path.
struct Pty {
    int master = -1;
    std::string path;
};

bool open_pty(Pty* pty, std::string* error) {
    pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* name = pty->master >= 0 && grantpt(pty->master) == 0 && unlockpt(pty->master) == 0
                           ? ptsname(pty->master)
                           : nullptr;
    if (name == nullptr) {
        *error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
        return false;
    }
    pty->path = name;
    return true;
}

// Bytes on their way to one side, kept while that side does not take them.
// Past a megabyte what nobody reads is dropped, as on a serial line.
struct Pending {
    std::string bytes;
    void add(const char* p, size_t n) {
        if (bytes.size() + n <= (1u << 20)) {
            bytes.append(p, n);
        }
    }
    void flush(int fd) {
        while (!bytes.empty()) {
            ssize_t n = write(fd, bytes.data(), bytes.size());
            if (n <= 0) {
                return;
            }
            bytes.erase(0, static_cast<size_t>(n));
        }
    }
};

// The console on a pseudo-terminal of its own, as a serial port: the boot
// manager's terminal (board) has a line discipline, so a Ctrl-C typed by
// the operator is an interrupt, and its speed changes land there; the
// operator's terminal (line) is raw, and the bytes are relayed both ways.
// simboard holds the operator's side open, so that terminal programs may
// come and go; what the board prints meanwhile waits for the next reader.
int run_on_pty(const std::string& root, pid_t* tftpd) {
    Pty board, line;
    std::string error;
    if (!open_pty(&board, &error) || !open_pty(&line, &error)) {
        return simboard_fail(error);
    }
    int line_slave = open(line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (line_slave < 0 || tcgetattr(line_slave, &raw) != 0) {
        return simboard_fail("cannot open " + line.path + ": " + strerror(errno));
    }
    cfmakeraw(&raw);
    tcsetattr(line_slave, TCSANOW, &raw);
    printf("simboard: console on %s (picocom -b 115200 %s; the board runs now)\n", line.path.c_str(),
           line.path.c_str());
    fflush(stdout);

    pid_t child = fork();
    if (child < 0) {
        return simboard_fail(std::string("cannot start the boot manager: ") + strerror(errno));
    }
    if (child == 0) {
        setsid();
        int tty = open(board.path.c_str(), O_RDWR);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) {
            _exit(127);
        }
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        if (tty > 2) {
            close(tty);
        }
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        if (chdir(root.c_str()) != 0) {
            _exit(127);
        }
        execl(BOOTMGR_BINARY, "bootmgr", static_cast<char*>(nullptr));
        fprintf(stderr, "simboard: cannot run %s: %s\n", BOOTMGR_BINARY, strerror(errno));
        _exit(127);
    }
    fcntl(board.master, F_SETFL, O_NONBLOCK);
    fcntl(line.master, F_SETFL, O_NONBLOCK);
    Pending to_line, to_board;
    int status = 0;
    bool child_done = false;
    bool board_open = true;
    time_t hung_up_at = 0;
    for (;;) {
        if (!child_done && waitpid(child, &status, WNOHANG) == child) {
            child_done = true;
        }
        if (stop_requested && !child_done && board_open) {
            // The line is dropped: the board's terminal hangs up (SIGHUP to
            // the boot manager, its reads find the end of input).
            close(board.master);
            board.master = -1;
            board_open = false;
            hung_up_at = time(nullptr);
        }
        if (!child_done && hung_up_at != 0 && time(nullptr) - hung_up_at >= 5) {
            kill(child, SIGKILL);  // one that went on regardless
            hung_up_at = 0;
        }
        if (!board_open && child_done) {
            break;
        }
        pollfd fds[2] = {{board.master, static_cast<short>(board_open ? POLLIN : 0), 0},
                         {line.master, static_cast<short>(POLLIN | (to_line.bytes.empty() ? 0 : POLLOUT)), 0}};
        if (!to_board.bytes.empty()) {
            fds[0].events |= POLLOUT;
        }
        int ready = poll(fds, 2, child_done ? 200 : 100);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready == 0 && child_done) {
            break;  // the board's programs have all ended, or hold the line quietly
        }
        char buf[4096];
        if (board_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(board.master, buf, sizeof buf);
            if (n > 0) {
                to_line.add(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                board_open = false;  // every program on the board's terminal has ended
            }
        }
        if (fds[1].revents & POLLIN) {
            ssize_t n = read(line.master, buf, sizeof buf);
            if (n > 0) {
                to_board.add(buf, static_cast<size_t>(n));
            }
        }
        to_line.flush(line.master);
        if (board_open) {
            to_board.flush(board.master);
        }
    }
    if (!child_done) {
        waitpid(child, &status, 0);
    }
    // What the board printed last goes to the line before simboard lets go
    // of it, for a terminal still reading.
    for (int i = 0; i < 100 && !to_line.bytes.empty(); i++) {
        to_line.flush(line.master);
        usleep(10000);
    }
    usleep(100000);
    close(line_slave);
    close(line.master);
    if (board.master >= 0) {
        close(board.master);
    }
    stop_process(*tftpd);
    *tftpd = -1;
    return wait_status(status);
}

}  // namespace

int simboard_run(const std::string& root, int argc, char** argv) {
    bool console_pty = false;
    std::string tftp_dir;
    for (int i = 0; i < argc; i++) {
        const std::string opt = argv[i];
        if (opt == "--console-pty") {
            console_pty = true;
            continue;
        }
        if (opt != "--time-scale" && opt != "--tftp-dir") {
            return simboard_unexpected(argv[i]);
        }
        if (i + 1 >= argc) {
            return simboard_usage_error(opt + (opt == "--time-scale" ? " needs a factor" : " needs a directory"));
        }
        const char* value = argv[++i];
        if (opt == "--time-scale") {
            char* end = nullptr;
            double scale = strtod(value, &end);
            if (end == value || *end != '\0' || !(scale > 0) || !std::isfinite(scale)) {
                return simboard_fail(
                    std::string("--time-scale takes a factor above 0 (0.01: a hundred times as fast), not '") + value +
                    "'");
            }
            setenv("BOOTMGR_SIM_TIME_SCALE", value, 1);
        } else {
            char resolved[PATH_MAX];
            struct stat st {};
            if (value[0] == '-' || realpath(value, resolved) == nullptr || stat(resolved, &st) != 0 ||
                !S_ISDIR(st.st_mode)) {
                return simboard_fail(
                    std::string("--tftp-dir takes a directory: ") + value +
                    (value[0] == '-' ? "" : std::string(": ") + strerror(errno != 0 ? errno : ENOTDIR)));
            }
            tftp_dir = resolved;
        }
    }
    // A board laid out elsewhere (copied or moved) by an older simboard has
    // scripts that name that place: they are made for this one.
    std::string old_root, error;
    if (!board_relocate(root, &old_root, &error)) {
        return simboard_fail(error);
    }
    if (!old_root.empty()) {
        fprintf(stderr, "simboard: %s was laid out at %s; its programs now work here\n", root.c_str(),
                old_root.c_str());
    }
    setenv("BOOTMGR_SIM_ROOT", root.c_str(), 1);
    unsetenv("BOOTMGR_SIM_TFTP_PORT");
    if (!console_pty && tftp_dir.empty()) {
        // Relative paths of anything the boot manager starts stay in the board.
        if (chdir(root.c_str()) != 0) {
            return simboard_fail("cannot enter " + root + ": " + strerror(errno));
        }
        execl(BOOTMGR_BINARY, "bootmgr", static_cast<char*>(nullptr));
        return simboard_fail(std::string("cannot run ") + BOOTMGR_BINARY + ": " + strerror(errno));
    }
    struct sigaction stop {};
    stop.sa_handler = request_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    // In this terminal the boot manager takes Ctrl-C itself; with a
    // pseudo-terminal of its own, Ctrl-C here ends the run.
    if (console_pty) {
        sigaction(SIGINT, &stop, nullptr);
    } else {
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
    }
    pid_t tftpd = -1;
    if (!tftp_dir.empty()) {
        int port = free_udp_port();
        if (port <= 0 || (tftpd = start_tftp_server(tftp_dir, port, &error)) < 0) {
            return simboard_fail(error.empty() ? "no free UDP port on 127.0.0.1" : error);
        }
        setenv("BOOTMGR_SIM_TFTP_PORT", std::to_string(port).c_str(), 1);
        fprintf(stderr, "simboard: TFTP server for %s on 127.0.0.1 port %d (server address 127.0.0.1)\n",
                tftp_dir.c_str(), port);
    }
    if (console_pty) {
        return run_on_pty(root, &tftpd);
    }
    pid_t child = fork();
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        if (chdir(root.c_str()) != 0) {
            _exit(127);
        }
        execl(BOOTMGR_BINARY, "bootmgr", static_cast<char*>(nullptr));
        fprintf(stderr, "simboard: cannot run %s: %s\n", BOOTMGR_BINARY, strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            break;
        }
        if (stop_requested) {
            kill(child, SIGTERM);
            stop_requested = 0;
        }
    }
    stop_process(tftpd);
    return child > 0 ? wait_status(status)
                     : simboard_fail(std::string("cannot start the boot manager: ") + strerror(errno));
}

