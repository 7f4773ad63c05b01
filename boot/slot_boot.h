// Slot image loading and the Application OS launch.
#pragma once

#include <cstdint>
#include <cstdio>

#include "image/image_format.h"

// Leaves the file positioned at the first Application or Diagnostics
// component and returns 1 with its 16-byte header copied into header16 and
// its parsed header (magic with bit 31 cleared) in *parsed; 0 when the file
// ends first or its next header is malformed. *last_magic receives the magic
// of the last component examined (0 for an empty file).
int find_os_component(FILE* image, ParsedHeader* parsed, uint8_t* header16, uint32_t* last_magic = nullptr);

// Non-zero when image_crc32 over the bytes differs from crc.
int image_crc_mismatch(const uint8_t* bytes, uint32_t length, uint32_t crc);

// Never returns when the slot boots; 0 when it cannot be booted.
int boot_image_slot(int slot);
// Boots the component at the start of /dev/mtd-rescue; 0 when it cannot.
int boot_rescue_partition();
[[noreturn]] void launch_application_os(int is_diags);

// The environment pairs of /tmp/home/bin/env-setup, applied with setenv.
void apply_env_setup(FILE* env_setup);
