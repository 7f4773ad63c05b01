// simboard run as an operator uses it: the console on a pseudo-terminal of
// its own (--console-pty), reached as a serial port is, with lrzsz's sx as
// the operator's side of an XMODEM rescue; and a TFTP directory
// (--tftp-dir) served by a real in.tftpd on 127.0.0.1 for the run.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "sim/board_layout.h"
#include "tests/support/temp_board.h"
#include "tools/image_build.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& args, int in_fd, int out_fd) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    }
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A process group of its own, as a command started from a shell has:
    // sx signals its own group when it gives up.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The operator at the far end of the serial line: reads what the board
// prints and types at it, as a terminal program does.
struct Operator {
    int fd = -1;
    std::string seen;
    size_t mark = 0;

    // Reads (a byte at a time when bytewise, so that nothing after the text
    // is taken from the line) until text comes after the mark.
    bool expect(const std::string& text, int timeout_ms = 20000, bool bytewise = false) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t at = seen.find(text, mark);
            if (at != std::string::npos) {
                mark = at + text.size();
                return true;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) {
                return false;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fd, buf, bytewise ? 1 : sizeof buf);
            if (n <= 0) {
                return false;
            }
            seen.append(buf, static_cast<size_t>(n));
        }
    }
    // Types keys once the board has had the time to wait for them; false
    // when the line is gone (the run has ended).
    bool type(const std::string& keys) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return write(fd, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
    // Enter at a speed request: the board discards its input first, so
    // Enter is pressed again until what follows comes.
    bool enter_until(const std::string& text, bool bytewise = false) {
        for (int i = 0; i < 10; i++) {
            if (!type("\r")) {
                expect(text, 500, bytewise);  // what the line still holds
                return false;
            }
            if (expect(text, 2000, bytewise)) {
                return true;
            }
        }
        return false;
    }
    std::string tail() const { return seen.substr(mark > 600 ? mark - 600 : 0) + "<<< read up to here >>>" + seen.substr(mark); }
};

class SimboardRun : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tool = getenv("SIMBOARD_BINARY");
        ASSERT_NE(tool, nullptr);
        simboard = tool;
        ASSERT_TRUE(dir.ok());
        root = dir.file("board");
        ASSERT_EQ(run_program({simboard, "create", root}).status, 0);
        served = dir.file("served");
        ASSERT_EQ(mkdir(served.c_str(), 0755), 0);
        chmod(dir.path().c_str(), 0755);  // in.tftpd serves as an unprivileged user
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (op.fd >= 0) {
            close(op.fd);
        }
        if (out_fd >= 0) {
            close(out_fd);
        }
    }

    // An Application OS image signed with the test production key, made
    // with imgtool as a user makes one.
    std::vector<uint8_t> os_image(const std::string& banner) {
        SampleOsOptions os;
        os.banner = banner;
        const std::string payload = dir.file("os.tgz");
        const std::string image = dir.file("os.img");
        if (!write_file_bytes(payload, image_sample_os_payload(os)) ||
            run_imgtool({"create", image,
                         "type=application,hdr=3,id=1.0.0.1,sign=" + std::string(TEST_KEYS_DIR) +
                             "/production_key.pem,payload=" + payload})
                    .status != 0) {
            return {};
        }
        return read_file_bytes(image);
    }

    // simboard run ROOT --console-pty ...: the line's path from its first
    // line of output, opened as a terminal program opens a serial port.
    void start_on_pty(const std::vector<std::string>& options) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        std::vector<std::string> args = {simboard, "run", root, "--console-pty"};
        args.insert(args.end(), options.begin(), options.end());
        pid = spawn(args, -1, out[1]);
        close(out[1]);
        out_fd = out[0];
        ASSERT_GT(pid, 0);
        std::string first;
        char c;
        while (first.find('\n') == std::string::npos && read(out_fd, &c, 1) == 1) {
            first += c;
        }
        const std::string lead = "simboard: console on ";
        ASSERT_EQ(first.rfind(lead, 0), 0u) << first;
        const std::string path = first.substr(lead.size(), first.find(' ', lead.size()) - lead.size());
        op.fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(op.fd, 0) << path;
        termios t{};
        ASSERT_EQ(tcgetattr(op.fd, &t), 0);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "the operator's side is raw";
    }

    // Waits for simboard to end, reading what the line still brings.
    int wait_run(int timeout_s = 60) {
        const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                EXPECT_TRUE(WIFEXITED(status)) << "simboard ended by signal " << WTERMSIG(status);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            char buf[4096];
            pollfd p{op.fd, POLLIN, 0};
            ssize_t n = poll(&p, 1, 50) > 0 ? read(op.fd, buf, sizeof buf) : 0;
            if (n > 0) {
                op.seen.append(buf, static_cast<size_t>(n));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return -1;
    }

    std::string simboard;
    TempDir dir;
    std::string root;
    std::string served;
    pid_t pid = -1;
    int out_fd = -1;
    Operator op;
};

