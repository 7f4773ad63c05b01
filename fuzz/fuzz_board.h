// A simulated board for fuzz targets that reach the key store: laid out once
// under /dev/shm (a RAM file system: a key file rewritten for every input
// would otherwise cost a disk truncate each time) or /tmp, removed at exit
// (or by the next run, after a crash). Its serial number is set, so the key files
// are created on its /user at the first load; the I2C log goes to /dev/null
// (millions of loads would fill it). Standard output, where the boot
// manager prints its verdicts, goes to /dev/null too; libFuzzer reports on
// standard error.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "board/i2c.h"
#include "board/platform.h"
#include "crypto/crypto.h"
#include "sim/board_layout.h"

inline std::string& fuzz_board_dir() {
    static std::string dir;
    return dir;
}

inline bool fuzz_board_name(const std::string& name) {
    return name.rfind("/tmp/bootmgr-fuzz.", 0) == 0 || name.rfind("/dev/shm/bootmgr-fuzz.", 0) == 0;
}

inline void fuzz_board_remove() {
    if (fuzz_board_name(fuzz_board_dir())) {
        std::error_code ec;
        std::filesystem::remove_all(fuzz_board_dir(), ec);
    }
}

// A run that ends by a crash, a time limit or a signal leaves its board
// behind: boards are named after the process, and those of processes that
// are gone are removed at the next start.
inline void fuzz_board_remove_stale() {
    for (const char* parent : {"/dev/shm", "/tmp"}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
            std::string name = entry.path().filename().string();
            long pid = 0;
            if (sscanf(name.c_str(), "bootmgr-fuzz.%ld.", &pid) == 1 && pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 &&
                errno == ESRCH && fuzz_board_name(entry.path().string())) {
                std::filesystem::remove_all(entry.path(), ec);
            }
        }
    }
}

// The board root, or exits when no board can be laid out.
inline std::string fuzz_board_open() {
    fuzz_board_remove_stale();
    std::string shm_pattern = "/dev/shm/bootmgr-fuzz." + std::to_string(getpid()) + ".XXXXXX";
    std::string tmp_pattern = "/tmp/bootmgr-fuzz." + std::to_string(getpid()) + ".XXXXXX";
    const char* pattern = mkdtemp(shm_pattern.data());
    if (pattern == nullptr) {
        pattern = mkdtemp(tmp_pattern.data());
    }
    if (pattern == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    fuzz_board_dir() = pattern;
    atexit(fuzz_board_remove);
    std::string root = fuzz_board_dir() + "/board", error;
    if (!board_create(root, BoardOptions{}, &error)) {
        fprintf(stderr, "cannot lay out a board: %s\n", error.c_str());
        exit(1);
    }
    std::string log = root + "/sim/i2c.log";
    unlink(log.c_str());
    if (symlink("/dev/null", log.c_str()) != 0) {
        perror("i2c.log");
    }
    setenv("BOOTMGR_SIM_ROOT", root.c_str(), 1);
    platform_init();
    i2c_open_buses();
    CRYPTO_init();
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    return root;
}
