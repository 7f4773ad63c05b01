// The simulated board's hardware facts: where its devices sit, on which
// channel they answer and how big they are. The simulator keeps its own
// copy, written from the switch's hardware and not taken from board/, so
// that it checks the boot manager's constants instead of repeating their
// mistakes. The backend (sim/platform_sim.cpp, sim/emul_*.cpp) and the board
// layout (sim/board_create.cpp and the files beside it) both take them from
// here.
#pragma once

#include <cstddef>
#include <cstdint>

// CPLD register window, mapped through /dev/mem.
constexpr uint64_t SIM_CPLD_PHYS_BASE = 0xFFB00000u;
constexpr size_t SIM_CPLD_WINDOW_SIZE = 0x100;
constexpr uint8_t SIM_CPLD_REG_I2C_CHANNEL = 0x0A;  // channel selector of I2C bus 0

// I2C bus 0 and the devices on it (7-bit addresses).
constexpr uint8_t SIM_EEPROM_ADDRESS = 0x50;  // 24C64
constexpr uint8_t SIM_EEPROM_CHANNEL = 0;
constexpr size_t SIM_EEPROM_SIZE = 8192;
constexpr uint8_t SIM_RTC_ADDRESS = 0x68;
constexpr uint8_t SIM_RTC_CHANNEL = 2;
constexpr size_t SIM_RTC_REGISTERS = 8;  // seconds .. year, control

// EEPROM bytes a fresh board is laid out with.
constexpr uint16_t SIM_EEPROM_SERIAL = 0x09C;  // 12 bytes
constexpr uint16_t SIM_EEPROM_BOOT_IMAGE = 0x100;
constexpr uint16_t SIM_EEPROM_USB_MARKER = 0x13B;

// Flash partitions (/dev/NAME) and their sizes.
struct SimPartition {
    const char* name;
    uint32_t size;
};
constexpr SimPartition SIM_PARTITIONS[] = {
    {"mtd-uboot", 512 * 1024},       {"mtd-ubootenv", 128 * 1024}, {"mtd-devicetree", 256 * 1024},
    {"mtd-kernel", 5 * 1024 * 1024}, {"mtd-rfs", 0xAC0000},       {"mtd-rescue", 15 * 1024 * 1024},
};
constexpr uint32_t SIM_DEFAULT_ERASE_SIZE = 0x10000;
// The U-Boot environment area at the start of mtd-ubootenv (CRC included).
constexpr size_t SIM_ENV_AREA_SIZE = 0x2000;

// The only host files the board links to on purpose: its busybox, its sh
// (the host's bash, see sim/README.md) and the kernel's random source. The
// simulated platform reads and runs them by these names; it never writes
// through them, and no other board path may lead out of the board root.
struct SimHostLink {
    const char* switch_path;
    const char* host_target;
};
constexpr SimHostLink SIM_HOST_LINKS[] = {
    {"/bin/busybox", "/bin/busybox"},
    {"/bin/sh", "/bin/bash"},
    {"/dev/urandom", "/dev/urandom"},
};

// The XMODEM receiver of lrzsz, run by the board's /usr/bin/rx (a script).
constexpr const char* SIM_HOST_RX = "/usr/bin/rx";
