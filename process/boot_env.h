// Boot environment flags: read once from the U-Boot environment partition.
#pragma once

#include <cstddef>
#include <cstdint>

struct BootFlags {
    int32_t gdb = 0;
    int32_t gdbserver = 0;
    int32_t gdbport = 1234;
    uint8_t shell = 0;
    uint8_t memchk = 0;
    int32_t rescue = 0;
    int32_t lowsec = 0;
    int32_t diags = 0;
};

// Bytes of the environment examined after its 4-byte checksum.
constexpr size_t BOOT_ENV_TEXT_SIZE = 0x700;

// Written only by read_boot_environment.
extern BootFlags boot_flags;

// Reads /dev/mtd-ubootenv and fills boot_flags. A failed read leaves every
// flag at its default.
int read_boot_environment();

// The flag rules applied to a working text (NULs already replaced by
// spaces, NUL-terminated). Starts from the defaults.
BootFlags boot_flags_from_text(const char* text);
