#include "security/presence.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "board/cpld.h"
#include "board/i2c.h"
#include "board/platform.h"
#include "console/console.h"
#include "process/process.h"
#include "security/lowsec.h"

namespace {

constexpr int kAttempts = 3;
constexpr int kDotsPerAttempt = 11;
constexpr unsigned long kBlinkHalfUs = 1000000;  // lit, then dark
constexpr unsigned long kFillerDotUs = 2000000;
constexpr size_t kAnswerCapacity = 8;

void led_out() { cpld_write(CPLD_REG_LED, CPLD_LED_NORMAL); }

// Reads one key for a question and echoes it with a line feed. 0 when
// nothing was read (Ctrl-C, or a console without input).
uint8_t ask_key(const char* question) {
    fputs(question, stdout);
    fflush(stdout);
    uint8_t key = console_read_key();
    printf("%c\n", key);
    return key;
}

// The disabling question of a switch in low security mode. With the boot
// environment's override on, deleting the marker leaves the mode on.
int offer_to_disable() {
    uint8_t key = ask_key("Switch is in low security mode. Confirm disabling Y/n? ");
    if (key == 0) {
        return 0;
    }
    if (key == 'n' || key == 'N') {
        return 1;
    }
    set_low_security_mode(0);
    return 1;
}

// Blinks for the clock's seconds register (two BCD digits): the digits
// added, 0 counted as 1; 1..14 for a running clock.
int blink_count(uint8_t rtc_seconds) {
    uint8_t seconds = rtc_seconds & 0x7F;  // bit 7 is no digit
    int count = (seconds >> 4) + (seconds & 0x0F);
    return count == 0 ? 1 : count;
}

enum class Blinks { done, interrupted };

// count blinks of the LED, one dot each (1 s lit, 1 s dark), then filler
// dots every 2 s until the attempt has printed kDotsPerAttempt dots.
Blinks blink(int count) {
    int dots = 0;
    for (int i = 0; i < count; i++) {
        if (interrupt_flag) {
            return Blinks::interrupted;
        }
        fputs(".", stdout);
        fflush(stdout);
        cpld_write(CPLD_REG_LED, CPLD_LED_LOCATE);
        platform_sleep_us(kBlinkHalfUs);
        led_out();
        platform_sleep_us(kBlinkHalfUs);
        dots++;
    }
    for (; dots < kDotsPerAttempt; dots++) {
        if (interrupt_flag) {
            return Blinks::interrupted;
        }
        fputs(".", stdout);
        fflush(stdout);
        platform_sleep_us(kFillerDotUs);
    }
    return Blinks::done;
}

}  // namespace

int physical_presence_test() {
    if (low_security_mode() == 1) {
        return offer_to_disable();
    }
    uint8_t key = ask_key(
        "WARNING: the following test is used to determine physical presence and if completed will put the switch "
        "in low security mode.\nDo you wish to continue y/N? ");
    if (key != 'y' && key != 'Y') {
        return 0;
    }
    for (int attempt = 1; attempt <= kAttempts; attempt++) {
        led_out();
        ask_key("Hit a key to start the test. The blue location LED will blink a number of times.");
        if (console_input_closed()) {
            return 0;  // nobody is there to count: no attempt used
        }
        uint8_t clock[RTC_TIME_SIZE] = {0};
        if (!rtc_read_time(clock)) {
            // A count that does not come from the clock would be the same
            // every time: anyone could pass without seeing the LED.
            puts("The clock cannot be read; the test cannot be run.");
            return 0;
        }
        const int count = blink_count(clock[0]);
        if (blink(count) == Blinks::interrupted) {
            return 0;
        }
        fputs("\nHow many times did the LED blink? ", stdout);
        fflush(stdout);
        char answer[kAnswerCapacity];
        console_read_line(answer, sizeof answer);
        if (interrupt_flag || console_input_closed()) {
            return 0;
        }
        if (atoi(answer) == count) {
            puts("Correct. Physical presence established and low security mode enabled");
            set_low_security_mode(1);
            return 1;
        }
        printf("Incorrect. Try again (attempt %d of %d)\n", attempt, kAttempts);
    }
    puts("Maximum number of test failed. Board is resetting");
    platform_sleep_us(1000000);
    reboot_system();
}
