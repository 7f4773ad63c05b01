// The physical presence test from the rescue menu (P): the blinks of the
// location LED counted from the board's CPLD write log, with their rhythm
// in board time (1 s lit, 1 s dark, then a 2 s filler dot up to the
// eleventh dot of the attempt), the operator's answers, Ctrl-C at each
// stage, the question that switches low security mode off again, and a
// console that has no more input.
#include <string>
#include <vector>

#include "tests/scenario/rescue_fixture.h"
#include "tools/image_build.h"

namespace {

using namespace std::string_literals;

const std::string kWarning =
    "WARNING: the following test is used to determine physical presence and if completed will put the switch in "
    "low security mode.\nDo you wish to continue y/N? ";
const std::string kHitAKey = "Hit a key to start the test. The blue location LED will blink a number of times.";
const std::string kHowMany = "\nHow many times did the LED blink? ";
const std::string kCorrect = "Correct. Physical presence established and low security mode enabled\n";
const std::string kDisable = "Switch is in low security mode. Confirm disabling Y/n? ";
const std::string kOverrideNote = "NOTE: Uboot low security mode override enabled\n";

std::string dots(int n) { return std::string(static_cast<size_t>(n), '.'); }

class PresenceScenario : public RescueScenario {
protected:
    // P and y at the menu, then a key to start the first attempt.
    void start_test() {
        type_then("p", "p\n" + kWarning);
        type_then("y", "y\n" + kHitAKey);
        ASSERT_TRUE(pty_type_keys(pty, "\r"));
    }

    // The LED writes of one attempt from index first: out, then count
    // blinks of 1 s lit and 1 s dark. Returns the attempt's start time.
    double expect_attempt(const std::vector<LedWrite>& w, size_t first, int count) {
        EXPECT_GE(w.size(), first + 1 + 2 * static_cast<size_t>(count));
        if (w.size() < first + 1 + 2 * static_cast<size_t>(count)) {
            return 0;
        }
        const double t0 = w[first].t;
        EXPECT_EQ(w[first].value, 0x18);
        for (int b = 0; b < count; b++) {
            const LedWrite& lit = w[first + 1 + 2 * b];
            const LedWrite& dark = w[first + 2 + 2 * b];
            EXPECT_EQ(lit.value, 0x38) << "blink " << b;
            EXPECT_NEAR(lit.t, t0 + 2 * b, 1e-6) << "blink " << b;
            EXPECT_EQ(dark.value, 0x18) << "blink " << b;
            EXPECT_NEAR(dark.t, t0 + 2 * b + 1, 1e-6) << "blink " << b;
        }
        return t0;
    }

    // The LED rests out, in the log and in the register.
    void expect_led_out() {
        std::vector<LedWrite> w = led_writes();
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.back().value, 0x18);
        EXPECT_EQ(led_register(), 0x18);
    }
};

// Seconds register, blinks, filler dots, the answer typed.
struct CountCase {
    uint8_t seconds;
    int blinks;
    std::string answer;
};

class PresenceCount : public PresenceScenario, public ::testing::WithParamInterface<CountCase> {};

TEST_P(PresenceCount, RightAnswerEnablesLowSecurityMode) {
    const CountCase& c = GetParam();
    make_board({"diagnostics=rescue"}, production_rfs(), c.seconds);
    start_at_menu();
    start_test();
    const int filler = c.blinks < 11 ? 11 - c.blinks : 0;
    expect_next("\n\n" + dots(c.blinks + filler) + kHowMany);
    type_then(c.answer + "\r", c.answer + "\n" + kCorrect + kMenu + kPrompt);
    reboot_from_menu();

    EXPECT_TRUE(lowsec_marker());
    EXPECT_EQ(board_read_file(root, "/tmp/lowsec"), std::vector<uint8_t>({'b', 'a', 'z', 'i', 'n', 'g', 'h', 'a', '\n'}));
    std::vector<LedWrite> w = led_writes();
    EXPECT_EQ(w.size(), 1 + 2 * static_cast<size_t>(c.blinks));
    expect_attempt(w, 0, c.blinks);
    expect_led_out();
}

INSTANTIATE_TEST_SUITE_P(Seconds, PresenceCount,
                         ::testing::Values(CountCase{0x00, 1, "1"},    // 0 counts as one blink
                                           CountCase{0x59, 14, "14"},  // the most: no filler dots
                                           CountCase{0x31, 4, "04"}),  // a leading zero is accepted
                         [](const auto& info) { return "seconds_" + std::to_string(info.param.seconds); });

