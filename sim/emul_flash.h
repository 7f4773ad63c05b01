// MTD partitions of the simulated board as NOR flash (sim/emul_flash.cpp):
// the platform layer's platform_mtd_* calls, and the hooks through which the
// backend starts the emulator again and forgets a closed descriptor.
#pragma once

// Forgets every open partition (platform_init).
void sim_flash_reset();
// Forgets the partition open on a descriptor (platform_close).
void sim_flash_forget(int fd);
