// The CPLD's register window in dev/mem (sim/emul_cpld.cpp): the platform
// layer's platform_mem_* calls, the hook that starts it again, and the
// channel register the I2C bus looks at.
#pragma once

// Forgets every mapped window (platform_init).
void sim_cpld_reset();

// The CPLD's I2C channel register as the board holds it now, or -1.
int sim_cpld_i2c_channel();
