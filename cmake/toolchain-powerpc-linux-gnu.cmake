# Cross build for the switch's processor: 32-bit big-endian PowerPC, with
# Debian's cross compiler (package g++-powerpc-linux-gnu).
#
# That compiler's C library is built for hard floating point on cores with a
# classic FPU (e500mc, e5500 and the like). The e500v1 and e500v2 cores have
# SPE floating point instead and need an SPE toolchain (powerpc-linux-gnuspe):
# give its prefix in BOOTMGR_CROSS_PREFIX.
#
# BOOTMGR_SWITCH_SYSROOT may name a copy of the switch's own root file system
# (its glibc and headers) to link against. Without it the program links
# against the cross compiler's glibc 2.36 and needs glibc 2.34 or newer on
# the switch (bench/binary_size.sh prints what it needs).
#
# Programs built here run on this machine under qemu-user
# (package qemu-user-static): CTest starts them through
# CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(BOOTMGR_CROSS_PREFIX "powerpc-linux-gnu-" CACHE STRING "Prefix of the cross compiler's programs")
set(BOOTMGR_SWITCH_SYSROOT "" CACHE PATH "The switch's root file system to link against (empty: the compiler's own)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BOOTMGR_CROSS_PREFIX BOOTMGR_SWITCH_SYSROOT)

set(CMAKE_C_COMPILER "${BOOTMGR_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${BOOTMGR_CROSS_PREFIX}g++")

if(BOOTMGR_SWITCH_SYSROOT)
  set(CMAKE_SYSROOT "${BOOTMGR_SWITCH_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH "${BOOTMGR_SWITCH_SYSROOT}")
else()
  set(CMAKE_FIND_ROOT_PATH "/usr/${BOOTMGR_CROSS_PREFIX}")
  string(REGEX REPLACE "-$" "" CMAKE_FIND_ROOT_PATH "${CMAKE_FIND_ROOT_PATH}")
endif()
# Libraries, headers and packages only from the target's tree; programs from
# the host.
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