// A wrong answer, then the right one: the second attempt starts 22 s after
// the first (4 blinks of 2 s, then 7 filler dots of 2 s).
TEST_F(PresenceScenario, WrongAnswerThenRightOne) {
    make_board({"diagnostics=rescue"}, production_rfs(), 0x22);
    start_at_menu();
    start_test();
    expect_next("\n\n" + dots(11) + kHowMany);
    type_then("5\r", "5\nIncorrect. Try again (attempt 1 of 3)\n" + kHitAKey);
    type_then("\r", "\n\n" + dots(11) + kHowMany);
    type_then("four\r", "four\nIncorrect. Try again (attempt 2 of 3)\n" + kHitAKey);
    type_then("\r", "\n\n" + dots(11) + kHowMany);
    type_then("4\r", "4\n" + kCorrect + kMenu + kPrompt);
    reboot_from_menu();

    EXPECT_TRUE(lowsec_marker());
    std::vector<LedWrite> w = led_writes();
    ASSERT_EQ(w.size(), 3u * 9u);
    const double first = expect_attempt(w, 0, 4);
    const double second = expect_attempt(w, 9, 4);
    const double third = expect_attempt(w, 18, 4);
    EXPECT_NEAR(second - first, 22.0, 1e-6);
    EXPECT_NEAR(third - second, 22.0, 1e-6);
    expect_led_out();
}

TEST_F(PresenceScenario, ThreeWrongAnswersRestartTheSwitch) {
    make_board({"diagnostics=rescue"}, production_rfs(), 0x12);
    start_at_menu();
    start_test();
    expect_next("\n\n" + dots(11) + kHowMany);
    type_then("2\r", "2\nIncorrect. Try again (attempt 1 of 3)\n" + kHitAKey);
    type_then("\r", "\n\n" + dots(11) + kHowMany);
    type_then("\r", "\nIncorrect. Try again (attempt 2 of 3)\n" + kHitAKey);
    type_then("\r", "\n\n" + dots(11) + kHowMany);
    type_then("33\r",
              "33\nIncorrect. Try again (attempt 3 of 3)\nMaximum number of test failed. Board is resetting\n"
              "reboot: Restarting system\n");
    EXPECT_EQ(pty_wait(pty), 0) << pty.output;
    EXPECT_FALSE(lowsec_marker());
    EXPECT_EQ(led_writes().size(), 3u * 7u);
    expect_led_out();
}

// Ctrl-C while the LED blinks, during the filler dots, or at the answer
// ends the test: back to the menu, low security mode still off, the LED
// out. The sleeps are slowed down so that the key arrives in the middle.
struct InterruptCase {
    const char* name;
    uint8_t seconds;
    std::string before;  // console text to wait for before Ctrl-C
    int min_blinks;      // blinks done before the test ends
    int max_blinks;
};

class PresenceInterrupt : public PresenceScenario, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(PresenceInterrupt, CtrlCEndsTheTest) {
    const InterruptCase& c = GetParam();
    make_board({"diagnostics=rescue"}, production_rfs(), c.seconds);
    start_at_menu("0.05");
    start_test();
    ASSERT_TRUE(pty_expect(pty, c.before)) << pty.output;
    pty_send(pty, "\x03");
    if (c.before == crlf(kHowMany)) {
        // The line editor answers the interrupted read with a bell and
        // waits for the end of the line; the right count no longer counts.
        ASSERT_TRUE(pty_type_keys(pty, "2\r"));
    }
    ASSERT_TRUE(pty_expect(pty, crlf(kMenu + kPrompt), 20000)) << pty.output;
    const std::string after_start = pty.output.substr(pty.output.find(crlf(kHitAKey)));
    EXPECT_EQ(after_start.find("Incorrect"), std::string::npos) << after_start;
    EXPECT_EQ(after_start.find("Correct"), std::string::npos) << after_start;
    reboot_from_menu();

    EXPECT_FALSE(lowsec_marker());
    const std::vector<LedWrite> w = led_writes();
    const int blinks = static_cast<int>((w.size() - 1) / 2);
    EXPECT_GE(blinks, c.min_blinks);
    EXPECT_LE(blinks, c.max_blinks);
    expect_attempt(w, 0, blinks);
    expect_led_out();
}

