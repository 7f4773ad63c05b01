// The network rescue as an operator meets it at the console: the TFTP
// rescue against a real TFTP server (tftpd-hpa's in.tftpd on 127.0.0.1,
// fetched by the board's busybox tftp), the XMODEM rescue with the board's
// rx on the console and lrzsz's sx on the test's side of the terminal, the
// USB file chooser, the MAC address entry and the network question at
// start-up for the debug server.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "tests/install/install_test_util.h"
#include "tests/scenario/rescue_fixture.h"
#include "tools/image_build.h"

extern char** environ;

namespace {

using namespace std::string_literals;

const std::string kTftpStart =
    "Performing TFTP rescue. Please answer the following questions (enter 'q' to quit):\nIP addr    :";
const std::string kConfiguring = "Configuring management port..." + std::string(20, '.') + "\n";
constexpr const char* kAppQuestion = "Install image as image 1 or 2 (hit return to just boot image): ";
const std::string kSpeedLines =
    "       Change the baud rate to 115200 bps and hit the <ENTER> key\n"
    "       before initiating the download.\n";
// Printed while the line is raw (no output processing): no carriage return.
const std::string kRestoreLine = "       Change the baud rate back to 9600 bps, hit the <ENTER> key\n";

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

std::vector<uint8_t> os_image(const TempDir& dir, const std::string& banner) {
    SampleOsOptions os;
    os.banner = banner;
    return build_image(dir, {{"application", image_sample_os_payload(os)}});
}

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
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// A UDP port on 127.0.0.1 that nothing uses now.
int free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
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

class NetworkRescue : public RescueScenario {
protected:
    void TearDown() override {
        stop(tftpd);
        RescueScenario::TearDown();
    }

