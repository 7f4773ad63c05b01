// What is installed: the 16-byte ImageHeader of the installed copy of each
// component type, from its flash partition or image slot file.
//
//   application  first 16 bytes of /user/images/image1 or image2 (by slot)
//   uboot        16 bytes at 0xF0 of /dev/mtd-uboot (the payload's own copy
//                of its header; its crc never matches the component's)
//   kernel, rfs, dft, diags  16 bytes at 0 of their partition
#pragma once

#include <cstdint>
#include <span>

#include "image/image_format.h"

constexpr uint32_t UBOOT_HEADER_COPY_OFFSET = 0xF0;

// Clears the 16 bytes at header16, then reads the installed header of the
// type into them. 1 when a source was read (a failed flash read leaves
// zeros and still gives 1); 0 when the slot file cannot be opened, or, after
// "Unknown image type 0x%x \n", for a type without an installed copy.
int read_installed_header(uint32_t type, uint8_t* header16, int slot);

// 1 when the installed copy of the component's type (magic with bit 31
// cleared) has the same header (len, magic and id for the boot loader, all
// 16 bytes for the others) and, in flash, is whole: a partition that a
// power cut left half rewritten already carries the new header, and must
// be installed again. A kernel, root file system, device tree or
// diagnostics partition is whole when the CRC over the component its header
// describes, read in pieces from the partition, checks out. The boot
// loader partition is whole when component_header (the new component's
// first header_length bytes) followed by what the partition holds for the
// payload gives the component's crc; without component_header it is never
// the same. A slot file's header stands for the file. 0 otherwise, and when
// nothing is installed.
int is_same_as_installed(const ImageHeader& header, int slot, std::span<const uint8_t> component_header = {});

// Prints "Installed images versions: " and one line per installed copy
// with its version id (boot loader, root file system, kernel, device tree,
// slots 1 and 2; 0.0.0.0 for what cannot be read). Returns 0.
int show_installed_versions();
