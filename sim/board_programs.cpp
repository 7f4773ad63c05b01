// The board's programs: busybox and its applets, the links to the host
// files the board uses, the stand-ins that log instead of touching the host,
// and the board's own scripts (the launcher, tftp, rx). The scripts find the
// board from where they lie, so that a board may be copied or moved;
// board_relocate mends the scripts of a board laid out before they did.
#include "sim/board_parts.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/board_facts.h"

namespace {

#ifndef SIM_DUMA_STANDIN
#define SIM_DUMA_STANDIN ""
#endif
// The memory-checking library's stand-in (sim/duma_standin.c), copied to
// /lib where the board's loader path (LD_LIBRARY_PATH) finds it.
constexpr const char* kDumaStandIn = SIM_DUMA_STANDIN;
constexpr const char* kDumaLibrary = "/lib/libduma.so.0.0.0";

// Busybox applets the boot manager and its scripts run.
constexpr const char* kApplets[] = {"tar", "gunzip", "gzip", "rm", "mkdir", "mv", "cp", "touch", "chmod",
                                    "cat", "echo", "ls", "md5sum", "sed", "sleep"};

// Programs that would touch the host; they only log their command line.
// reboot also prints what the switch's kernel prints as it restarts.
constexpr const char* kStandIns[] = {"reboot", "date", "mount", "umount", "flash_eraseall",
                                     "ifconfig", "route", "dhclient", "gdbserver"};
constexpr const char* kRebootLine = "reboot: Restarting system";

bool replace_symlink(const std::string& target, const std::string& root, const std::string& switch_path) {
    std::string link = board_file(root, switch_path, BoardPathUse::name);
    if (link.empty() || (layout_exists_no_follow(link) && unlink(link.c_str()) != 0)) {
        return false;
    }
    return symlink(target.c_str(), link.c_str()) == 0;
}

// The first lines of every board script. The interpreter is the one the
// board's /bin/sh links to, named directly, and the script finds its board
// from where it lies (ROOT/bin/NAME, ROOT/usr/bin/NAME): no script names
// the board root, so a board copied or moved works where it is.
std::string script_head(int levels_below_root) {
    std::string up;
    for (int i = 0; i < levels_below_root; i++) {
        up += "/..";
    }
    std::string s;
    s += std::string("#!") + layout_host_target("/bin/sh") + "\n";
    s += "case $0 in */*) here=${0%/*} ;; *) here=. ;; esac\n";
    s += "board=$(cd \"$here" + up + "\" && pwd -P)\n";
    return s;
}

// Text of a stand-in: logs "NAME ARGS" with the board root taken out of the
// arguments (both as the boot manager named it and canonical), then `tail`.
std::string standin_script(const std::string& name, const std::string& tail) {
    std::string s = script_head(1);
    s += "# Simulated-board stand-in for " + name + ": records its command line.\n";
    s += "line=" + name + "\n";
    s += "[ $# -gt 0 ] && line=\"" + name + " $*\"\n";
    s += "[ -n \"$LD_PRELOAD\" ] && line=\"LD_PRELOAD=$LD_PRELOAD $line\"\n";
    s += "given=${BOOTMGR_SIM_ROOT%/}\n";
    s += "[ -n \"$given\" ] && line=${line//\"$given\"/}\n";
    s += "line=${line//\"$board\"/}\n";
    s += "printf '%s\\n' \"$line\" >> \"$board/sim/commands.log\"\n";
    s += tail + "\n";
    return s;
}

// The launcher: runs the Application OS program with the board's sh, but
// only a program inside the board (the archive may have made /tmp/home a
// link to a host directory).
std::string launcher_script() {
    const std::string program = "/tmp/home/bin/mp.elf.strip";
    std::string tail;
    tail += "real=$(\"$board/bin/busybox\" realpath \"$board" + program + "\" 2>/dev/null)\n";
    tail += "case \"$real\" in\n";
    tail += "\"$board\"/*) exec \"$board/bin/sh\" \"$real\" \"$@\" ;;\n";
    tail += "esac\n";
    tail += "echo \"backtrace: no program at " + program + " inside the board\" >&2\n";
    tail += "exit 127";
    return standin_script("backtrace", tail);
}

// The board's tftp: busybox's client, sent to the port that
// BOOTMGR_SIM_TFTP_PORT names (simboard run --tftp-dir), else `tftp.port`
// in sim/board.conf (a test's own server on 127.0.0.1), else 69.
std::string tftp_script() {
    std::string s = script_head(1);
    s += "# Simulated-board tftp: busybox's client, to the port of simboard run --tftp-dir or of tftp.port.\n";
    s += "port=$BOOTMGR_SIM_TFTP_PORT\n";
    s += "[ -n \"$port\" ] || port=$(\"$board/bin/busybox\" sed -n 's/^tftp\\.port=//p' \"$board/sim/board.conf\" | \"$board/bin/busybox\" tail -n 1)\n";
    s += "case $port in ''|*[!0-9]*) port=69 ;; esac\n";
    s += "exec \"$board/bin/busybox\" tftp \"$@\" \"$port\"\n";
    return s;
}

// The board's XMODEM receiver: the host's rx (lrzsz) on the console, told
// to accept the absolute target path the switch gives it
// ("/usr/bin/rx /tmp/image", mapped into the board), which it refuses in its
// restricted mode. The host path in this script is not mapped: only the
// boot manager's own command texts are.
std::string rx_script() {
    std::string s = std::string("#!") + layout_host_target("/bin/sh") + "\n";
    s += "# Simulated-board rx: the host's XMODEM receiver (package lrzsz).\n";
    s += "[ -x " + std::string(SIM_HOST_RX) + " ] || { echo 'rx: " + SIM_HOST_RX +
         " is missing: install the lrzsz package' >&2; exit 127; }\n";
    s += "exec " + std::string(SIM_HOST_RX) + " -U \"$@\"\n";
    return s;
}

// The board scripts simboard writes itself, by switch path.
std::string generated_script(const std::string& switch_path) {
    if (switch_path == "/bin/backtrace") {
        return launcher_script();
    }
    if (switch_path == "/bin/tftp") {
        return tftp_script();
    }
    if (switch_path == "/usr/bin/rx") {
        return rx_script();
    }
    for (const char* name : kStandIns) {
        if (switch_path == std::string("/bin/") + name) {
            std::string tail =
                strcmp(name, "reboot") == 0 ? std::string("echo '") + kRebootLine + "'\nexit 0" : "exit 0";
            return standin_script(name, tail);
        }
    }
    return "";
}

}  // namespace

