// Fuzzes the boot environment rules over arbitrary environment text.
#include <cstdint>
#include <string>

#include "process/boot_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input beyond the environment text size is dropped, and NUL bytes become blanks so that
    // c_str() passes the whole text to the parser.
    std::string text(reinterpret_cast<const char*>(data), size < BOOT_ENV_TEXT_SIZE ? size : BOOT_ENV_TEXT_SIZE);
    for (char& c : text) {
        if (c == '\0') {
            c = ' ';
        }
    }
    BootFlags flags = boot_flags_from_text(text.c_str());
    // Turning gdbserver on must also turn gdb on; a flags result that breaks this stops the run.
    if (flags.gdbserver && !flags.gdb) {
        __builtin_trap();
    }
    return 0;
}
