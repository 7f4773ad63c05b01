// Fuzzes the read of the U-Boot environment partition (read_boot_environment)
// on a simulated board: the input is the whole of /dev/mtd-ubootenv, from its
// 4-byte checksum on, and the partition is exactly as long as the input
// (shorter than checksum and text: the read fails).
//
// What must hold after every input: a partition too short for the 0x700
// bytes of text after the checksum leaves every flag at its default;
// otherwise the flags are those of a second, plain reading of the rules over
// that text (the first occurrence of each key counts, NULs count as blanks,
// nothing after the 0x700 bytes is looked at).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <unistd.h>

#include "fuzz/fuzz_board.h"
#include "image/flash.h"
#include "process/boot_env.h"

namespace {

int partition = -1;  // the board's /dev/mtd-ubootenv, as the host sees it

bool same(const BootFlags& a, const BootFlags& b) {
    return a.gdb == b.gdb && a.gdbserver == b.gdbserver && a.gdbport == b.gdbport && a.shell == b.shell &&
           a.memchk == b.memchk && a.rescue == b.rescue && a.lowsec == b.lowsec && a.diags == b.diags;
}

// The value after the first occurrence of key: 1 when it starts with word,
// 0 when not, -1 when the key does not occur.
int prefix_flag(std::string_view text, std::string_view key, std::string_view word) {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) {
        return -1;
    }
    return text.substr(at + key.size()).starts_with(word) ? 1 : 0;
}

// A decimal number as "%d" reads it (blanks, sign, digits), or false when
// there are no digits or it lies outside the int range.
bool decimal(std::string_view value, int32_t* result) {
    size_t i = 0;
    while (i < value.size() && isspace(static_cast<unsigned char>(value[i]))) {
        i++;
    }
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        negative = value[i] == '-';
        i++;
    }
    const size_t first_digit = i;
    int64_t magnitude = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; i++) {
        magnitude = magnitude * 10 + (value[i] - '0');
        if (magnitude > int64_t{1} << 32) {
            magnitude = int64_t{1} << 32;  // out of range, whatever follows
        }
    }
    const int64_t v = negative ? -magnitude : magnitude;
    if (i == first_digit || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *result = static_cast<int32_t>(v);
    return true;
}

BootFlags expected_flags(const uint8_t* data, size_t size) {
    BootFlags flags;
    if (size < 4 + BOOT_ENV_TEXT_SIZE) {
        return flags;
    }
    std::string text(reinterpret_cast<const char*>(data) + 4, BOOT_ENV_TEXT_SIZE);
    for (char& c : text) {
        if (c == '\0') {
            c = ' ';
        }
    }
    const std::string_view view(text);
    auto set = [](int found, auto* flag) {
        if (found >= 0) {
            *flag = static_cast<std::remove_pointer_t<decltype(flag)>>(found);
        }
    };
    set(prefix_flag(view, "gdb=", "on"), &flags.gdb);
    const int server = prefix_flag(view, "gdbserver=", "on");
    set(server, &flags.gdbserver);
    if (server == 1) {
        flags.gdb = 1;
    }
    const size_t port = view.find("gdbport=");
    if (port != std::string_view::npos) {
        decimal(view.substr(port + 8), &flags.gdbport);
    }
    set(prefix_flag(view, "shell=", "on"), &flags.shell);
    set(prefix_flag(view, "memchk=", "on"), &flags.memchk);
    set(prefix_flag(view, "diagnostics=", "rescue"), &flags.rescue);
    set(prefix_flag(view, "lowsec=", "authorised"), &flags.lowsec);
    set(prefix_flag(view, "diagnostics=", "diags"), &flags.diags);
    return flags;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string root = fuzz_board_open();
    open_flash_partitions();
    partition = open((root + "/dev/mtd-ubootenv").c_str(), O_WRONLY);
    if (partition < 0 || flash_partition_fd(FLASH_UBOOTENV) < 0) {
        perror("mtd-ubootenv");
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(partition, 0) != 0 || (size > 0 && pwrite(partition, data, size, 0) != static_cast<ssize_t>(size))) {
        abort();
    }
    // Whatever an earlier start-up left in the flags must not survive.
    boot_flags = BootFlags{7, 7, 7, 7, 7, 7, 7, 7};
    const int read = read_boot_environment();
    if (read != (size >= 4 + BOOT_ENV_TEXT_SIZE ? 1 : 0) || !same(boot_flags, expected_flags(data, size))) {
        __builtin_trap();
    }
    return 0;
}
