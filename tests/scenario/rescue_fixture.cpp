/*
 * Shared fixture for the rescue scenario tests. It lays out a simulated board directory with a
 * root file system and clock seconds, then runs the boot manager either on a pseudo-terminal or
 * with standard input read from a file. Afterwards it reads back what the board recorded.
 * make_board has to come first, because start and run_with_input hand root to the child through
 * its environment. expect_next checks console text between successive values of pty.mark, so
 * type_then and reboot_from_menu each move that point forward.
 */
#include "tests/scenario/rescue_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "image/image_format.h"
#include "tools/image_build.h"

// Used by run_with_input to pass the test's own environment on to the child, after the simulator's
// two entries.
extern char** environ;

const std::string kMenu =
    "Please select one of the following options:\n"
    "\tT) Configure networking and tftp download an image\n"
    "\tX) Use xmodem 1K to serial download an image\n"
    "\tP) Physical presence (low security mode)\n"
    "\tR) Reboot\n"
    "\tE) Exit\n";
const std::string kPrompt = "\nOption? : ";

// Each "\n" gets a "\r" in front of it, even one already preceded by "\r": "a\nb" becomes
// "a\r\nb", and "\r\n" becomes "\r\r\n".
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

namespace {

// 2000 bytes of i*13+5 truncated to 8 bits: byte 0 is 5, and byte 20 is 265 mod 256 = 9. Both root
// file systems carry this same payload.
std::vector<uint8_t> rfs_payload() {
    std::vector<uint8_t> payload(2000);
    for (size_t i = 0; i < payload.size(); i++) {
        payload[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    return payload;
}

}  // namespace

// Built once per process by imgtool, signed with the production key in a temporary directory. If
// imgtool fails the result is empty, and make_board's first assertion rejects it.
const std::vector<uint8_t>& production_rfs() {
    static const std::vector<uint8_t> rfs = [] {
        TempDir d;
        write_file_bytes(d.file("payload"), rfs_payload());
        RunResult r = run_imgtool({"create", d.file("rfs.img"),
                                   "type=rfs,id=2.0.0.1,hdr=3,sign=" + std::string(TEST_KEYS_DIR) +
                                       "/production_key.pem,payload=" + d.file("payload")});
        return r.status == 0 ? read_file_bytes(d.file("rfs.img")) : std::vector<uint8_t>{};
    }();
    return rfs;
}

// Built in-process from a recipe with header version 1 and no signing step, with the same id and
// payload as the production one.
const std::vector<uint8_t>& developer_rfs() {
    static const std::vector<uint8_t> rfs = [] {
        ComponentRecipe recipe;
        recipe.type = IMAGE_TYPE_RFS;
        recipe.header_version = 1;
        recipe.id = 0x02000001;
        recipe.payload = rfs_payload();
        return image_component(recipe);
    }();
    return rfs;
}

// seconds goes into rtc[0], the clock's seconds register that the presence test reads. env entries
// are appended after whatever BoardOptions already holds.
void RescueScenario::make_board(const std::vector<std::string>& env, const std::vector<uint8_t>& rfs,
                                uint8_t seconds) {
    ASSERT_FALSE(rfs.empty()) << "root file system fixture";
    BoardOptions options;
    options.rtc[0] = seconds;
    options.env.insert(options.env.end(), env.begin(), env.end());
    root = dir.file("board");
    std::string error;
    ASSERT_TRUE(board_create(root, options, &error)) << error;
    ASSERT_TRUE(board_write_file(root, "/dev/mtd-rfs", rfs));
}

void RescueScenario::start(const std::string& time_scale) {
    const char* binary = getenv("BOOTMGR_BINARY");
    ASSERT_NE(binary, nullptr);
    ASSERT_TRUE(pty_spawn(pty, {binary}, {"BOOTMGR_SIM_ROOT=" + root, "BOOTMGR_SIM_TIME_SCALE=" + time_scale}));
}

void RescueScenario::start_at_menu(const std::string& time_scale) {
    start(time_scale);
    ASSERT_TRUE(pty_expect(pty, "Entering Rescue Mode.\r\n")) << pty.output;
    expect_next(kMenu + kPrompt);
}

// The second check catches stray console output that arrived before the wanted text since the
// previous expectation.
void RescueScenario::expect_next(const std::string& text, int timeout_ms) {
    const std::string wanted = crlf(text);
    const size_t from = pty.mark;
    ASSERT_TRUE(pty_expect(pty, wanted, timeout_ms)) << "expected:\n" << wanted << "\ngot:\n" << pty_tail(pty);
    EXPECT_EQ(pty.output.substr(from, pty.mark - from), wanted) << "unexpected console text before it";
}

void RescueScenario::type_then(const std::string& keys, const std::string& text) {
    ASSERT_TRUE(pty_type_keys(pty, keys)) << "not waiting for a key:\n" << pty_tail(pty);
    expect_next(text);
}

void RescueScenario::reboot_from_menu() {
    type_then("r", "r\nreboot: Restarting system\n");
    EXPECT_EQ(pty_wait(pty), 0) << pty.output;
}

// Standard input is the keys file, so the boot manager sees end of input once the keys run out.
// Standard output and errors go to one console file, and the time scale is fixed at 0.001.
int RescueScenario::run_with_input(const std::string& keys, std::string* out) {
    const char* binary = getenv("BOOTMGR_BINARY");
    if (binary == nullptr) {
        return -1;
    }
    const std::string input = dir.file("keys");
    const std::string output = dir.file("console");
    write_file_bytes(input, std::vector<uint8_t>(keys.begin(), keys.end()));
    std::vector<std::string> env_text = {"BOOTMGR_SIM_ROOT=" + root, "BOOTMGR_SIM_TIME_SCALE=0.001"};
    std::vector<char*> envp;
    for (std::string& e : env_text) {
        envp.push_back(e.data());
    }
    for (char** e = environ; *e != nullptr; e++) {
        envp.push_back(*e);
    }
    envp.push_back(nullptr);
    std::string program = binary;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms. After 30 s the child is killed and reaped, and status is set to -1 so the
    // call returns -1.
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<uint8_t> bytes = read_file_bytes(output);
    out->assign(bytes.begin(), bytes.end());
    // A child ended by a signal also gives -1, because only a normal exit yields its status.
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps only lines of the form "t=... reg=0x... write 0x..." for register 0x07, in log order.
// Other lines and other registers are skipped.
std::vector<LedWrite> RescueScenario::led_writes() const {
    std::vector<LedWrite> writes;
    std::istringstream log(board_cpld_log(root));
    std::string line;
    while (std::getline(log, line)) {
        double t = 0;
        unsigned reg = 0;
        unsigned value = 0;
        if (sscanf(line.c_str(), "t=%lf reg=0x%x write 0x%x", &t, &reg, &value) == 3 && reg == 0x07) {
            writes.push_back({t, static_cast<int>(value)});
        }
    }
    return writes;
}

// Byte 7 of the /dev/mem window is register 7. A window of 7 bytes or fewer gives 0.
uint8_t RescueScenario::led_register() const {
    std::vector<uint8_t> window = board_read_file(root, "/dev/mem");
    return window.size() > 7 ? window[7] : 0;
}

// Only the file's existence counts, not its content.
bool RescueScenario::lowsec_marker() const { return access((root + "/tmp/lowsec").c_str(), F_OK) == 0; }
