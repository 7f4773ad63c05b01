// Power cuts on the simulated board: the Nth write made through the platform
// layer (a file write or rename, a flash erase or program, an EEPROM write)
// lands partly (or not at all) and the boot manager ends at once, as if the
// switch had lost power in the middle of it. sim/README.md ("Power
// cuts") describes the board.conf settings; platform_init re-reads them
// (sim_powercut_reset).
#pragma once

#include <cstddef>
#include <string>

// Exit status of a process ended by a simulated power cut.
constexpr int SIM_POWERCUT_EXIT_STATUS = 99;

// What happens to one write of `length` bytes: all of it lands (cut false),
// or only the first `land` bytes land and then the power goes (cut true: the
// caller lands them and calls sim_powercut_now).
struct SimWriteFate {
    bool cut = false;
    size_t land = 0;
};

// Re-reads the powercut.* settings and counts writes from zero
// (platform_init).
void sim_powercut_reset();

// Counts one write-kind operation of `length` bytes (0 for an operation
// without data, such as a rename) and says what happens to it.
SimWriteFate sim_powercut_count(size_t length);

// Ends the process as a power cut does: no stdio buffers flushed, no exit
// handlers. Records `what` (for example "write of 464 bytes to
// /user/production_key.pub.pem.tmp, 232 landed") in the board's
// /sim/powercut.log and on standard error first.
[[noreturn]] void sim_powercut_now(const std::string& what);

// Writes the number of writes counted since platform_init to the board's
// /sim/writes.count (one decimal line), so that a test sweeping power cuts
// learns the last N of a run. Called when the process exits (normally, at a
// power cut, or when platform_exec replaces it).
void sim_powercut_record_count();