    // in.tftpd serving served/ on 127.0.0.1, and the board's tftp sent to it.
    void start_tftp_server() {
        served = dir.file("served");
        ASSERT_EQ(mkdir(served.c_str(), 0755), 0);
        chmod(dir.path().c_str(), 0755);  // the server drops to an unprivileged user
        int port = free_udp_port();
        ASSERT_GT(port, 0);
        tftpd = spawn({"/usr/sbin/in.tftpd", "-L", "-a", "127.0.0.1:" + std::to_string(port), "-s", served}, -1, -1);
        ASSERT_GT(tftpd, 0) << "in.tftpd (package tftpd-hpa)";
        ASSERT_TRUE(board_set_config(root, "tftp.port", std::to_string(port)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    void serve(const std::string& name, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(write_file_bytes(served + "/" + name, bytes));
        chmod((served + "/" + name).c_str(), 0644);
    }

    // The TFTP rescue's questions up to the file name.
    void tftp_answers(const std::string& ip, const std::string& netmask, const std::string& gateway,
                      const std::string& server) {
        type_then("t", "t\n" + kTftpStart);
        type_then(ip + "\r", ip + "\nNetmask    :");
        type_then(netmask + "\r", netmask + "\nGateway    :");
        type_then(gateway + "\r", gateway + "\nServer addr:");
        type_then(server + "\r", server + "\nImage Filename: ");
    }

    std::string commands_after_mount() const {
        std::string log = board_command_log(root);
        size_t at = log.find("mount -o sync");
        return at == std::string::npos ? log : log.substr(log.find('\n', at) + 1);
    }

    bool board_has(const std::string& path) const { return access((root + path).c_str(), F_OK) == 0; }

    // The next start-up boots the slot the rescue installed.
    void expect_next_start_boots(int slot, const std::string& banner) {
        pty_close(pty);
        pty = PtySession{};
        ASSERT_TRUE(board_set_env(root, {}));
        start();
        ASSERT_TRUE(pty_expect(pty, crlf("Booting image '" + std::to_string(slot) + "'\n"))) << pty.output;
        ASSERT_TRUE(pty_expect(pty, banner)) << pty.output;
        EXPECT_EQ(eeprom(0x13A), slot);
    }

    // Waits for the board's terminal settings to satisfy ok().
    bool wait_settings(const std::function<bool(const termios&)>& ok) {
        for (int i = 0; i < 500; i++) {
            termios t{};
            if (tcgetattr(pty.master, &t) == 0 && ok(t)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Runs sx -k with the file over the terminal, relaying both ways and
    // keeping what the board prints, until the board asks for the speed
    // back; then ends sx (which may still resend its end of transmission
    // when rx's last acknowledgement was lost).
    void send_with_sx(const std::string& file) {
        int to_sx[2];
        int from_sx[2];
        ASSERT_EQ(pipe(to_sx), 0);
        ASSERT_EQ(pipe(from_sx), 0);
        pid_t sx = spawn({"/usr/bin/sx", "-k", file}, to_sx[0], from_sx[1]);
        close(to_sx[0]);
        close(from_sx[1]);
        ASSERT_GT(sx, 0) << "sx (package lrzsz)";
        fcntl(to_sx[1], F_SETFL, O_NONBLOCK);
        signal(SIGPIPE, SIG_IGN);
        const size_t from = pty.output.size();
        bool sx_open = true;
        bool receiver_started = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pty.output.find(kRestoreLine, from) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{pty.master, POLLIN, 0}, {from_sx[0], POLLIN, 0}};
            if (poll(fds, sx_open ? 2 : 1, 100) <= 0) {
                continue;
            }
            char buf[4096];
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(pty.master, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                pty.output.append(buf, static_cast<size_t>(n));
                // sx starts with the receiver's first NAK: console text before
                // it (rx's "ready to receive" line) is no protocol, and a 'C'
                // in it would turn sx to CRC mode.
                const char* first = buf;
                if (!receiver_started) {
                    first = static_cast<const char*>(memchr(buf, '\x15', static_cast<size_t>(n)));
                    receiver_started = first != nullptr;
                }
                if (first != nullptr && write(to_sx[1], first, static_cast<size_t>(buf + n - first)) < 0) {
                }
            }
            if (sx_open && (fds[1].revents & (POLLIN | POLLHUP))) {
                ssize_t n = read(from_sx[0], buf, sizeof buf);
                if (n <= 0) {
                    sx_open = false;
                } else if (write(pty.master, buf, static_cast<size_t>(n)) != n) {
                    break;
                }
            }
        }
        stop(sx);
        close(to_sx[1]);
        close(from_sx[0]);
        ASSERT_NE(pty.output.find(kRestoreLine, from), std::string::npos) << pty_tail(pty);
        pty.mark = pty.output.find(kRestoreLine, from) + kRestoreLine.size();
    }

    pid_t tftpd = -1;
    std::string served;
};

// ---- Address prompts ---------------------------------------------------------

struct PromptStep {
    std::string typed;
    std::string answer;  // after the echo of the line
};

// At "IP addr    :" and "Gateway    :" only host addresses (first octet 1 to
// 239); inet_aton's forms; the netmask has no host check; an empty netmask
// or gateway keeps "none"; every rejected line asks again.
const PromptStep kAddressSteps[] = {
    {"", "Invalid IP address. Try again please\nIP addr    :"},
    {"0.1.2.3", "Invalid IP address 0.1.2.3. Try again please\nIP addr    :"},
    {"240.0.0.1", "Invalid IP address 240.0.0.1. Try again please\nIP addr    :"},
    {"255.255.255.255", "Invalid IP address 255.255.255.255. Try again please\nIP addr    :"},
    {"10.1.2.256", "Invalid IP address. Try again please\nIP addr    :"},
    {"\x01\xff", "Invalid IP address. Try again please\nIP addr    :"},
    {std::string(140, '9'), "Invalid IP address. Try again please\nIP addr    :"},
    {"224.0.0.1", "Netmask    :"},
    {"255.255.255.0", "Gateway    :"},
    {"255.255.255.0", "Invalid IP address 255.255.255.0. Try again please\nGateway    :"},
    {"", "Server addr:"},
    {"quit", ""},
};

TEST_F(NetworkRescue, AddressPromptsTakeHostAddressesOnly) {
    make_board({"diagnostics=rescue"});
    start_at_menu();
    type_then("t", "t\n" + kTftpStart);
    for (const PromptStep& step : kAddressSteps) {
        // Control bytes are not taken into the line (the editor rings the
        // bell); over-long lines stop at 127 characters.
        std::string echo;
        for (char c : step.typed) {
            echo += static_cast<unsigned char>(c) < 0x20 ? '\a' : c;
        }
        echo = echo.substr(0, 127);
        std::string answer = step.answer.empty() ? kMenu + kPrompt : step.answer;
        if (step.typed.size() == 140) {
            ASSERT_TRUE(pty_type_keys(pty, step.typed + "\r"));
            ASSERT_TRUE(pty_expect(pty, crlf(answer))) << pty_tail(pty);
            continue;
        }
        if (step.typed == "\x01\xff") {
            ASSERT_TRUE(pty_type_keys(pty, step.typed + "\r"));
            ASSERT_TRUE(pty_expect(pty, crlf(answer))) << pty_tail(pty);
            continue;
        }
        type_then(step.typed + "\r", echo + "\n" + answer);
    }
    reboot_from_menu();
    EXPECT_EQ(commands_after_mount(), "reboot\n") << "nothing applied";
}

// q ends the rescue at each question; a one-character name is refused.
TEST_F(NetworkRescue, QuitAtEachQuestion) {
    make_board({"diagnostics=rescue"});
    start_at_menu();
    type_then("t", "t\n" + kTftpStart);
    type_then("q\r", "q\n" + kMenu + kPrompt);
    type_then("t", "t\n" + kTftpStart);
    type_then("10.0.0.2\r", "10.0.0.2\nNetmask    :");
    type_then("Q\r", "Q\n" + kMenu + kPrompt);
    type_then("t", "t\n" + kTftpStart);
    type_then("10.0.0.2\r", "10.0.0.2\nNetmask    :");
    type_then("\r", "\nGateway    :");
    type_then("\r", "\nServer addr:");
    type_then("q\r", "q\n" + kMenu + kPrompt);
    tftp_answers("10.0.0.2", "", "", "10.0.0.1");
    type_then("Q\r", "Q\nInvalid filename. Try again please\nImage Filename: ");
    type_then("a\r", "a\nInvalid filename. Try again please\nImage Filename: ");
    type_then("\r", "\nInvalid filename. Try again please\nImage Filename: ");
    type_then("q\r", "q\n" + kMenu + kPrompt);
    reboot_from_menu();
    EXPECT_EQ(commands_after_mount(), "reboot\n");
}

// ---- Applying the settings ---------------------------------------------------

// Link down: only the address command, no netmask or route command (both
// left empty), the waits, then the rescue stops without running tftp.
TEST_F(NetworkRescue, LinkDownStopsBeforeTheDownload) {
    make_board({"diagnostics=rescue"});
    ASSERT_TRUE(board_set_config(root, "link.eth0", "down"));
    start_at_menu();
    tftp_answers("10.0.0.2", "", "", "10.0.0.1");
    type_then("image.img\r", "image.img\n" + kConfiguring + "Mgmt link not available. Quitting.\n" + kMenu + kPrompt);
    reboot_from_menu();
    EXPECT_EQ(commands_after_mount(), "ifconfig eth0 10.0.0.2\nreboot\n");
}

// Each step of the link query that fails says so and counts as link down.
TEST_F(NetworkRescue, LinkQueryFailuresCountAsDown) {
    const std::pair<const char*, const char*> cases[] = {
        {"no-socket", "Raw Socket open error\n"},
        {"no-interface", "Open Interface eth0 error.\n"},
        {"no-flags", "Open flags error.\n"},
        {"no-ethtool", "EthTool GLINK error.\n"},
    };
    make_board({"diagnostics=rescue"});
    for (const auto& [state, message] : cases) {
        SCOPED_TRACE(state);
        pty_close(pty);
        pty = PtySession{};
        ASSERT_TRUE(board_set_config(root, "link.eth0", state));
        start_at_menu();
        tftp_answers("10.0.0.2", "", "", "10.0.0.1");
        type_then("image.img\r", "image.img\n" + kConfiguring + message + "Mgmt link not available. Quitting.\n" +
                                     kMenu + kPrompt);
    }
}

// ---- TFTP downloads ----------------------------------------------------------

// From the menu to the next start-up: a 127-character name (the longest the
// console takes) reaches the server whole, the static settings run their
// commands in order, the image is installed into the slot the operator
// names, the install log gets its line, and the next start-up boots it.
TEST_F(NetworkRescue, TftpRescueInstallsAndTheNextStartUpBootsIt) {
    make_board({"diagnostics=rescue"});
    start_tftp_server();
    const std::string name = "image-" + std::string(117, 'x') + ".img";
    ASSERT_EQ(name.size(), 127u);
    const std::vector<uint8_t> image = os_image(dir, "Application OS from TFTP");
    serve(name, image);
    start_at_menu();
    type_then("t", "t\n" + kTftpStart);
    type_then("10.1\r", "10.1\nNetmask    :");
    type_then("255.255.255.0\r", "255.255.255.0\nGateway    :");
    type_then("10.0.0.254\r", "10.0.0.254\nServer addr:");
    type_then("127.0.0.1\r", "127.0.0.1\nImage Filename: ");
    type_then(name + "\r", name + "\n\tNetmask    : 255.255.255.0\n\tGateway    : 10.0.0.254\n" + kConfiguring +
                               "Installing image " + name + " from TFTP server 127.0.0.1\n" + kExtracting +
                               "Installing Application: " + kVerified + kAppQuestion);
    pty_send(pty, "2\r");  // the installer reads a whole line
    expect_next("2\nInstalling image as image2: " + slot_progress(image.size()) +
                         "\nImage2 updated succeeded\nUpdating install log. File " + name +
                         " installed from 127.0.0.1 at 17:30:45 on 24-12-2026\n" + kMenu + kPrompt);
    EXPECT_EQ(board_read_file(root, "/user/images/image2"), image);
    const std::vector<uint8_t> log = board_read_file(root, "/user/install.log");
    EXPECT_EQ(std::string(log.begin(), log.end()),
              "File " + name + " installed from 127.0.0.1 at 17:30:45 on 24-12-2026\n");
    EXPECT_EQ(commands_after_mount(),
              "ifconfig eth0 10.0.0.1\nifconfig eth0 down\nifconfig eth0 netmask 255.255.255.0\n"
              "ifconfig eth0 up\nroute add default gw 10.0.0.254\n");
    expect_next_start_boots(2, "Application OS from TFTP");
}

// The line drops in the middle of a kernel install. XOFF, typed once the
// kernel is announced, holds the boot manager at its next console write,
// inside the install; then the terminal's other side closes, as a serial
// line that goes away. The install runs to its end all the same: the
// partition holds the whole kernel and the install log its line. Then the
// boot manager goes on as with a console without input (the menu as Exit,
// no slot to boot, the restart) instead of ending by the hang-up.
TEST_F(NetworkRescue, HungUpLineMidInstallLetsTheInstallFinish) {
    make_board({"diagnostics=rescue"});
    // The boot manager stops itself before the kernel partition's third
    // program, so that the line drops with the kernel half written.
    ASSERT_TRUE(board_set_config(root, "fault.mtd-kernel.write", "3:stop"));
    start_tftp_server();
    const std::vector<uint8_t> image = build_image(dir, {{"kernel", test_pattern(600000, 9)}});
    serve("kernel.img", image);
    start_at_menu();
    tftp_answers("10.0.0.2", "", "", "127.0.0.1");
    type_then("kernel.img\r", "kernel.img\n" + kConfiguring + "Installing image kernel.img from TFTP server 127.0.0.1\n" +
                                  kExtracting + "Installing Kernel: ");
    ASSERT_TRUE(pty_wait_stopped(pty, 30000)) << pty_tail(pty);
    EXPECT_EQ(pty.output.find("\b\b\b\b100%\r\n", pty.mark), std::string::npos) << pty_tail(pty);
    pty_hangup(pty);
    kill(pty.pid, SIGCONT);
    EXPECT_EQ(pty_wait(pty, 30000), 0) << (WIFSIGNALED(pty.status) ? "ended by signal " + std::to_string(WTERMSIG(pty.status))
                                                                    : std::string("exit status"));
    const std::vector<uint8_t> kernel = board_read_file(root, "/dev/mtd-kernel");
    ASSERT_GE(kernel.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), kernel.begin())) << "the kernel partition is not whole";
    const std::vector<uint8_t> log = board_read_file(root, "/user/install.log");
    EXPECT_EQ(std::string(log.begin(), log.end()), "File kernel.img installed from 127.0.0.1 at 17:30:45 on 24-12-2026\n");
    EXPECT_NE(board_command_log(root).find("reboot"), std::string::npos);
}

// Three failed attempts (the server has no such file) remove the image an
// earlier rescue left in /tmp, install nothing and say so.
TEST_F(NetworkRescue, ThreeFailedAttemptsAbortAndLeaveNoStaleImage) {
    make_board({"diagnostics=rescue"});
    start_tftp_server();
    start_at_menu();
    ASSERT_TRUE(board_write_file(root, "/tmp/image", os_image(dir, "stale image")));
    tftp_answers("10.0.0.2", "", "", "127.0.0.1");
    std::string attempts;
    for (int i = 1; i <= 3; i++) {
        attempts += "Installing image missing.img from TFTP server 127.0.0.1\n";
        attempts += "tftp: server error: (1) File not found\n";
        attempts += "Attempt " + std::to_string(i) + "/3 of tftp timed out\n";
    }
    type_then("missing.img\r", "missing.img\n" + kConfiguring + attempts + "Tftp download failed. Aborting\n" + kMenu +
                                   kPrompt);
    EXPECT_FALSE(board_has("/tmp/image"));
    EXPECT_TRUE(board_read_file(root, "/user/images/image1").empty());
    EXPECT_TRUE(board_read_file(root, "/user/images/image2").empty());
}

// Nothing answers at the server's port: busybox's client gives up after its
// own time-out (about 13 s of real time, each), three times.
TEST_F(NetworkRescue, ServerThatDoesNotAnswer) {
    make_board({"diagnostics=rescue"});
    ASSERT_TRUE(board_set_config(root, "tftp.port", std::to_string(free_udp_port())));
    start_at_menu();
    tftp_answers("10.0.0.2", "", "", "127.0.0.1");
    ASSERT_TRUE(pty_type_keys(pty, "image.img\r"));
    std::string attempts;
    for (int i = 1; i <= 3; i++) {
        attempts += "Installing image image.img from TFTP server 127.0.0.1\n";
        attempts += "tftp: timeout\n";
        attempts += "Attempt " + std::to_string(i) + "/3 of tftp timed out\n";
    }
    expect_next("image.img\n" + kConfiguring + attempts + "Tftp download failed. Aborting\n" + kMenu + kPrompt, 90000);
    EXPECT_FALSE(board_has("/tmp/image"));
}

// Ctrl-C while the client waits for a server that does not answer ends the
// client and the rescue: no second attempt, nothing left in /tmp.
TEST_F(NetworkRescue, CtrlCDuringTheDownloadEndsTheRescue) {
    make_board({"diagnostics=rescue"});
    ASSERT_TRUE(board_set_config(root, "tftp.port", std::to_string(free_udp_port())));
    start_at_menu();
    tftp_answers("10.0.0.2", "", "", "127.0.0.1");
    type_then("image.img\r", "image.img\n" + kConfiguring + "Installing image image.img from TFTP server 127.0.0.1\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pty_send(pty, "\x03");
    ASSERT_TRUE(pty_expect(pty, crlf("Attempt 1/3 of tftp timed out\n" + kMenu + kPrompt))) << pty_tail(pty);
    EXPECT_EQ(count_of(pty.output, "Installing image image.img"), 1u);
    EXPECT_FALSE(board_has("/tmp/image"));
    reboot_from_menu();
}

// The file turns up on the server after the first attempt: the second
// fetches it.
TEST_F(NetworkRescue, SuccessAtTheSecondAttempt) {
    make_board({"diagnostics=rescue"});
    start_tftp_server();
    start("0.3");  // a 0.9 s pause after the failed attempt
    ASSERT_TRUE(pty_expect(pty, crlf(kMenu + kPrompt))) << pty.output;
    tftp_answers("10.0.0.2", "", "", "127.0.0.1");
    ASSERT_TRUE(pty_type_keys(pty, "late.img\r"));
    ASSERT_TRUE(pty_expect(pty, crlf("Attempt 1/3 of tftp timed out\n"), 30000)) << pty_tail(pty);
    const std::vector<uint8_t> image = os_image(dir, "late image");
    serve("late.img", image);
    expect_next("Installing image late.img from TFTP server 127.0.0.1\n" + std::string(kExtracting) +
                "Installing Application: " + kVerified + kAppQuestion);
    pty_send(pty, "1\r");
    expect_next("1\nInstalling image as image1: " + slot_progress(image.size()) +
                         "\nImage1 updated succeeded\nUpdating install log. File late.img installed from 127.0.0.1 at ");
    EXPECT_EQ(count_of(pty.output, "Installing image late.img from TFTP server"), 2u);
    EXPECT_EQ(count_of(pty.output, "timed out"), 1u);
}

// What the operator types as a file name reaches the shell as one word:
// nothing in it runs, and the board keeps every path of the command inside
// itself (a name that climbs out with ".." is not even run).
TEST_F(NetworkRescue, TypedFileNamesRunNothing) {
    make_board({"diagnostics=rescue"});
    start_tftp_server();
    const std::string canary = dir.file("canary");
    const std::string names[] = {
        "x; reboot",
        "x' ; reboot ; '",
        "$(reboot)",
        "`reboot`",
        "$(touch " + canary + ")",
        "../../../../../../" + canary.substr(1),
        "/../../../../../.." + canary,
    };
    start_at_menu();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        tftp_answers("10.0.0.2", "", "", "127.0.0.1");
        ASSERT_TRUE(pty_type_keys(pty, name + "\r"));
        ASSERT_TRUE(pty_expect(pty, crlf("Tftp download failed. Aborting\n" + kMenu + kPrompt))) << pty_tail(pty);
        EXPECT_EQ(count_of(pty.output, "reboot: Restarting system"), 0u);
    }
    EXPECT_NE(pty.output.find("leads out of the board root; command not run"), std::string::npos);
    EXPECT_EQ(access(canary.c_str(), F_OK), -1);
    EXPECT_EQ(board_command_log(root).find("reboot"), std::string::npos);
    reboot_from_menu();
}

// A byte from 0x80 up in a typed name (0x9b starts a control sequence on a
// terminal in 8-bit mode) is shown escaped in each attempt's line; the line
// editor itself takes no control characters.
TEST_F(NetworkRescue, TypedFileNameIsShownEscaped) {
    make_board({"diagnostics=rescue"});
    start_tftp_server();
    start_at_menu();
    tftp_answers("10.0.0.2", "", "", "127.0.0.1");
    ASSERT_TRUE(pty_type_keys(pty, "\x9b" "2Jx.img\r"));
    ASSERT_TRUE(pty_expect(pty, crlf("Tftp download failed. Aborting\n" + kMenu + kPrompt))) << pty_tail(pty);
    EXPECT_EQ(count_of(pty.output, "Installing image \\x9b2Jx.img from TFTP server 127.0.0.1\r\n"), 3u)
        << pty.output;
    EXPECT_EQ(count_of(pty.output, "\x9b"), 1u) << "only the echo of the key typed\n" << pty.output;
}

// ---- XMODEM ------------------------------------------------------------------

// The console goes to 115200 bit/s raw until the operator's Enter, rx
// receives what sx sends, the console goes back and waits for Enter, the
// image (with XMODEM's 0x1A padding) is installed and logged, and the next
// start-up boots it. No console line is lost to the speed change.
TEST_F(NetworkRescue, XmodemRescueInstallsAndTheNextStartUpBootsIt) {
    make_board({"diagnostics=rescue"});
    const std::vector<uint8_t> image = os_image(dir, "Application OS from XMODEM");
    ASSERT_TRUE(write_file_bytes(dir.file("send.img"), image));
    start_at_menu("0.05");
    termios before{};
    ASSERT_EQ(tcgetattr(pty.master, &before), 0);
    type_then("x", "x\nRunning xmodem rescue.....\n" + kSpeedLines);
    ASSERT_TRUE(wait_settings([](const termios& t) {
        return cfgetospeed(&t) == B115200 && cfgetispeed(&t) == B115200 && (t.c_lflag & (ICANON | ECHO | ISIG)) == 0 &&
               t.c_oflag == 0 && t.c_iflag == IGNBRK && (t.c_cflag & CSIZE) == CS8 && (t.c_cflag & PARENB) == 0;
    }));
    pty_send(pty, "\r");
    send_with_sx(dir.file("send.img"));
    ASSERT_TRUE(wait_settings([&](const termios& t) {
        return cfgetospeed(&t) == cfgetospeed(&before) && (t.c_lflag & ICANON) != 0;
    }));
    std::vector<uint8_t> received = board_read_file(root, "/tmp/image");
    ASSERT_GE(received.size(), image.size()) << pty.output;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), received.begin()));
    pty_send(pty, "\r");
    ASSERT_TRUE(pty_expect(pty, crlf(kAppQuestion))) << pty_tail(pty);
    pty_send(pty, "1\r");
    expect_next("1\nInstalling image as image1: " + slot_progress(image.size()) +
                         "\nImage1 updated succeeded\nUpdating install log. File image installed from xmodem at "
                         "17:30:45 on 24-12-2026\n" +
                         kMenu + kPrompt);
    const std::vector<uint8_t> log = board_read_file(root, "/user/install.log");
    EXPECT_EQ(std::string(log.begin(), log.end()), "File image installed from xmodem at 17:30:45 on 24-12-2026\n");
    expect_next_start_boots(1, "Application OS from XMODEM");
}

