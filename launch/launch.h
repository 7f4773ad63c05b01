// The Application OS launch: the archive that a bootable component's payload
// is written to, and the launch that unpacks it, runs its install hooks and
// replaces the boot manager. Used by the slot boot, the rescue-partition
// boot and the installer (a downloaded image booted without installing it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "image/image_walk.h"

// The payload of the component being booted, before it is unpacked in /tmp.
inline constexpr const char* LAUNCH_ARCHIVE_PATH = "/tmp/vexosimage.tar.gz";

// Application and Diagnostics components can be booted.
bool launch_type_is_bootable(uint32_t type);

// Writes the payload to the open archive file; false when it did not all
// land (a full or failing /tmp would start a half-written archive).
bool launch_write_archive(FILE* archive, std::span<const uint8_t> payload);

enum class LaunchCopy {
    written,       // CRC matches and every byte from `from` is in the file
    crc_failed,    // the component could not be read whole, or its CRC does not match
    write_failed,  // CRC matches, but the file did not take all of the bytes
};

// Reads the component (one the walk yielded whole) in 256 KiB pieces, runs
// each through the CRC and writes its bytes from `from` on (its header
// length: the payload, for the archive; 0: the whole component) to out as
// they pass: the boot manager holds one piece, never the component (which
// may be larger than the free RAM beside its own copy in /tmp). The outcome
// is decided in the order of a check of the whole component first: a read
// failure or a CRC mismatch counts before a write failure, so once the file
// fails the rest is only read and checked. Whatever the outcome, out may
// hold bytes: the caller removes it unless written.
LaunchCopy launch_copy_checked(const ImageWalk& walk, const ImageComponent& component, uint32_t from, FILE* out);

// Unpacks the archive, runs the install hooks and starts the Application OS
// (the diagnostics program in its place when is_diags); never returns.
[[noreturn]] void launch_application_os(int is_diags);

// The environment pairs of /tmp/home/bin/env-setup, applied with setenv.
void apply_env_setup(FILE* env_setup);
