// Drives a program through a pseudo-terminal, as an operator at the serial
// console would: the child gets the terminal as its controlling terminal and
// as standard input, output and error; the test types bytes (Ctrl-C
// included: the line discipline turns byte 3 into SIGINT) and reads back
// everything the child printed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct PtySession {
    int master = -1;
    pid_t pid = -1;
    std::string output;     // everything read from the terminal so far
    size_t mark = 0;        // pty_expect searches from here and moves it on
    int status = -1;        // wait status once the child has ended
    bool exited = false;
    long long key_reads = -1;  // the child's read count when pty_type_keys last typed
};

// Starts argv[0] (an absolute path) with the environment of this process
// plus the NAME=VALUE entries of env. Returns false when it cannot start.
bool pty_spawn(PtySession& s, const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// Runs child() in a forked process on the terminal; its result is the exit
// status. For driving code in-process (console functions).
bool pty_fork(PtySession& s, const std::function<int()>& child);

// Writes bytes to the terminal as typed input.
void pty_send(PtySession& s, std::string_view bytes);
// For a child that reads its terminal a key at a time in non-canonical mode
// (the console's key reads): waits until it is blocked reading its terminal
// in that mode, having read again since the previous call (so everything
// typed before has been taken), then writes bytes. Bytes written at once then
// all reach the terminal while it is in that mode: the line discipline
// neither echoes nor edits them. With no bytes it only waits. False on
// time-out or when the child has ended.
bool pty_type_keys(PtySession& s, std::string_view bytes, int timeout_ms = 10000);
// Drops the line: closes the terminal's master side without killing the
// child, which sees a hang-up (SIGHUP, then end of input).
void pty_hangup(PtySession& s);
// Waits until the child has stopped itself (SIGSTOP, as the simulated board's
// "N:stop" faults do), reading its output meanwhile; false on time-out or
// when it ended instead. Continue it with kill(pid, SIGCONT).
bool pty_wait_stopped(PtySession& s, int timeout_ms = 10000);
// Reads output until text appears after the mark (the mark then moves past
// it) or the time runs out; false on time-out or end of output.
bool pty_expect(PtySession& s, std::string_view text, int timeout_ms = 10000);
// Reads whatever output arrives within timeout_ms.
void pty_drain(PtySession& s, int timeout_ms);
// Waits for the child to end, reading its output meanwhile; returns the exit
// status (WEXITSTATUS) or -1 on time-out (the child is then killed) or when
// it died by a signal.
int pty_wait(PtySession& s, int timeout_ms = 20000);
// Kills the child if it still runs and closes the terminal.
void pty_close(PtySession& s);

// Output since the last mark, for failure messages.
std::string pty_tail(const PtySession& s);
