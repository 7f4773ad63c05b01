// Slot image loading: the bootable component of image slot 1 or 2, or of the
// OS image on the USB stick (slot 3), checked and handed to the launch.
#pragma once

#include <cstdint>
#include <cstdio>

#include "image/image_format.h"

// The slot now being booted is the fall-back after the first slot failed
// (set by the start-up sequence before its second attempt).
extern uint8_t trying_other_slot;

// Leaves the file positioned at the first Application or Diagnostics
// component and returns 1 with its 16-byte header copied into header16 and
// its parsed header (magic with bit 31 cleared) in *parsed; 0 when the file
// ends first or its next header is malformed. A bootable component that is
// malformed or cut short is still found: reading it whole then fails.
// *last_magic receives the type of the last component examined (0 for an
// empty file).
int find_os_component(FILE* image, ParsedHeader* parsed, uint8_t* header16, uint32_t* last_magic = nullptr);

// Never returns when the slot boots; 0 when it cannot be booted.
int boot_image_slot(int slot);
