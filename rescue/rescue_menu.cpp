#include "rescue/rescue_menu.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "board/platform.h"
#include "console/console.h"
#include "install/installed_versions.h"
#include "process/process.h"
#include "rescue/rescue_actions.h"
#include "security/diags.h"
#include "security/presence.h"

namespace {

[[noreturn]] int reboot_action() {
    platform_sleep_us(1000000);
    reboot_system();
}

// Every letter the menu accepts; the entries with a text are the menu's
// lines, printed in this order. E has no action: it leaves the menu.
struct MenuOption {
    char letter;
    const char* text;  // nullptr: accepted but not listed
    int (*action)();
};
constexpr MenuOption kOptions[] = {
    {'T', "\t%c) Configure networking and tftp download an image\n", tftp_rescue},
    {'X', "\t%c) Use xmodem 1K to serial download an image\n", xmodem_rescue},
    {'P', "\t%c) Physical presence (low security mode)\n", physical_presence_test},
    {'R', "\t%c) Reboot\n", reboot_action},
    {'E', "\t%c) Exit\n", nullptr},
    {'U', nullptr, usb_install_chooser},
    {'V', nullptr, show_installed_versions},
    {'M', nullptr, set_mac_address},
    {'D', nullptr, run_standalone_diags},
};
constexpr char kExit = 'E';

const MenuOption* find_option(int letter) {
    for (const MenuOption& option : kOptions) {
        if (option.letter == letter) {
            return &option;
        }
    }
    return nullptr;
}

void print_menu() {
    puts("Please select one of the following options:");
    for (const MenuOption& option : kOptions) {
        if (option.text != nullptr) {
            printf(option.text, option.letter);
        }
    }
}

// Asks until the operator types an option letter; returns its entry, or
// nullptr once the console has no more input. A Ctrl-C or an empty read
// asks again; any other key is reported as no option.
const MenuOption* read_choice() {
    for (;;) {
        printf("\nOption? : ");
        fflush(stdout);
        uint8_t key = console_read_key();
        printf("%c\n", key);
        if (interrupt_flag) {
            interrupt_flag = 0;
            continue;
        }
        if (key == 0) {
            if (console_input_closed()) {
                return nullptr;
            }
            continue;
        }
        int upper = toupper(key);
        if (const MenuOption* option = find_option(upper)) {
            return option;
        }
        printf("unknown option \"%c\". Please try again\n", upper);
    }
}

}  // namespace

int rescue_menu() {
    puts("Entering Rescue Mode.");
    for (;;) {
        print_menu();
        const MenuOption* option = read_choice();
        if (option == nullptr || option->letter == kExit) {
            return 1;
        }
        option->action();
        // A Ctrl-C that ended the action must not cancel the next choice.
        if (interrupt_flag) {
            interrupt_flag = 0;
        }
    }
}
