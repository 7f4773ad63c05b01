// The image installer: puts each component of a multi-component image file
// where it belongs (flash partitions, an image slot, /tmp), after checking
// its CRC, its size and, for four types, its signature; or boots an
// Application OS payload at once. install/README.md describes the rules.
#pragma once

#include <cstdint>

// Installs the image file at path, component by component in file order.
// skip_if_same: skip each component whose header equals the installed one.
// slot: 1 or 2 is the target image slot for Application OS and V-ARC
// components; 0 asks the operator when such a component is met.
// Returns 1 when at least one component was installed, 0 otherwise; every
// failure returns 0 at once (components installed before it stay
// installed). Does not return when the operator chooses to boot an
// Application OS payload at once.
int install_image(const char* path, uint8_t skip_if_same, int slot);
