// The simulated USB stick: files put on it, and the readiness marker
// /tmp/usb appearing by the board's time as sim/board.conf says.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "board/platform.h"
#include "sim/board_layout.h"
#include "tests/support/temp_board.h"

namespace {

// One row of the parameterised readiness test. ready_by is compared with the summed sleep time
// using a strict "greater than", so at exactly ready_by seconds the marker must still be absent; a
// negative ready_by means it must never appear.
struct ReadyCase {
    const char* name;
    const char* setting;  // usb.ready, or nullptr for none
    bool files;           // the stick holds a file
    double ready_by;      // seconds after which the marker exists; < 0 never
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

// Without a usb.ready setting, readiness follows whether the stick holds a file; a setting
// overrides that, and "never" wins even over files.
const ReadyCase kReadyCases[] = {
    {"StickWithFilesIsReadyAtOnce", nullptr, true, 0.0},
    {"EmptyStickNeverIsReady", nullptr, false, -1},
    {"AfterTwoAndAHalfSeconds", "2.5", false, 2.5},
    {"NeverEvenWithFiles", "never", true, -1},
};

class SimUsbReady : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(SimUsbReady, MarkerAppearsOnceTheBoardsTimeHasPassedTheSetting) {
    const ReadyCase& c = GetParam();
    TempBoard board;
    ASSERT_TRUE(board.ok()) << board.error();
    if (c.files) {
        ASSERT_TRUE(board_usb_put(board.root(), "KTB5830_OS.img", {1, 2, 3}));
    }
    if (c.setting != nullptr) {
        ASSERT_TRUE(board_usb_ready(board.root(), c.setting));
    }
    board.reinit();
    // The checks count the board's time from reinit, after the stick and setting are in place.
    EXPECT_FALSE(board.exists("/tmp/usb"));  // nothing at time 0
    double now = 0;
    // The steps add up to 0.5, 1.5, 2.0, 2.5, 2.6 and 10.0 seconds. For ready_by 2.5, the check at
    // 2.5 expects no marker and the one at 2.6 expects it. The 1e-9 margin keeps the
    // floating-point sum from tipping that.
    for (double step : {0.5, 1.0, 0.5, 0.5, 0.1, 7.4}) {
        // Each sleep advances the board's time, in microseconds.
        platform_sleep_us(static_cast<unsigned long>(step * 1e6));
        now += step;
        EXPECT_EQ(board.exists("/tmp/usb"), c.ready_by >= 0 && now > c.ready_by + 1e-9) << "at " << now << " s";
    }
}

// Each case's name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Cases, SimUsbReady, ::testing::ValuesIn(kReadyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimUsb, StickTakesPlainNamesOnlyAndRefusesBadReadiness) {
    TempBoard board;
    ASSERT_TRUE(board.ok()) << board.error();
    EXPECT_TRUE(board_usb_put(board.root(), "a.img", {7}));
    EXPECT_EQ(board.read("/mnt/usb/a.img"), std::vector<uint8_t>{7});
    // Putting empty contents removes the file rather than leaving an empty one.
    EXPECT_TRUE(board_usb_put(board.root(), "a.img", {}));
    EXPECT_FALSE(board.exists("/mnt/usb/a.img"));
    // Names that are empty, dot entries or carry a path part are all refused.
    for (const char* bad : {"", ".", "..", "../user/x", "dir/a.img"}) {
        EXPECT_FALSE(board_usb_put(board.root(), bad, {1})) << bad;
    }
    // Readiness must be "never" or a plain non-negative number of seconds; a unit suffix is
    // refused.
    for (const char* bad : {"", "soon", "-1", "3s"}) {
        EXPECT_FALSE(board_usb_ready(board.root(), bad)) << bad;
    }
}

}  // namespace
