// Start-up sequence and boot selection: the boot manager's main steps.
#pragma once

#include <cstdint>

// 1 or 2 from the EEPROM's boot-image byte; anything else (0 when the EEPROM
// cannot be read) gives 1.
int get_boot_image_slot();

// The whole start-up sequence; never returns on a normal path.
int bootmgr_main();
