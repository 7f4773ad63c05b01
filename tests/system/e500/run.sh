#!/usr/bin/env bash
# System test on an emulated e500 switch: builds (or takes from the cache)
# the guest kernel and busybox, cross-compiles the switch build of the boot
# manager and the flash probe for PowerPC, packs them into the switch's
# initramfs, and runs the scenarios of the e500 GoogleTest, each of which
# boots the guest under qemu-system-ppc and checks its console, EEPROM and
# flash from the host.
#
# The switch build runs only inside the guest, never on this machine.
#
# Usage: tests/system/e500/run.sh [--preset sim|sim-ci]
#   --preset  the host build that holds the test program (default sim)
# Environment: BOOTMGR_E500_CACHE (default ~/.cache/bootmgr-e500) caches the
# kernel and busybox builds.
set -euo pipefail
cd "$(dirname "$0")/../../.."
root=$PWD
here=$root/tests/system/e500
preset=sim
while (($#)); do
    case "$1" in
        --preset) preset=${2:?--preset needs a name}; shift 2 ;;
        *) echo "usage: $0 [--preset sim|sim-ci]" >&2; exit 2 ;;
    esac
done
started=$(date +%s)
phase() { echo "== e500: $* ($(($(date +%s) - started)) s)"; }

bash .ci/install-deps

guest=$root/build/e500-guest
phase "guest kernel and busybox"
bash "$here/build-guest.sh" "$guest"

# The switch build for the guest, statically linked: the initramfs has no
# C library of its own.
phase "switch build for PowerPC"
switch=$root/build/e500-switch
cross=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=powerpc
       -DCMAKE_C_COMPILER=powerpc-linux-gnu-gcc -DCMAKE_CXX_COMPILER=powerpc-linux-gnu-g++)
if [ -f cmake/toolchain-powerpc-linux-gnu.cmake ]; then
    cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-powerpc-linux-gnu.cmake")
fi
cmake -S . -B "$switch" -G Ninja "${cross[@]}" -DCMAKE_BUILD_TYPE=MinSizeRel -DBOOTMGR_BACKEND=linux \
    -DBOOTMGR_TESTS=OFF -DBOOTMGR_WERROR=ON -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
cmake --build "$switch" -j2 --target bootmgr e500_flash_probe

phase "initramfs"
spec=$guest/initramfs.list
{
    echo "dir /dev 0755 0 0"
    echo "nod /dev/console 0600 0 0 c 5 1"
    for d in /proc /sys /user /mnt /mnt/usb /bin /sbin /usr /usr/bin /usr/sbin; do
        echo "dir $d 0755 0 0"
    done
    echo "dir /tmp 1777 0 0"
    echo "file /init $here/init 0755 0 0"
    echo "file /bin/busybox $guest/busybox 0755 0 0"
    while read -r link; do
        [ "$link" = /bin/busybox ] || echo "slink $link /bin/busybox 0777 0 0"
    done < "$guest/busybox.links"
    echo "file /bin/backtrace $here/backtrace 0755 0 0"
    echo "file /bin/bootmgr $switch/bootmgr 0755 0 0"
    echo "file /bin/e500_flash_probe $switch/tests/system/e500/e500_flash_probe 0755 0 0"
} > "$spec"
"$guest/gen_init_cpio" "$spec" > "$guest/initramfs.cpio.tmp"
mv "$guest/initramfs.cpio.tmp" "$guest/initramfs.cpio"

phase "host test program"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j2 --target test_e500_system

phase "scenarios"
E500_GUEST_DIR=$guest ctest --preset "$preset" -L e500 -j2
phase "done"
