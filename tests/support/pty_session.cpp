#include "tests/support/pty_session.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Reads what is available within timeout_ms; false at end of output.
bool read_some(PtySession& s, int timeout_ms) {
    if (s.master < 0) {
        return false;
    }
    pollfd p{s.master, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0) {
        return r == 0;
    }
    char buf[4096];
    ssize_t n = read(s.master, buf, sizeof buf);
    if (n > 0) {
        s.output.append(buf, static_cast<size_t>(n));
        return true;
    }
    // EIO: every slave descriptor is closed (the child and its children
    // ended).
    return n < 0 && errno == EINTR;
}

bool reap(PtySession& s, bool block) {
    if (s.exited || s.pid <= 0) {
        return s.exited;
    }
    int status = 0;
    pid_t r = waitpid(s.pid, &status, block ? 0 : WNOHANG);
    if (r == s.pid) {
        s.exited = true;
        s.status = status;
    }
    return s.exited;
}

// The child's count of read system calls so far, -1 when unknown.
long long read_calls(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/io";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    long long count = -1;
    char line[128];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "syscr: %lld", &count) == 1) {
            break;
        }
    }
    fclose(f);
    return count;
}

// The system call a process sleeps in, as /proc/PID/syscall shows it: its
// number and first argument. False while it runs or is not in a call.
bool blocked_in(pid_t pid, long* number, unsigned long* first) {
    std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    int fields = fscanf(f, "%ld 0x%lx", number, first);
    fclose(f);
    return fields == 2 && *number >= 0;
}

// /proc shows the numbers of the kernel's own system calls. A test built for
// another processor runs under qemu-user, which makes the host's calls in
// place of the program's (its poll may even become the host's ppoll), so
// SYS_read and SYS_poll of this program can name other calls there. The
// numbers are learned once from children that block in read, poll and
// ppoll, as this program makes those calls.
struct SleepingCalls {
    bool learned = false;
    long read = -1;
    long polls[2] = {-1, -1};
};
SleepingCalls sleeping_calls;

// Starts child(), waits until it sleeps in the same call for several
// samples in a row, and returns that call's number (-1 if it never does).
long learn_call(const std::function<void()>& child) {
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        child();
        _exit(0);
    }
    long found = -1;
    long previous = -1;
    int same = 0;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (found < 0 && Clock::now() < deadline) {
        long number = -1;
        unsigned long first = 0;
        if (blocked_in(pid, &number, &first) && number == previous) {
            if (++same == 5) {
                found = number;
            }
        } else {
            same = 0;
        }
        previous = number;
        usleep(2000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return found;
}

const SleepingCalls& learn_sleeping_calls() {
    if (sleeping_calls.learned) {
        return sleeping_calls;
    }
    int p[2];
    if (pipe(p) == 0) {
        sleeping_calls.read = learn_call([&] {
            char c;
            ssize_t n = read(p[0], &c, 1);
            (void)n;
        });
        sleeping_calls.polls[0] = learn_call([&] {
            pollfd pf{p[0], POLLIN, 0};
            poll(&pf, 1, -1);
        });
        sleeping_calls.polls[1] = learn_call([&] {
            pollfd pf{p[0], POLLIN, 0};
            ppoll(&pf, 1, nullptr, nullptr);
        });
        close(p[0]);
        close(p[1]);
    }
    sleeping_calls.learned = true;
    return sleeping_calls;
}

// True while the child sleeps in a read of descriptor 0, or in a poll (a
// non-blocking console is waited on that way).
bool waiting_for_input(pid_t pid) {
    const SleepingCalls& calls = learn_sleeping_calls();
    long number = -1;
    unsigned long first = 1;
    if (!blocked_in(pid, &number, &first)) {
        return false;  // "running", or not in a system call
    }
    if (number == calls.polls[0] || number == calls.polls[1]) {
        return true;
    }
    return number == calls.read && first == 0;
}

bool start(PtySession& s, const std::function<void()>& in_child) {
    // Output still buffered here would otherwise be written a second time
    // by the child, onto its terminal.
    fflush(nullptr);
    // A plain serial console: canonical mode, echo, signals from the
    // keyboard, CR translated to NL on input, NL to CR NL on output.
    struct termios t {};
    cfmakeraw(&t);
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 28;
    t.c_cc[VERASE] = 127;
    t.c_cc[VKILL] = 21;
    t.c_cc[VEOF] = 4;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    pid_t pid = forkpty(&s.master, nullptr, &t, &ws);
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        in_child();
        _exit(127);
    }
    s.pid = pid;
    fcntl(s.master, F_SETFD, FD_CLOEXEC);
    return true;
}

}  // namespace

