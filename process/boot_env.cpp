#include "process/boot_env.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "image/flash.h"

BootFlags boot_flags;

namespace {

// The text right after the first occurrence of key, or nullptr.
const char* env_value(const char* text, const char* key) {
    const char* at = strstr(text, key);
    return at != nullptr ? at + strlen(key) : nullptr;
}

// Sets flag from the value's prefix when the key occurs; else leaves it.
template <typename T>
void env_prefix_flag(const char* text, const char* key, const char* word, T* flag) {
    if (const char* value = env_value(text, key)) {
        *flag = strncmp(value, word, strlen(word)) == 0 ? 1 : 0;
    }
}

// A decimal integer at the start of value as "%d" reads one (leading blanks
// skipped, optional sign), but a number outside the int range is no number.
bool env_decimal(const char* value, int* result) {
    errno = 0;
    char* end = nullptr;
    long v = strtol(value, &end, 10);
    if (end == value || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    *result = static_cast<int>(v);
    return true;
}

}  // namespace

BootFlags boot_flags_from_text(const char* text) {
    BootFlags flags;
    env_prefix_flag(text, "gdb=", "on", &flags.gdb);
    if (const char* value = env_value(text, "gdbserver=")) {
        flags.gdbserver = strncmp(value, "on", 2) == 0 ? 1 : 0;
        if (flags.gdbserver) {
            flags.gdb = 1;
        }
    }
    if (const char* value = env_value(text, "gdbport=")) {
        int port;
        if (env_decimal(value, &port)) {
            flags.gdbport = port;
        }
    }
    env_prefix_flag(text, "shell=", "on", &flags.shell);
    env_prefix_flag(text, "memchk=", "on", &flags.memchk);
    env_prefix_flag(text, "diagnostics=", "rescue", &flags.rescue);
    env_prefix_flag(text, "lowsec=", "authorised", &flags.lowsec);
    env_prefix_flag(text, "diagnostics=", "diags", &flags.diags);
    return flags;
}

int read_boot_environment() {
    char text[BOOT_ENV_TEXT_SIZE + 1];
    memset(text, 0, sizeof text);
    if (flash_read_partition(reinterpret_cast<uint8_t*>(text), flash_partition_fd(FLASH_UBOOTENV), 4,
                             BOOT_ENV_TEXT_SIZE) != 0) {
        // An unreadable environment is an empty one: every flag keeps its
        // default rather than being taken from whatever the buffer held.
        boot_flags = BootFlags{};
        return 0;
    }
    for (size_t i = 0; i < BOOT_ENV_TEXT_SIZE; i++) {
        if (text[i] == '\0') {
            text[i] = ' ';
        }
    }
    text[BOOT_ENV_TEXT_SIZE] = '\0';
    boot_flags = boot_flags_from_text(text);
    return 1;
}
