// The USB stick's readiness marker /tmp/usb (sim/emul_usb.cpp).
#pragma once

// Re-reads usb.ready (platform_init).
void sim_usb_reset();
// Creates /tmp/usb once the board's time has passed the setting (called at
// power-on and after every sleep).
void sim_usb_tick();
