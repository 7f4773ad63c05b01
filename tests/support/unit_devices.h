// In-process unit tests that reach the board's devices: opens the I2C bus,
// the six flash partitions and (on first access) the CPLD window on the
// current TempBoard, as the start-up sequence does, and releases them before
// the board goes away.
//
//   TempBoard board;
//   unit_open_devices();
//   ... eeprom_*, flash_*, cpld_* ...
//   unit_close_devices();
//
// After a change of sim/board.conf, unit_reinit_devices(board) re-reads the
// configuration (fault counters start again) and opens everything anew.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <type_traits>

#include "board/cpld.h"
#include "board/i2c.h"
#include "board/platform.h"
#include "image/flash.h"
#include "tests/support/temp_board.h"

inline void unit_close_devices() {
    for (int p = 0; p < FLASH_PARTITION_COUNT; p++) {
        int fd = flash_partition_fd(static_cast<FlashPartition>(p));
        if (fd >= 0) {
            platform_close(fd);
        }
    }
    i2c_close_buses();
    cpld_release();
}

inline void unit_open_devices() {
    // Every board has its own register window; the next access maps it.
    cpld_release();
    i2c_close_buses();
    i2c_open_buses();
    open_flash_partitions();
}

inline void unit_reinit_devices(const TempBoard& board) {
    unit_close_devices();
    board.reinit();
    unit_open_devices();
}

// Calls fn with standard output captured into *out.
template <typename Fn>
auto unit_capture_stdout(std::string* out, Fn fn) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        *out = testing::internal::GetCapturedStdout();
    } else {
        auto result = fn();
        *out = testing::internal::GetCapturedStdout();
        return result;
    }
}
