/*
 * Holds the process-wide pieces the boot manager shares: two signal flags that only their handlers
 * set, the reboot that ends paths which cannot go on, and shell quoting for commands built from
 * text.
 */
#include "process/process.h"

#include <cstdio>
#include <cstdlib>

#include "board/platform.h"

volatile std::sig_atomic_t interrupt_flag = 0;

void interrupt_handler(int) { interrupt_flag = 1; }

int install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = interrupt_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(SIGINT, &action, nullptr);
}

volatile std::sig_atomic_t hangup_flag = 0;

void hangup_handler(int) { hangup_flag = 1; }

int install_hangup_handler() {
    struct sigaction action {};
    action.sa_handler = hangup_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGHUP, &action, nullptr);
}

void reboot_system() {
    platform_sleep_us(1000000);
    if (platform_system("reboot") < 0) {
        fprintf(stderr, "System reboot failed, please power-cycle.\n");
    }
    // exit runs even after reboot has been started, so no caller ever continues past this call.
    exit(0);
}

bool shell_quote(const char* text, char* out, size_t out_size) {
    size_t n = 0;
    auto put = [&](char c) {
        // One byte always stays free for the terminating NUL.
        if (n + 1 >= out_size) {
            return false;
        }
        out[n++] = c;
        return true;
    };
    if (!put('\'')) {
        return false;
    }
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == '\'') {
            // For example, it's becomes 'it'\''s', so each quote costs four bytes of out.
            if (!put('\'') || !put('\\') || !put('\'') || !put('\'')) {
                return false;
            }
        } else if (!put(*p)) {
            return false;
        }
    }
    if (!put('\'')) {
        return false;
    }
    out[n] = '\0';
    return true;
}