// Both rescues in one run, as an operator does them: the TFTP rescue from
// the directory simboard serves, then the XMODEM rescue with sx on the
// line; Exit then boots what was installed.
TEST_F(SimboardRun, RescuesOverTheConsolePtyAndTheTftpDirectory) {
    const std::vector<uint8_t> by_tftp = os_image("Application OS from the TFTP directory");
    const std::vector<uint8_t> by_xmodem = os_image("Application OS from sx");
    ASSERT_FALSE(by_tftp.empty());
    ASSERT_TRUE(write_file_bytes(served + "/app.img", by_tftp));
    chmod((served + "/app.img").c_str(), 0644);
    ASSERT_TRUE(write_file_bytes(dir.file("send.img"), by_xmodem));
    // Both slots empty: the boot manager offers the rescue menu.
    start_on_pty({"--tftp-dir", served, "--time-scale", "0.01"});

    ASSERT_TRUE(op.expect("Option? : ")) << op.tail();
    ASSERT_TRUE(op.type("t"));
    ASSERT_TRUE(op.expect("IP addr    :")) << op.tail();
    ASSERT_TRUE(op.type("10.0.0.1\r"));
    ASSERT_TRUE(op.expect("Netmask    :")) << op.tail();
    ASSERT_TRUE(op.type("255.255.255.0\r"));
    ASSERT_TRUE(op.expect("Gateway    :")) << op.tail();
    ASSERT_TRUE(op.type("\r"));
    ASSERT_TRUE(op.expect("Server addr:")) << op.tail();
    ASSERT_TRUE(op.type("127.0.0.1\r"));
    ASSERT_TRUE(op.expect("Image Filename: ")) << op.tail();
    ASSERT_TRUE(op.type("app.img\r"));
    ASSERT_TRUE(op.expect("Install image as image 1 or 2 (hit return to just boot image): ")) << op.tail();
    ASSERT_TRUE(op.type("2\r"));
    ASSERT_TRUE(op.expect("Image2 updated succeeded")) << op.tail();
    ASSERT_TRUE(op.expect("Option? : ")) << op.tail();
    EXPECT_EQ(board_read_file(root, "/user/images/image2"), by_tftp);

    ASSERT_TRUE(op.type("x"));
    ASSERT_TRUE(op.expect("before initiating the download.")) << op.tail();
    // rx says it is ready; what follows on the line (its NAKs) is for sx.
    ASSERT_TRUE(op.enter_until("ready to receive", true)) << op.tail();
    ASSERT_TRUE(op.expect("\n", 5000, true)) << op.tail();
    pid_t sx = spawn({"/usr/bin/sx", "-k", dir.file("send.img")}, op.fd, op.fd);
    ASSERT_GT(sx, 0) << "sx (package lrzsz)";
    int sx_status = -1;
    ASSERT_EQ(waitpid(sx, &sx_status, 0), sx);
    // lrzsz's rx flushes its terminal both ways as it ends; on a serial
    // port its last acknowledgement has left by then, on a pseudo-terminal
    // the flush can take it back before it is relayed. sx then resends the
    // end of transmission, gives up and cancels, and its bytes reach the
    // board as keys: the board, which has the whole image, boots it at once
    // ("hit return to just boot image"). Either way the image came by
    // XMODEM over the line (sx reads what the board prints meanwhile).
    if (!op.enter_until("Install image as image 1 or 2 (hit return to just boot image): ")) {
        EXPECT_EQ(wait_run(), 0) << op.tail();
        EXPECT_NE(board_command_log(root).find("backtrace\n"), std::string::npos) << board_command_log(root);
        return;
    }
    EXPECT_TRUE(WIFEXITED(sx_status) && WEXITSTATUS(sx_status) == 0) << sx_status;
    ASSERT_TRUE(op.type("1\r"));
    ASSERT_TRUE(op.expect("Image1 updated succeeded")) << op.tail();
    ASSERT_TRUE(op.expect("Option? : ")) << op.tail();
    EXPECT_EQ(board_read_file(root, "/user/images/image1"), by_xmodem);

    // Exit: entered because no slot held an image, the menu ends in a
    // reboot; the next start-up boots slot 1, the last installed.
    ASSERT_TRUE(op.type("e"));
    ASSERT_TRUE(op.expect("reboot: Restarting system")) << op.tail();
    EXPECT_EQ(wait_run(), 0) << op.tail();
    RunResult next = run_program({simboard, "run", root, "--time-scale", "0.01"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("Booting image '1'"), std::string::npos) << next.out;
    EXPECT_NE(next.out.find("Application OS from sx"), std::string::npos) << next.out;
    // The TFTP server lived for the run only.
    EXPECT_NE(system(("pgrep -f 'in[.]tftpd .*-s " + served + "$' >/dev/null").c_str()), 0);
    const std::vector<uint8_t> log = board_read_file(root, "/user/install.log");
    EXPECT_NE(std::string(log.begin(), log.end()).find("File app.img installed from 127.0.0.1"), std::string::npos);
}

// A Ctrl-C from the operator's terminal reaches the boot manager as an
// interrupt (the board's side has a line discipline): at the menu it only
// repeats the prompt, where the byte itself would be an unknown option.
// Ctrl-C in simboard's own terminal (SIGINT to simboard) ends the run.
TEST_F(SimboardRun, CtrlCOnTheLineInterruptsTheBoard) {
    start_on_pty({"--time-scale", "0.01"});
    ASSERT_TRUE(op.expect("Option? : ")) << op.tail();
    ASSERT_TRUE(op.type("\x03"));
    ASSERT_TRUE(op.expect("Option? : ")) << op.tail();
    EXPECT_EQ(op.seen.find("unknown option"), std::string::npos) << op.tail();
    kill(pid, SIGINT);
    EXPECT_NE(wait_run(10), -1) << "the run did not end";
}

}  // namespace