const char* layout_host_target(const char* switch_path) {
    for (const SimHostLink& link : SIM_HOST_LINKS) {
        if (strcmp(link.switch_path, switch_path) == 0) {
            return link.host_target;
        }
    }
    return "";
}

bool layout_programs(const std::string& root, std::string* failed) {
    auto fail = [&](const std::string& path) {
        *failed = path;
        return false;
    };
    // The host files the board links to (the crypto toolkit seeds itself
    // from the kernel's random source).
    for (const SimHostLink& link : SIM_HOST_LINKS) {
        if (!replace_symlink(link.host_target, root, link.switch_path)) {
            return fail(link.switch_path);
        }
    }
    for (const char* applet : kApplets) {
        if (!replace_symlink("busybox", root, std::string("/bin/") + applet)) {
            return fail(std::string("/bin/") + applet);
        }
    }
    for (const char* name : kStandIns) {
        std::string tail = strcmp(name, "reboot") == 0 ? std::string("echo '") + kRebootLine + "'\nexit 0" : "exit 0";
        if (!write_board_text(root, std::string("/bin/") + name, standin_script(name, tail), 0755)) {
            return fail(std::string("/bin/") + name);
        }
    }
    if (!write_board_text(root, "/bin/backtrace", launcher_script(), 0755)) {
        return fail("/bin/backtrace");
    }
    if (!write_board_text(root, "/bin/tftp", tftp_script(), 0755)) {
        return fail("/bin/tftp");
    }
    if (!write_board_text(root, "/usr/bin/rx", rx_script(), 0755)) {
        return fail("/usr/bin/rx");
    }
    // Without the stand-in (a build that did not make it) the loader reports
    // the library missing and carries on, as it would on the switch.
    const std::vector<uint8_t> duma = read_host_file(kDumaStandIn);
    if (!duma.empty() && !write_board_file(root, kDumaLibrary, duma, 0755)) {
        return fail(kDumaLibrary);
    }
    return true;
}

bool board_set_program(const std::string& root_given, const std::string& switch_path, const std::string& script_body) {
    if (!writable_board(root_given) || !layout_switch_path_ok(switch_path) || !board_root_chars_safe(root_given)) {
        return false;
    }
    std::string root = layout_trim_root(root_given);
    if (!make_board_dirs(root, layout_parent_of(switch_path))) {
        return false;
    }
    std::string text = std::string("#!") + layout_host_target("/bin/sh") + "\n" + script_body;
    if (text.back() != '\n') {
        text += '\n';
    }
    return write_board_text(root, switch_path, text, 0755);
}

bool board_relocate(const std::string& root_given, std::string* old_root, std::string* error) {
    old_root->clear();
    if (!writable_board(root_given)) {
        return layout_error(error, root_given + " holds no simulated board");
    }
    const std::string root = layout_trim_root(root_given);
    for (const char* dir : {"/bin", "/sbin", "/usr/bin", "/usr/sbin"}) {
        std::string host = board_file(root, dir, BoardPathUse::read);
        DIR* d = host.empty() ? nullptr : opendir(host.c_str());
        if (d == nullptr) {
            continue;
        }
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d)) {
            names.emplace_back(e->d_name);
        }
        closedir(d);
        for (const std::string& name : names) {
            const std::string switch_path = std::string(dir) + "/" + name;
            struct stat st {};
            if (name == "." || name == ".." || lstat((host + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                continue;
            }
            std::vector<uint8_t> bytes = read_board_file(root, switch_path);
            std::string text(bytes.begin(), bytes.end());
            size_t end = text.find('\n');
            // Boards laid out before the scripts found their own place
            // begin with "#!ROOT/bin/sh" and name ROOT in their text.
            const std::string first = text.substr(0, end);
            const std::string tail = "/bin/sh";
            if (end == std::string::npos || first.size() <= 2 + tail.size() || first.rfind("#!/", 0) != 0 ||
                first.compare(first.size() - tail.size(), tail.size(), tail) != 0) {
                continue;
            }
            const std::string named = first.substr(2, first.size() - 2 - tail.size());
            if (named == root) {
                continue;
            }
            *old_root = named;
            std::string fresh = generated_script(switch_path);
            if (fresh.empty()) {
                fresh = std::string("#!") + layout_host_target("/bin/sh") + text.substr(end);
            }
            if (!write_board_text(root, switch_path, fresh, 0755)) {
                return layout_error(error, "cannot write " + root + switch_path + ": " + strerror(errno));
            }
        }
    }
    return true;
}
