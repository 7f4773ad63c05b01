# Cross build for the switch's processor: 32-bit big-endian PowerPC, with
# Debian's cross compiler (package g++-powerpc-linux-gnu).
#
# That compiler's C library is built for hard floating point on classic FPU
# cores (e500mc, e5500 and the like). Cores with SPE floating point (e500v1,
# e500v2) need an SPE toolchain (powerpc-linux-gnuspe); give its prefix in
# BOOTMGR_CROSS_PREFIX and its sysroot in BOOTMGR_CROSS_SYSROOT.
#
# Programs built here run on this machine under qemu-user
# (package qemu-user-static): CTest starts them through
# CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(BOOTMGR_CROSS_PREFIX "powerpc-linux-gnu-" CACHE STRING "Prefix of the cross compiler's programs")
set(BOOTMGR_CROSS_SYSROOT "/usr/powerpc-linux-gnu" CACHE PATH "Target libraries and headers")

set(CMAKE_C_COMPILER "${BOOTMGR_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${BOOTMGR_CROSS_PREFIX}g++")

# Libraries and packages only from the target's tree; programs from the host.
set(CMAKE_FIND_ROOT_PATH "${BOOTMGR_CROSS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(BOOTMGR_QEMU NAMES qemu-ppc-static qemu-ppc)
if(BOOTMGR_QEMU)
  # The tests and the simulated boot manager are linked statically
  # (BOOTMGR_STATIC), so qemu needs no target loader or libraries.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${BOOTMGR_QEMU}")
endif()
