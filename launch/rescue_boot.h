// Booting the image kept in the rescue flash partition (the standalone
// diagnostics start), with the offer to install it into an image slot.
#pragma once

// Boots the component at the start of /dev/mtd-rescue; never returns when
// it is good, 0 when it is not.
int boot_rescue_partition();
