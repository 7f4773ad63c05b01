// Console input driven through a real pseudo-terminal: a child process runs
// the console function with the terminal as its console, the test types keys
// as an operator would and compares the exact bytes echoed. What the function
// returned comes back through a pipe, so the terminal carries only the
// console's own output.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "console/console.h"
#include "process/process.h"
#include "tests/support/pty_session.h"

namespace {

struct ConsoleChild {
    PtySession pty;
    int result = -1;  // read end of the child's result pipe
    ~ConsoleChild() {
        pty_close(pty);
        if (result >= 0) {
            close(result);
        }
    }
};

// Starts body in a child on a new terminal; its return value is the result.
void start_child(ConsoleChild& c, const std::function<std::string()>& body) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bool started = pty_fork(c.pty, [&] {
        close(fds[0]);
        std::string out = body();
        fflush(stdout);
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) {
                return 1;
            }
            done += static_cast<size_t>(n);
        }
        return 0;
    });
    close(fds[1]);
    c.result = fds[0];
    ASSERT_TRUE(started);
}

// Waits for the child to end normally and returns its result.
std::string finish_child(ConsoleChild& c, int timeout_ms = 20000) {
    EXPECT_EQ(pty_wait(c.pty, timeout_ms), 0) << "child did not end normally; output: " << c.pty.output;
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(c.result, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Changes the child's console settings before the function under test runs.
void change_console(const std::function<void(termios&)>& change) {
    termios t{};
    tcgetattr(0, &t);
    change(t);
    tcsetattr(0, TCSANOW, &t);
}

constexpr size_t kCanary = 4;

// Runs console_read_line over a buffer of capacity plus a guard area and
// returns the whole buffer, guard included.
std::string read_line_body(size_t capacity) {
    std::string buffer(capacity + kCanary, '\x5a');
    char* returned = console_read_line(buffer.data(), capacity);
    if (returned != buffer.data()) {
        return "wrong pointer returned";
    }
    return buffer;
}

// What the buffer must hold for text: text, zeros to the capacity, guard.
std::string buffer_holding(const std::string& text, size_t capacity) {
    return text + std::string(capacity - text.size(), '\0') + std::string(kCanary, '\x5a');
}

struct EditCase {
    const char* name;
    size_t capacity;
    std::string text;  // typed first, then the cursor is put at `cursor`
    size_t cursor;
    std::string keys;
    std::string echo;      // bytes echoed for keys
    std::string expected;  // text when Enter follows keys
};

// Echo bytes of the editing keys, from a line already typed. Enter (CR, sent
// after the keys) echoes a newline, which the terminal shows as CR LF.
const EditCase kEditCases[] = {
    {"EnterFirst", 128, "", 0, "", "", ""},
    {"BackspaceAtStart", 128, "", 0, "\x7f\b", "", ""},
    {"BackspaceAtStartOfText", 128, "abc", 0, "\x7f", "", "abc"},
    {"RightAtEnd", 128, "ab", 2, "\x06", "", "ab"},
    {"InsertInMiddle", 128, "ac", 1, "b", "bc\b", "abc"},
    {"InsertAtStart", 128, "bc", 0, "a", "abc\b\b", "abc"},
    {"InsertTwiceMovesCursor", 128, "ad", 1, "bc", "bd\bcd\b", "abcd"},
    {"BackspaceAtEnd", 128, "abc", 3, "\x7f", "\b \b", "ab"},
    {"BackspaceAfterFirst", 128, "abc", 1, "\x7f", "\bbc \b\b\b", "bc"},
    {"BackspaceThenInsertAtStart", 128, "abc", 1, "\bX", "\bbc \b\b\bXbc\b\b", "Xbc"},
    {"DeleteUnderCursor", 128, "abc", 1, "\x04", "c \b\b", "ac"},
    {"DeleteAtEnd", 128, "abc", 3, "\x04", "", "abc"},
    {"StartOfLine", 128, "abcd", 3, "\x01", "\b\b\b", "abcd"},
    {"StartOfLineAtStart", 128, "ab", 0, "\x01", "", "ab"},
    {"LeftAndRight", 128, "ab", 2, "\x02\x02\x02\x06", "\b\ba", "ab"},
    {"ArrowRight", 128, "abc", 1, "\x1b[C", "b", "abc"},
    {"ArrowLeft", 128, "abc", 1, "\x1b[D", "\b", "abc"},
    {"ArrowWithParameters", 128, "abc", 1, "\x1b[1;5C", "b", "abc"},
    {"ArrowUpIgnored", 128, "abc", 1, "\x1b[A", "", "abc"},
    {"DeleteKeySequenceIgnored", 128, "abc", 1, "\x1b[3~", "", "abc"},
    {"EscapeThenLetterInserts", 128, "ab", 2, "\x1bx", "x", "abx"},
    {"EscapeThenBackspaceDeletesOne", 128, "abc", 3, "\x1b\x7f", "\b \b", "ab"},
    {"EscapeEscapeThenSequence", 128, "ab", 0, "\x1b\x1b[C", "a", "ab"},
    {"HighByteInserted", 128, "ab", 1, "\xe9", "\xe9\x62\b", "a\xe9\x62"},
    {"OtherControlKeysRing", 128, "ab", 1, std::string("\x05\x09\x0b\x0c\x1a\x1f", 6), "\a\a\a\a\a\a", "ab"},
    {"NulKeyRings", 128, "", 0, std::string(1, '\0'), "\a", ""},
    {"Capacity18", 18, "", 0, "abcdefghijklmnopqr", "abcdefghijklmnopq\a", "abcdefghijklmnopq"},
    {"Capacity8", 8, "", 0, "12345678", "1234567\a", "1234567"},
    {"FullLineRingsInMiddle", 8, "1234567", 3, "x", "\a", "1234567"},
    {"FullLineTakesKeyAfterDelete", 8, "1234567", 7, "\x7fx", "\b \bx", "123456x"},
    {"CapacityOne", 1, "", 0, "a", "\a", ""},
};

void PrintTo(const EditCase& e, std::ostream* os) { *os << e.name; }

class LineEditing : public ::testing::TestWithParam<EditCase> {};

TEST_P(LineEditing, EchoesExactBytesAndKeepsText) {
    const EditCase& e = GetParam();
    // Put the line in place: type the text, go to the start, step right.
    std::string setup = e.text + "\x01" + std::string(e.cursor, '\x06');
    std::string setup_echo = e.text + std::string(e.text.size(), '\b') + e.text.substr(0, e.cursor);

    ConsoleChild c;
    start_child(c, [&] { return read_line_body(e.capacity); });
    ASSERT_TRUE(pty_type_keys(c.pty, setup + e.keys + "\r"));
    std::string result = finish_child(c);

    EXPECT_EQ(c.pty.output, setup_echo + e.echo + "\r\n");
    EXPECT_EQ(result, buffer_holding(e.expected, e.capacity));
}

INSTANTIATE_TEST_SUITE_P(Console, LineEditing, ::testing::ValuesIn(kEditCases),
                         [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

TEST(ConsoleLine, EscapeSequencesSplitAcrossReads) {
    ConsoleChild c;
    start_child(c, [] { return read_line_body(32); });
    ASSERT_TRUE(pty_type_keys(c.pty, "abc"));
    // Cursor left, its bytes arriving one at a time.
    for (const char* part : {"\x1b", "[", "D"}) {
        ASSERT_TRUE(pty_type_keys(c.pty, part));
    }
    // Cursor right with parameters, split after ESC and inside them.
    for (const char* part : {"\x1b", "[1", ";", "5C"}) {
        ASSERT_TRUE(pty_type_keys(c.pty, part));
    }
    // A lone ESC followed later by a letter: the letter is inserted.
    ASSERT_TRUE(pty_type_keys(c.pty, "\x1b"));
    ASSERT_TRUE(pty_type_keys(c.pty, "x"));
    ASSERT_TRUE(pty_type_keys(c.pty, "\r"));
    std::string result = finish_child(c);

    EXPECT_EQ(c.pty.output, "abc\bcx\r\n");
    EXPECT_EQ(result, buffer_holding("abcx", 32));
}

struct EnterCase {
    const char* name;
    bool translate_cr;  // the console's ICRNL
    const char* key;
};

void PrintTo(const EnterCase& e, std::ostream* os) { *os << e.name; }

class EnterKey : public ::testing::TestWithParam<EnterCase> {};

TEST_P(EnterKey, EndsTheLineWithoutLineEndInText) {
    const EnterCase& e = GetParam();
    ConsoleChild c;
    start_child(c, [&] {
        if (!e.translate_cr) {
            change_console([](termios& t) { t.c_iflag &= ~static_cast<tcflag_t>(ICRNL); });
        }
        return read_line_body(16);
    });
    ASSERT_TRUE(pty_type_keys(c.pty, std::string("ok") + e.key + "more\r"));
    std::string result = finish_child(c);
    EXPECT_EQ(c.pty.output, "ok\r\n");
    EXPECT_EQ(result, buffer_holding("ok", 16));
}

INSTANTIATE_TEST_SUITE_P(Console, EnterKey,
                         ::testing::Values(EnterCase{"CrTranslated", true, "\r"}, EnterCase{"CrAsIs", false, "\r"},
                                           EnterCase{"LfTranslating", true, "\n"}, EnterCase{"LfAsIs", false, "\n"}),
                         [](const ::testing::TestParamInfo<EnterCase>& info) { return info.param.name; });

// The terminal's modes and control characters. Not the whole structure: its
// padding and speed copies are whatever tcgetattr's caller had there when
// the terminal layer does not fill them (qemu-user leaves them).
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_line == b.c_line && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(ConsoleKey, RawOnlyForTheReadAndSettingsRestored) {
    ConsoleChild c;
    start_child(c, [] {
        // An unusual setting that raw key mode must keep: no CR translation.
        change_console([](termios& t) { t.c_iflag &= ~static_cast<tcflag_t>(ICRNL); });
        termios before{};
        tcgetattr(0, &before);
        uint8_t key = console_read_key();
        termios after{};
        tcgetattr(0, &after);
        std::string out(reinterpret_cast<const char*>(&before), sizeof before);
        out += same_settings(before, after) ? "restored" : "changed";
        out += static_cast<char>(key);
        return out;
    });
    // The child now waits for its key: look at the terminal's settings.
    ASSERT_TRUE(pty_type_keys(c.pty, ""));
    termios during{};
    ASSERT_EQ(tcgetattr(c.pty.master, &during), 0);
    ASSERT_TRUE(pty_type_keys(c.pty, "\r"));
    std::string result = finish_child(c);

    ASSERT_EQ(result.size(), sizeof(termios) + strlen("restored") + 1);
    termios before{};
    memcpy(&before, result.data(), sizeof before);
    EXPECT_EQ(result.substr(sizeof before), std::string("restored\r"));
    EXPECT_EQ(c.pty.output, "");  // nothing echoed by the terminal itself
    EXPECT_EQ(during.c_lflag, before.c_lflag & ~static_cast<tcflag_t>(ICANON | ECHO));
    EXPECT_EQ(during.c_iflag, before.c_iflag);
    EXPECT_EQ(during.c_oflag, before.c_oflag);
    EXPECT_EQ(during.c_cflag, before.c_cflag);
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    EXPECT_EQ(during.c_cc[VINTR], before.c_cc[VINTR]);
}

std::string key_and_flag(uint8_t key) {
    return std::to_string(key) + "," + std::to_string(static_cast<int>(interrupt_flag));
}

TEST(ConsoleInterrupt, CtrlCRaisesSignalAndKeyReadReturnsZero) {
    ConsoleChild c;
    start_child(c, [] {
        install_interrupt_handler();
        uint8_t key = console_read_key();
        std::string out = key_and_flag(key);
        // The next key is read normally.
        out += ";" + key_and_flag(console_read_key());
        return out;
    });
    ASSERT_TRUE(pty_type_keys(c.pty, "\x03"));
    ASSERT_TRUE(pty_type_keys(c.pty, "k"));
    EXPECT_EQ(finish_child(c), "0,1;107,1");
    EXPECT_EQ(c.pty.output, "");
}

TEST(ConsoleInterrupt, CtrlCInLineRingsAndCallerSeesFlag) {
    ConsoleChild c;
    start_child(c, [] {
        install_interrupt_handler();
        std::string buffer = read_line_body(16);
        return buffer + std::to_string(static_cast<int>(interrupt_flag));
    });
    ASSERT_TRUE(pty_type_keys(c.pty, "ab"));
    // Take the echo first: the interrupt discards output not yet read.
    ASSERT_TRUE(pty_expect(c.pty, "ab"));
    ASSERT_TRUE(pty_type_keys(c.pty, "\x03"));
    ASSERT_TRUE(pty_type_keys(c.pty, "\r"));
    std::string result = finish_child(c);
    EXPECT_EQ(c.pty.output, "ab\a\r\n");
    EXPECT_EQ(result, buffer_holding("ab", 16) + "1");
}

struct BreakCase {
    const char* name;
    std::function<void(termios&)> change;
};

void PrintTo(const BreakCase& e, std::ostream* os) { *os << e.name; }

class BreakByte : public ::testing::TestWithParam<BreakCase> {};

TEST_P(BreakByte, EndsLineWithBreakAndKeepsText) {
    ConsoleChild c;
    start_child(c, [&] {
        change_console(GetParam().change);
        install_interrupt_handler();
        std::string buffer = read_line_body(16);
        return buffer + std::to_string(static_cast<int>(interrupt_flag));
    });
    ASSERT_TRUE(pty_type_keys(c.pty, "abd\x02\x63\x03more\r"));
    std::string result = finish_child(c);
    EXPECT_EQ(c.pty.output, "abd\bcd\b <break>\r\n");
    EXPECT_EQ(result, buffer_holding("abcd", 16) + "0");
}

INSTANTIATE_TEST_SUITE_P(
    Console, BreakByte,
    ::testing::Values(BreakCase{"SignalsOff", [](termios& t) { t.c_lflag &= ~static_cast<tcflag_t>(ISIG); }},
                      BreakCase{"OtherInterruptKey", [](termios& t) { t.c_cc[VINTR] = 0x18; }}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return info.param.name; });

struct ConfirmCase {
    const char* name;
    bool translate_cr;
    const char* key;
    const char* echo;
    int answer;
};

void PrintTo(const ConfirmCase& e, std::ostream* os) { *os << e.name; }

class Confirm : public ::testing::TestWithParam<ConfirmCase> {};

TEST_P(Confirm, EchoesKeyAndAnswers) {
    const ConfirmCase& e = GetParam();
    ConsoleChild c;
    start_child(c, [&] {
        if (!e.translate_cr) {
            change_console([](termios& t) { t.c_iflag &= ~static_cast<tcflag_t>(ICRNL); });
        }
        return std::to_string(console_confirm("Install image"));
    });
    ASSERT_TRUE(pty_type_keys(c.pty, e.key));
    std::string result = finish_child(c);
    EXPECT_EQ(c.pty.output, std::string("Install image y/N? ") + e.echo);
    EXPECT_EQ(result, std::to_string(e.answer));
}

INSTANTIATE_TEST_SUITE_P(Console, Confirm,
                         ::testing::Values(ConfirmCase{"LowerY", true, "y", "y\r\n", 1},
                                           ConfirmCase{"UpperY", true, "Y", "Y\r\n", 1},
                                           ConfirmCase{"N", true, "n", "n\r\n", 0},
                                           ConfirmCase{"Yes", true, "yes", "y\r\n", 1},
                                           ConfirmCase{"EnterTranslated", true, "\r", "\r\n\r\n", 0},
                                           ConfirmCase{"EnterAsIs", false, "\r", "\r\r\n", 0},
                                           ConfirmCase{"HighByte", true, "\xd9", "\xd9\r\n", 0}),
                         [](const ::testing::TestParamInfo<ConfirmCase>& info) { return info.param.name; });

// How many key reads a caller that keeps asking gets through in 1.5 s once
// nobody is at the console.
int key_reads_in_a_while() {
    int reads = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        console_read_key();
        ++reads;
    }
    return reads;
}

TEST(ConsoleClosed, HangUpEndsLineWithoutTextAndDoesNotSpin) {
    ConsoleChild c;
    start_child(c, [] {
        // As a console that is not the controlling terminal: the hang-up
        // signal does not end the process.
        signal(SIGHUP, SIG_IGN);
        std::string buffer = read_line_body(16);
        std::string out = buffer + std::to_string(console_input_closed());
        out += "," + std::to_string(console_confirm("Go on"));
        out += "," + std::to_string(key_reads_in_a_while());
        return out;
    });
    ASSERT_TRUE(pty_type_keys(c.pty, "10.0.0.1"));
    ASSERT_TRUE(pty_expect(c.pty, "10.0.0.1"));
    ASSERT_TRUE(pty_type_keys(c.pty, ""));  // the child waits for the next key
    pty_hangup(c.pty);
    std::string result = finish_child(c);

    // A half-typed answer is not handed on; the confirmation is a no.
    ASSERT_GE(result.size(), 16 + kCanary);
    EXPECT_EQ(result.substr(0, 16 + kCanary), buffer_holding("", 16));
    std::string rest = result.substr(16 + kCanary);
    EXPECT_EQ(rest.substr(0, 4), "1,0,") << rest;
    EXPECT_LE(std::stoi(rest.substr(4)), 2) << "key reads spin on a closed console";
}

TEST(ConsoleClosed, EndOfInputEndsLineOnceWithoutBell) {
    ConsoleChild c;
    start_child(c, [] {
        // Standard input is a pipe that ends after two keys.
        int fds[2];
        if (pipe(fds) != 0 || write(fds[1], "ab", 2) != 2) {
            return std::string("no pipe");
        }
        close(fds[1]);
        dup2(fds[0], 0);
        close(fds[0]);
        std::string first = read_line_body(16);
        std::string second = read_line_body(16);
        return first + second + std::to_string(console_input_closed());
    });
    std::string result = finish_child(c);
    EXPECT_EQ(c.pty.output, "ab\r\n\r\n");
    EXPECT_EQ(result, buffer_holding("", 16) + buffer_holding("", 16) + "1");
}

TEST(ConsoleClosed, NonBlockingConsoleIsWaitedOn) {
    ConsoleChild c;
    start_child(c, [] {
        fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
        return read_line_body(16);
    });
    ASSERT_TRUE(pty_type_keys(c.pty, "o"));
    ASSERT_TRUE(pty_type_keys(c.pty, "k\r"));
    std::string result = finish_child(c);
    EXPECT_EQ(c.pty.output, "ok\r\n");
    EXPECT_EQ(result, buffer_holding("ok", 16));
}

// Answers from a console that is no terminal (answers typed ahead into a
// file or a pipe): each read takes its own line and nothing after it, so
// the next answer or key still finds what follows. CR ends a line as LF
// does; a longer line is cut to the capacity and read to its end; a line
// cut off by the end of input is no answer.
TEST(ConsoleAnswer, TakesOnlyItsOwnLineFromAPipe) {
    ConsoleChild c;
    start_child(c, [] {
        int fds[2];
        const std::string typed = "1\r2\nabcdefghij\rv9";
        if (pipe(fds) != 0 || write(fds[1], typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
            return std::string("no pipe");
        }
        close(fds[1]);
        dup2(fds[0], 0);
        close(fds[0]);
        std::string out;
        for (int i = 0; i < 3; i++) {
            char answer[8];
            memset(answer, 0x5a, sizeof answer);
            int got = console_read_answer(answer, sizeof answer);
            out += std::to_string(got) + "[" + std::string(answer, sizeof answer) + "]";
        }
        out += static_cast<char>(console_read_key());
        char last[8];
        int got = console_read_answer(last, sizeof last);
        out += std::to_string(got) + "[" + std::string(last, sizeof last) + "]";
        return out + std::to_string(console_input_closed());
    });
    std::string result = finish_child(c);
    EXPECT_EQ(c.pty.output, "");
    const std::string z(1, '\0');
    EXPECT_EQ(result, "1[1" + std::string(7, '\0') + "]1[2" + std::string(7, '\0') + "]1[abcdefg" + z + "]v0[" +
                          std::string(8, '\0') + "]1");
}

TEST(ConsoleLine, ZeroCapacityLeavesBufferAlone) {
    char buffer[4] = {'x', 'y', 'z', 'w'};
    EXPECT_EQ(console_read_line(buffer, 0), buffer);
    EXPECT_EQ(std::string(buffer, 4), "xyzw");
}

}  // namespace
