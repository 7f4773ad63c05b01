// Platform layer: everything the boot manager needs from the operating
// system and the board's devices, except the console and signals, which it
// uses directly (stdio, termios and poll on standard input, sigaction).
// Two backends implement these functions with the same names, each a
// library of its own chosen at build time (BOOTMGR_BACKEND):
//   board/platform_linux.cpp  the switch: MTD ioctls, i2c-dev, /dev/mem,
//                             the fixed paths as written, /bin/sh.
//   sim/                      the simulated board: every absolute path lives
//                             under the board root (BOOTMGR_SIM_ROOT) and
//                             must resolve inside it, shell commands run the
//                             board's own /bin/sh with PATH limited to the
//                             board's bin directories, flash behaves as NOR,
//                             I2C devices answer behind the CPLD channel
//                             selector, sleeps are scaled.
// board/README.md is the contract: every function, its results, and which
// the boot manager does not use yet.
//
// Callers always pass the switch's own absolute paths ("/user/images/image1")
// and print those in console messages; only this layer maps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

// Called first by main. The simulated backend refuses to run (prints a
// message and exits with status 2) when BOOTMGR_SIM_ROOT is not set, and sets
// the process's PATH to the board's bin directories. Calling it again (unit
// tests) re-reads the board root and configuration and resets fault counters.
void platform_init();

// Called once by main, right after platform_init: brings the board to the
// state a power-on leaves it in. On the switch there is nothing left to do
// (the kernel has just started; /tmp is a fresh RAM file system); the
// simulated board empties its /tmp. Unit tests, which call platform_init for
// every temporary board, do not call it.
void platform_power_on();

// Files, by the switch's absolute path. Same contracts as open(2), fopen(3),
// stat(2), lstat(2), opendir(3), unlink(2). The simulated board also fails
// with EACCES a path that leads out of its root (a symlink to a host
// directory, say).
int platform_open(const char* path, int flags, mode_t mode = 0);
FILE* platform_fopen(const char* path, const char* mode);
int platform_stat(const char* path, struct stat* st);
int platform_lstat(const char* path, struct stat* st);
DIR* platform_opendir(const char* path);
int platform_unlink(const char* path);

// Runs a command text through the system shell and waits for it, with the
// contract of system(3): -1 when the shell could not be run, else the wait
// status. On the simulated board every absolute path in the text is mapped
// under the board root (except /dev/null), and a command with a path that
// leads out of the root is not run (-1, errno EACCES).
int platform_system(const char* command);

// Replaces the process with the program (execlp(program, program, NULL)).
// Returns -1 only when that fails.
int platform_exec(const char* program);

// Sleeps; the simulated board scales the time by BOOTMGR_SIM_TIME_SCALE.
void platform_sleep_us(unsigned long microseconds);
// A console poll time-out in milliseconds, scaled like the sleeps.
int platform_scale_ms(int milliseconds);

// Device descriptors (MTD, I2C bus, /dev/mem) are opened close-on-exec:
// the shell commands the boot manager runs and the Application OS that
// replaces it never inherit raw flash, the I2C bus or physical memory.
//
// MTD character devices. platform_mtd_open has the contract of open(2).
// platform_mtd_info fills size and erase size (MEMGETINFO) and returns the
// ioctl's result: 0 on success. platform_mtd_erase issues MEMERASE for
// [start, start + length) and returns the ioctl's result. Reads and writes
// are positioned, with the contracts of pread(2) and pwrite(2).
int platform_mtd_open(const char* path, int flags);
int platform_mtd_info(int fd, uint32_t* size, uint32_t* erase_size);
int platform_mtd_erase(int fd, uint32_t start, uint32_t length);
ssize_t platform_mtd_pread(int fd, void* buf, size_t length, off_t offset);
ssize_t platform_mtd_pwrite(int fd, const void* buf, size_t length, off_t offset);

// i2c-dev. Open is O_RDWR on the bus device file ("/dev/i2c-0"). set_slave
// is the I2C_SLAVE ioctl with a 7-bit address and returns its result (<0 and
// errno on failure). Reads and writes are the plain read(2)/write(2) of
// i2c-dev: one bus transaction each, failing with errno set when the device
// does not answer.
int platform_i2c_open(const char* path);
int platform_i2c_set_slave(int fd, int address7);
ssize_t platform_i2c_write(int fd, const void* buf, size_t length);
ssize_t platform_i2c_read(int fd, void* buf, size_t length);
int platform_i2c_close(int fd);