// The switch's rx (busybox 1.35) ends a complete transfer with status 1 and
// a failed one with 0: the image that arrived is installed all the same,
// judged by what the file holds.
TEST_F(NetworkRescue, XmodemReceiverWithBusyboxExitStatusStillInstalls) {
    make_board({"diagnostics=rescue"});
    const std::string rx = [&] {
        const std::vector<uint8_t> bytes = board_read_file(root, "/usr/bin/rx");
        const std::string text(bytes.begin(), bytes.end());
        const size_t at = text.find("\nexec ");
        return at == std::string::npos ? std::string() : text.substr(at + 6, text.find('\n', at + 1) - at - 6);
    }();
    ASSERT_FALSE(rx.empty());
    ASSERT_TRUE(board_set_program(root, "/usr/bin/rx", rx + " && exit 1\nexit 0\n"));
    const std::vector<uint8_t> image = os_image(dir, "Application OS from XMODEM");
    ASSERT_TRUE(write_file_bytes(dir.file("send.img"), image));
    start_at_menu("0.05");
    type_then("x", "x\nRunning xmodem rescue.....\n" + kSpeedLines);
    // The line raw at 115200 bit/s: flushed before, so Enter counts now.
    ASSERT_TRUE(wait_settings([](const termios& t) {
        return cfgetospeed(&t) == B115200 && (t.c_lflag & (ICANON | ECHO | ISIG)) == 0 && t.c_iflag == IGNBRK;
    }));
    pty_send(pty, "\r");
    send_with_sx(dir.file("send.img"));
    ASSERT_TRUE(wait_settings([](const termios& t) { return (t.c_lflag & ICANON) != 0; }));
    pty_send(pty, "\r");
    ASSERT_TRUE(pty_expect(pty, crlf(kAppQuestion))) << pty_tail(pty);
    pty_send(pty, "2\r");
    expect_next("2\nInstalling image as image2: " + slot_progress(image.size()) +
                "\nImage2 updated succeeded\nUpdating install log. File image installed from xmodem at "
                "17:30:45 on 24-12-2026\n" +
                kMenu + kPrompt);
    EXPECT_EQ(board_read_file(root, "/user/images/image2"), image);
}

