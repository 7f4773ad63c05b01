// The Application OS launch: the archive that a bootable component's payload
// is written to, and the launch that unpacks it, runs its install hooks and
// replaces the boot manager. Used by the slot boot and the rescue-partition
// boot.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

// The payload of the component being booted, before it is unpacked in /tmp.
inline constexpr const char* LAUNCH_ARCHIVE_PATH = "/tmp/vexosimage.tar.gz";

// Application and Diagnostics components can be booted.
bool launch_type_is_bootable(uint32_t type);

// Writes the payload to the open archive file; false when it did not all
// land (a full or failing /tmp would start a half-written archive).
bool launch_write_archive(FILE* archive, std::span<const uint8_t> payload);

// Unpacks the archive, runs the install hooks and starts the Application OS
// (the diagnostics program in its place when is_diags); never returns.
[[noreturn]] void launch_application_os(int is_diags);

// The environment pairs of /tmp/home/bin/env-setup, applied with setenv.
void apply_env_setup(FILE* env_setup);