// Physical memory window (/dev/mem). platform_mem_open opens "/dev/mem"
// read-write (contract of open(2)); platform_mem_map maps length bytes at the
// physical address, shared, read-write, and returns nullptr on failure.
int platform_mem_open();
volatile uint8_t* platform_mem_map(int fd, size_t length, uint64_t physical);
void platform_mem_unmap(volatile uint8_t* base, size_t length);
// Writes one byte at base + offset of a window from platform_mem_map, with
// one byte-wide store. The simulated board also records the write with the
// register and the board's time (sim/README.md, "CPLD writes").
void platform_mem_write8(volatile uint8_t* base, size_t offset, uint8_t value);
int platform_close(int fd);

// ---- Files written whole (key store) ---------------------------------------
// A file that a later start-up trusts is written to a temporary name beside
// it, flushed to the medium and renamed over the final name, so that a power
// cut leaves either the old state or the whole new file. These operations
// take descriptors from platform_open (plain files, not devices).
//
// platform_file_write has the contract of write(2); platform_file_sync of
// fsync(2) (a directory's descriptor makes a rename in it durable);
// platform_rename of rename(2), both paths the switch's own.
//
// On the simulated board each platform_file_write and platform_rename counts
// as one write for the power-cut facility (sim/README.md, "Power cuts").
ssize_t platform_file_write(int fd, const void* buf, size_t length);
int platform_file_sync(int fd);
int platform_rename(const char* from, const char* to);

// ---- Working directory -----------------------------------------------------
// chdir(2) by the switch's path; the simulated board changes to the board's
// directory (contained like the file calls).
int platform_chdir(const char* path);

// ---- Management port link state --------------------------------------------
// Asks the kernel about an Ethernet interface ("eth0") the way ethtool does:
// a datagram socket of the Internet family, SIOCGIFINDEX, SIOCGIFFLAGS for
// the interface flags and SIOCETHTOOL with ETHTOOL_GLINK for the link. The
// socket is closed before returning. Returns LINK_QUERY_OK with *flags (the
// 16-bit interface flags) and *link (ETHTOOL_GLINK's data) filled, or the
// step that failed. The simulated board answers from `link.eth0` in
// sim/board.conf (sim/README.md).
enum : int {
    LINK_QUERY_OK = 0,
    LINK_QUERY_SOCKET = 1,   // socket() failed
    LINK_QUERY_INDEX = 2,    // SIOCGIFINDEX failed: no such interface
    LINK_QUERY_FLAGS = 3,    // SIOCGIFFLAGS failed
    LINK_QUERY_ETHTOOL = 4,  // SIOCETHTOOL (ETHTOOL_GLINK) failed
};
int platform_link_query(const char* interface, int16_t* flags, uint32_t* link);

// ---- Serial port (/dev/ttyS0) ----------------------------------------------
// The console's serial line opened a second time for the XMODEM speed
// change. platform_serial_open opens the path O_RDWR | O_NOCTTY | O_NONBLOCK
// (contract of open(2)); on the simulated board "/dev/ttyS0" is the
// terminal the boot manager's standard input is (its pseudo-terminal), and
// fails with ENOTTY when standard input is no terminal.
// platform_serial_settle waits until the output has gone (tcdrain) and
// discards pending input and output (tcflush TCIOFLUSH); a pseudo-terminal
// has no transmit queue (what was written is already with the reader, where
// TCOFLUSH would discard console text the other side has not read yet), so
// the simulated board discards only the input.
// platform_serial_get is tcgetattr; platform_serial_set applies settings
// once the output has drained (tcsetattr TCSADRAIN) and restarts output
// (tcflow TCOON). platform_serial_read is read(2) of the non-blocking
// descriptor; platform_serial_close is close(2). Results as the calls named.
struct termios;
int platform_serial_open(const char* path);
int platform_serial_settle(int fd);
int platform_serial_get(int fd, struct termios* settings);
int platform_serial_set(int fd, const struct termios* settings);
ssize_t platform_serial_read(int fd, void* buf, size_t length);
int platform_serial_close(int fd);