bool pty_spawn(PtySession& s, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    if (argv.empty()) {
        return false;
    }
    return start(s, [&] {
        for (const std::string& e : env) {
            putenv(strdup(e.c_str()));
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        signal(SIGINT, SIG_DFL);
        execv(args[0], args.data());
        _exit(127);
    });
}

bool pty_fork(PtySession& s, const std::function<int()>& child) {
    return start(s, [&] {
        signal(SIGINT, SIG_DFL);
        int rc = child();
        fflush(nullptr);
        _exit(rc);
    });
}

void pty_send(PtySession& s, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size() && s.master >= 0) {
        ssize_t n = write(s.master, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<size_t>(n);
    }
}

bool pty_type_keys(PtySession& s, std::string_view bytes, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (s.master < 0 || reap(s, false)) {
            return false;
        }
        // Waiting in a read, in non-canonical mode, with the same read count
        // before and after: the child sleeps in a read that began after
        // everything typed before was taken (each read counts when it ends).
        long long before = read_calls(s.pid);
        bool waiting = waiting_for_input(s.pid);
        struct termios t {};
        bool raw = tcgetattr(s.master, &t) == 0 && (t.c_lflag & ICANON) == 0;
        long long after = read_calls(s.pid);
        if (waiting && raw && before >= 0 && before == after && before > s.key_reads) {
            if (!bytes.empty()) {
                s.key_reads = before;
                pty_send(s, bytes);
            }
            return true;
        }
        if (ms_left(deadline) == 0) {
            return false;
        }
        // Keep the child's output flowing while waiting.
        read_some(s, 1);
    }
}

void pty_hangup(PtySession& s) {
    if (s.master >= 0) {
        close(s.master);
        s.master = -1;
    }
}

bool pty_wait_stopped(PtySession& s, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(s.pid, &status, WUNTRACED | WNOHANG);
        if (r == s.pid && WIFSTOPPED(status)) {
            return true;
        }
        if (r == s.pid) {
            s.exited = true;
            s.status = status;
            return false;
        }
        if (r < 0 || s.exited || ms_left(deadline) == 0) {
            return false;
        }
        if (s.master < 0 || !read_some(s, 20)) {
            usleep(1000);
        }
    }
}

bool pty_expect(PtySession& s, std::string_view text, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t at = s.output.find(text, s.mark);
        if (at != std::string::npos) {
            s.mark = at + text.size();
            return true;
        }
        int left = ms_left(deadline);
        if (left == 0 || !read_some(s, left)) {
            size_t again = s.output.find(text, s.mark);
            if (again != std::string::npos) {
                s.mark = again + text.size();
                return true;
            }
            return false;
        }
    }
}

void pty_drain(PtySession& s, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (ms_left(deadline) > 0 && read_some(s, ms_left(deadline))) {
    }
}

int pty_wait(PtySession& s, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reap(s, false)) {
        if (ms_left(deadline) == 0) {
            kill(s.pid, SIGKILL);
            reap(s, true);
            return -1;
        }
        if (!read_some(s, 20)) {
            // Output closed: the child is ending; wait briefly for it.
            usleep(1000);
        }
    }
    // Collect what the child (or programs it started) left in the terminal.
    pty_drain(s, 50);
    return WIFEXITED(s.status) ? WEXITSTATUS(s.status) : -1;
}

void pty_close(PtySession& s) {
    if (s.pid > 0 && !reap(s, false)) {
        kill(s.pid, SIGKILL);
        reap(s, true);
    }
    if (s.master >= 0) {
        close(s.master);
        s.master = -1;
    }
}

std::string pty_tail(const PtySession& s) { return s.output.substr(s.mark < s.output.size() ? s.mark : s.output.size()); }
