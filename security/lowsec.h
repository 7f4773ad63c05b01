// Low security mode: on while the boot environment authorises it
// (lowsec=authorised) or while the marker /tmp/lowsec exists. The marker is
// set by the physical presence test and lasts until it is cleared or the
// switch restarts (/tmp is the RAM file system).
#pragma once

constexpr const char* LOW_SECURITY_MARKER_PATH = "/tmp/lowsec";

// 1 when low security mode is on, else 0. With the boot environment's
// override on, prints "NOTE: Uboot low security mode override enabled" on
// every call.
int low_security_mode();

// Creates the marker (on != 0) or deletes it. Always 0; a failure shows in
// the next query.
int set_low_security_mode(int on);
