// A simulated board for fuzz targets that reach the key store: laid out once
// under /dev/shm (a RAM file system: a key file rewritten for every input
// would otherwise cost a disk truncate each time) or /tmp, removed at exit. Its serial number is set, so the key files
// are created on its /user at the first load; the I2C log goes to /dev/null
// (millions of loads would fill it). Standard output, where the boot
// manager prints its verdicts, goes to /dev/null too; libFuzzer reports on
// standard error.
#pragma once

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

inline void fuzz_board_remove() {
    const std::string& dir = fuzz_board_dir();
    if (dir.rfind("/tmp/bootmgr-fuzz.", 0) == 0 || dir.rfind("/dev/shm/bootmgr-fuzz.", 0) == 0) {
        std::error_code ec;
        std::filesystem::remove_all(fuzz_board_dir(), ec);
    }
}

// The board root, or exits when no board can be laid out.
inline std::string fuzz_board_open() {
    char shm_pattern[] = "/dev/shm/bootmgr-fuzz.XXXXXX";
    char tmp_pattern[] = "/tmp/bootmgr-fuzz.XXXXXX";
    const char* pattern = mkdtemp(shm_pattern);
    if (pattern == nullptr) {
        pattern = mkdtemp(tmp_pattern);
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