INSTANTIATE_TEST_SUITE_P(
    Stages, PresenceInterrupt,
    ::testing::Values(InterruptCase{"during_blinks", 0x59, "\r\n.", 1, 13},  // of 14
                      InterruptCase{"during_filler_dots", 0x02, "\r\n...", 2, 2},
                      InterruptCase{"at_the_answer", 0x02, crlf(kHowMany), 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The question that switches the mode off again: n or N keeps it, any
// other key (Enter included) switches it off; Ctrl-C (no key) changes
// nothing. The mode is switched on by passing the test first.
struct DisableCase {
    const char* name;
    std::string key;
    std::string echo;
    bool mode_stays;
};

class PresenceDisable : public PresenceScenario, public ::testing::WithParamInterface<DisableCase> {};

TEST_P(PresenceDisable, AnswerToTheDisablingQuestion) {
    const DisableCase& c = GetParam();
    make_board({"diagnostics=rescue"}, production_rfs(), 0x00);
    start_at_menu();
    start_test();
    expect_next("\n\n" + dots(11) + kHowMany);
    type_then("1\r", "1\n" + kCorrect + kMenu + kPrompt);
    ASSERT_TRUE(lowsec_marker());

    type_then("P", "P\n" + kDisable);
    type_then(c.key, c.echo + "\n" + kMenu + kPrompt);
    EXPECT_EQ(lowsec_marker(), c.mode_stays);
    // Asked again, the test offers to disable only while the mode is on.
    type_then("p", "p\n" + (c.mode_stays ? kDisable : kWarning));
    type_then("n", "n\n" + kMenu + kPrompt);
    reboot_from_menu();
    EXPECT_EQ(lowsec_marker(), c.mode_stays);
    expect_led_out();
}

INSTANTIATE_TEST_SUITE_P(Keys, PresenceDisable,
                         ::testing::Values(DisableCase{"n", "n", "n", true}, DisableCase{"N", "N", "N", true},
                                           DisableCase{"Enter", "\r", "\n", false},
                                           DisableCase{"y", "y", "y", false}, DisableCase{"x", "x", "x", false},
                                           DisableCase{"CtrlC", "\x03", "\0"s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the boot environment's override on, the test only offers to
// disable; disabling deletes no marker that matters and the mode stays on.
TEST_F(PresenceScenario, OverrideOnOnlyOffersToDisableAndTheModeStaysOn) {
    make_board({"diagnostics=rescue", "lowsec=authorised"});
    start_at_menu();
    type_then("p", "p\n" + kOverrideNote + kDisable);
    type_then("y", "y\n" + kMenu + kPrompt);
    type_then("P", "P\n" + kOverrideNote + kDisable);
    type_then("\r", "\n\n" + kMenu + kPrompt);
    reboot_from_menu();
    EXPECT_FALSE(lowsec_marker());
    EXPECT_TRUE(led_writes().empty()) << "the LED was not touched";
}

// A console whose input ends at a question of the test counts as no: no
// attempt is used, the switch does not restart, the boot goes on. Keys: P,
// then y and a key to start, then nothing (the answer).
TEST_F(PresenceScenario, ConsoleWithoutInputEndsTheTestWithoutUsingAnAttempt) {
    struct {
        std::string keys;
        size_t led_writes;  // the LED put out at the start, 3 blinks
    } const cases[] = {{"p", 0}, {"py", 1}, {"py\n", 7}, {"py\n3", 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE("keys " + c.keys);
        make_board({"diagnostics=rescue"}, production_rfs(), 0x03);
        SampleOsOptions os;
        os.banner = "Application OS from slot 1";
        ASSERT_TRUE(board_set_slot(root, 1, image_sample_os_component(os)));
        std::string out;
        ASSERT_EQ(run_with_input(c.keys, &out), 0) << out;
        EXPECT_EQ(out.find("Incorrect"), std::string::npos) << out;
        EXPECT_EQ(out.find("Correct"), std::string::npos) << out;
        EXPECT_NE(out.find("Application OS from slot 1"), std::string::npos) << out;
        EXPECT_EQ(board_command_log(root).find("reboot"), std::string::npos);
        EXPECT_FALSE(lowsec_marker());
        EXPECT_EQ(led_writes().size(), c.led_writes);
    }
}

// A clock that cannot be read gives no count that anyone has to see: the
// test is not run.
TEST_F(PresenceScenario, UnreadableClockRunsNoTest) {
    make_board({"diagnostics=rescue"});
    ASSERT_TRUE(board_set_config(root, "i2c.short_read", "5"));
    start_at_menu();
    type_then("p", "p\n" + kWarning);
    type_then("y", "y\n" + kHitAKey);
    ASSERT_TRUE(pty_type_keys(pty, "\r"));
    ASSERT_TRUE(pty_expect(pty, crlf("The clock cannot be read; the test cannot be run.\n" + kMenu + kPrompt)))
        << pty.output;
    reboot_from_menu();
    EXPECT_FALSE(lowsec_marker());
    EXPECT_EQ(led_writes().size(), 1u);
    expect_led_out();
}

}  // namespace