// A cancelled transfer still puts the console back and waits for Enter,
// installs nothing (not an image an earlier rescue left either) and prints
// nothing of its own. Keys other than CR while waiting at 115200 bit/s are
// ignored, with the reminder every eleventh second.
TEST_F(NetworkRescue, CancelledXmodemSwitchesBackAndInstallsNothing) {
    make_board({"diagnostics=rescue"});
    start_at_menu("0.01");
    ASSERT_TRUE(board_write_file(root, "/tmp/image", os_image(dir, "stale image")));
    type_then("x", "x\nRunning xmodem rescue.....\n" + kSpeedLines);
    ASSERT_TRUE(wait_settings([](const termios& t) { return cfgetospeed(&t) == B115200; }));
    pty_send(pty, "a\n");
    ASSERT_TRUE(pty_expect(pty, "\r\n    ... Waiting for the <Enter> key to be hit before the download can start...\r"))
        << pty_tail(pty);
    pty_send(pty, "\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pty_send(pty, std::string(10, '\x18'));  // CAN: the sender gives up
    ASSERT_TRUE(pty_expect(pty, kRestoreLine, 30000)) << pty_tail(pty);
    ASSERT_TRUE(wait_settings([](const termios& t) { return (t.c_lflag & ICANON) != 0; }));
    pty_send(pty, "\r");
    ASSERT_TRUE(pty_expect(pty, crlf(kMenu + kPrompt))) << pty_tail(pty);
    EXPECT_EQ(pty.output.find("Extracting images"), std::string::npos);
    EXPECT_FALSE(board_has("/tmp/image"));
    EXPECT_TRUE(board_read_file(root, "/user/images/image1").empty());
}

// A console that is no terminal: /dev/ttyS0 cannot be opened, rx runs at
// the console's speed anyway, and the restore step has no line to wait on:
// it returns at once instead of waiting for a key it cannot read.
TEST_F(NetworkRescue, XmodemWithoutSerialPortDoesNotWaitForEnter) {
    make_board({"diagnostics=rescue"});
    std::string out;
    ASSERT_EQ(run_with_input("x", &out), 0) << out;
    EXPECT_NE(out.find("x\nRunning xmodem rescue.....\nCan't open serial port!: Inappropriate ioctl for device\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Change the baud rate"), std::string::npos) << out;
    EXPECT_NE(out.find("rx: ready to receive "), std::string::npos) << "the receiver runs anyway\n" << out;
    EXPECT_EQ(out.find("Extracting images"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "Please select one of the following options:"), 3u) << out;
}

// ---- USB chooser -------------------------------------------------------------

struct ChooserCase {
    const char* name;
    std::vector<std::string> lines;  // typed, each followed by Enter
    int choice;                      // entry installed (1-based), 0 none
};

const ChooserCase kChooserCases[] = {
    {"2abc", {"2abc"}, 2},
    {"blank 3", {" 3"}, 3},
    {"x then q", {"x", "q"}, 0},
    {"Q", {"Q"}, 0},
    {"quit", {"quit"}, 0},
    {"zero", {"0"}, 0},
    {"minus one", {"-1"}, 0},
    {"4 is past the end", {"4"}, 0},
};

class UsbChooser : public NetworkRescue, public ::testing::WithParamInterface<ChooserCase> {};

// The stick holds an image, a text file, a symlink and a subdirectory: the
// three that are no directory are offered, in the directory's own order.
TEST_P(UsbChooser, ChoosesByNumber) {
    const ChooserCase& c = GetParam();
    make_board({"diagnostics=rescue"});
    ASSERT_TRUE(board_write_file(root, "/mnt/usb/rfs.img", production_rfs()));
    ASSERT_TRUE(board_write_file(root, "/mnt/usb/notes.txt", bytes_of("not an image\n")));
    ASSERT_EQ(symlink("rfs.img", (root + "/mnt/usb/link.img").c_str()), 0);
    ASSERT_EQ(mkdir((root + "/mnt/usb/sub").c_str(), 0755), 0);
    std::vector<std::string> listing;
    DIR* d = opendir((root + "/mnt/usb").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        struct stat st {};
        if (lstat((root + "/mnt/usb/" + e->d_name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            listing.push_back(e->d_name);
        }
    }
    closedir(d);
    ASSERT_EQ(listing.size(), 3u);
    std::string shown;
    for (size_t i = 0; i < listing.size(); i++) {
        shown += "\t" + std::to_string(i + 1) + ": " + listing[i] + "\n";
    }

    start_at_menu();
    type_then("u", "u\n" + shown + "Choose file number to install (q to quit): ");
    for (size_t i = 0; i + 1 < c.lines.size(); i++) {
        type_then(c.lines[i] + "\r", c.lines[i] + "\nInvalid file number " + c.lines[i] + ". Try again pleas\n");
    }
    const std::string last = c.lines.back();
    if (c.choice == 0) {
        type_then(last + "\r", last + "\n" + kMenu + kPrompt);
    } else {
        const std::string chosen = listing[static_cast<size_t>(c.choice - 1)];
        type_then(last + "\r", last + "\nInstalling " + chosen + "\n");
        ASSERT_TRUE(pty_expect(pty, crlf(kMenu + kPrompt))) << pty_tail(pty);
        const std::vector<uint8_t> log = board_read_file(root, "/user/install.log");
        const std::string log_text(log.begin(), log.end());
        if (chosen == "notes.txt") {
            EXPECT_EQ(log_text, "");
        } else {
            EXPECT_EQ(log_text, "File /mnt/usb/" + chosen + " installed from USB at 17:30:45 on 24-12-2026\n");
        }
    }
    // The working directory is /tmp on every way out.
    char cwd[4096] = {0};
    ASSERT_GT(readlink(("/proc/" + std::to_string(pty.pid) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
    char real_tmp[4096] = {0};
    ASSERT_NE(realpath((root + "/tmp").c_str(), real_tmp), nullptr);
    EXPECT_STREQ(cwd, real_tmp);
    reboot_from_menu();
}

std::string chooser_name(const ::testing::TestParamInfo<ChooserCase>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Usb, UsbChooser, ::testing::ValuesIn(kChooserCases), chooser_name);

// Answers typed ahead on a console that is no terminal (a file): the
// chooser's number, the slot question's line and the next menu key each
// take only their own bytes, so V still reaches the menu after the install.
// Then the input ends: the menu leaves as Exit and slot 1 boots.
TEST_F(NetworkRescue, AnswersTypedAheadEachReachTheirQuestion) {
    make_board({"diagnostics=rescue"});
    const std::vector<uint8_t> image = os_image(dir, "Application OS from the stick");
    ASSERT_TRUE(board_write_file(root, "/mnt/usb/app.img", image));
    std::string out;
    ASSERT_EQ(run_with_input("u1\r1\rv", &out), 0) << out;
    EXPECT_NE(out.find(kAppQuestion + "Installing image as image1: "s), std::string::npos) << out;
    EXPECT_NE(out.find("\nImage1 updated succeeded\n"), std::string::npos) << out;
    EXPECT_NE(out.find(kPrompt + "v\nInstalled images versions: \n"), std::string::npos) << out;
    EXPECT_NE(out.find("Application OS from the stick"), std::string::npos) << out;
    EXPECT_EQ(board_read_file(root, "/user/images/image1"), image);
}

// Names on the stick are shown with their control characters escaped, in
// the listing, in the line naming the choice and in the install log, where
// a line feed in a name would otherwise start a forged entry of its own.
TEST_F(NetworkRescue, UsbChooserShowsNamesEscapedAndLogsOneLine) {
    make_board({"diagnostics=rescue"});
    const std::string forged = "new\nFile forged installed from USB at 00:00:00 on 1-1-2030";
    const std::string forged_shown = "new\\nFile forged installed from USB at 00:00:00 on 1-1-2030";
    const std::string clearing = "\x1b[2J\x1b[Hclear\\.img";
    const std::string clearing_shown = "\\x1b[2J\\x1b[Hclear\\\\.img";
    ASSERT_TRUE(board_write_file(root, "/mnt/usb/" + forged, production_rfs()));
    ASSERT_TRUE(board_write_file(root, "/mnt/usb/" + clearing, bytes_of("not an image\n")));
    std::vector<std::string> listing;
    DIR* d = opendir((root + "/mnt/usb").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            listing.push_back(e->d_name == forged ? forged_shown : clearing_shown);
        }
    }
    closedir(d);
    ASSERT_EQ(listing.size(), 2u);
    const int choice = listing[0] == forged_shown ? 1 : 2;

    start_at_menu();
    type_then("u", "u\n\t1: " + listing[0] + "\n\t2: " + listing[1] + "\nChoose file number to install (q to quit): ");
    type_then(std::to_string(choice) + "\r", std::to_string(choice) + "\nInstalling " + forged_shown + "\n");
    ASSERT_TRUE(pty_expect(pty, crlf("Updating install log. File /mnt/usb/" + forged_shown +
                                     " installed from USB at 17:30:45 on 24-12-2026\n" + kMenu + kPrompt)))
        << pty_tail(pty);
    const std::vector<uint8_t> log = board_read_file(root, "/user/install.log");
    EXPECT_EQ(std::string(log.begin(), log.end()),
              "File /mnt/usb/" + forged_shown + " installed from USB at 17:30:45 on 24-12-2026\n");
    EXPECT_EQ(pty.output.find('\x1b'), std::string::npos) << pty.output;
    reboot_from_menu();
}

// A FIFO picked in the chooser is no image: the installer refuses it at
// once, where opening it would wait for a writer for good.
TEST_F(NetworkRescue, UsbChooserRefusesAFifo) {
    make_board({"diagnostics=rescue"});
    ASSERT_EQ(mkfifo((root + "/mnt/usb/pipe.img").c_str(), 0644), 0);
    start_at_menu();
    type_then("u", "u\n\t1: pipe.img\nChoose file number to install (q to quit): ");
    type_then("1\r", "1\nInstalling pipe.img\nERROR: Unable to open image file /mnt/usb/pipe.img (err " +
                         std::to_string(EINVAL) + ")\n" + kMenu + kPrompt);
    EXPECT_TRUE(board_read_file(root, "/user/install.log").empty());
    reboot_from_menu();
}

TEST_F(NetworkRescue, UsbStickWithSubdirectoriesOnlyOrNone) {
    make_board({"diagnostics=rescue"});
    ASSERT_EQ(mkdir((root + "/mnt/usb/one").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/mnt/usb/two").c_str(), 0755), 0);
    start_at_menu();
    type_then("u", "u\nChoose file number to install (q to quit): ");
    type_then("1\r", "1\n" + kMenu + kPrompt);
    ASSERT_EQ(rmdir((root + "/mnt/usb/one").c_str()), 0);
    ASSERT_EQ(rmdir((root + "/mnt/usb/two").c_str()), 0);
    ASSERT_EQ(rmdir((root + "/mnt/usb").c_str()), 0);
    type_then("u", "u\nUnable to open USB directory. Quitting\n" + kMenu + kPrompt);
    reboot_from_menu();
}

// ---- MAC address -------------------------------------------------------------

// Only the six scanned fields reach the command: what follows them, typed
// or not, runs nothing.
TEST_F(NetworkRescue, MacAddressEntry) {
    make_board({"diagnostics=rescue"});
    start_at_menu();
    const std::string prompt = "MAC address (format nn:nn:nn:nn:nn:nn): ";
    type_then("m", "m\n" + prompt);
    type_then("00-11-22-33-44-55\r", "00-11-22-33-44-55\nInvalid MAC address. Try again please\n" + prompt);
    type_then("\r", "\nInvalid MAC address. Try again please\n" + prompt);
    type_then("00:11:22:33:44:55\r", "00:11:22:33:44:55\n" + kMenu + kPrompt);
    type_then("m", "m\n" + prompt);
    // 17 characters at most: the keys past them ring the bell.
    type_then("1:2:3:4:5:6`reboot`\r", "1:2:3:4:5:6`reboo\a\a\n" + kMenu + kPrompt);
    type_then("m", "m\n" + prompt);
    type_then("a:b:c:d:e:f;reboot\r", "a:b:c:d:e:f;reboo\a\n" + kMenu + kPrompt);
    reboot_from_menu();
    EXPECT_EQ(commands_after_mount(),
              "ifconfig eth0 hw ether 00:11:22:33:44:55\nifconfig eth0 hw ether 01:02:03:04:05:06\n"
              "ifconfig eth0 hw ether 0a:0b:0c:0d:0e:0f\nreboot\n");
}

// ---- Start-up for the debug server ---------------------------------------------

// With the debug server asked for, start-up offers DHCP when the board has
// dhclient, and asks for static settings when it has not (or the answer is
// not yes).
TEST_F(NetworkRescue, DebugServerStartUpConfiguresTheManagementPort) {
    make_board({"gdbserver=on"});
    start();
    ASSERT_TRUE(pty_expect(pty, "Confirm: Use DHCP for network configuration? y/N: ")) << pty.output;
    type_then("yes\r", "yes\n\n");
    ASSERT_TRUE(pty_expect(pty, crlf("Booting image '1'\n"))) << pty_tail(pty);
    EXPECT_NE(board_command_log(root).find("dhclient -1 eth0\n"), std::string::npos);

    for (const std::string answer : {"x", "no"}) {
        pty_close(pty);
        pty = PtySession{};
        start();
        ASSERT_TRUE(pty_expect(pty, "Confirm: Use DHCP for network configuration? y/N: ")) << pty.output;
        type_then(answer + "\r", answer + "\n\nIP addr    :");
    }

    pty_close(pty);
    pty = PtySession{};
    ASSERT_EQ(unlink((root + "/bin/dhclient").c_str()), 0);
    start();
    ASSERT_TRUE(pty_expect(pty, "IP addr    :")) << pty.output;
    EXPECT_EQ(pty.output.find("DHCP"), std::string::npos);
    type_then("q\r", "q\nBooting image '1'\n");
}

}  // namespace
