// I2C bus 0 of the simulated board (sim/emul_i2c.cpp): the platform layer's
// platform_i2c_* calls, and the hooks through which the backend starts the
// bus again and forgets a closed descriptor.
#pragma once

// Forgets every open bus descriptor (platform_init).
void sim_i2c_reset();
// Forgets the bus open on a descriptor (platform_close).
void sim_i2c_forget(int fd);
