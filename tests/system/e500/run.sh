#!/usr/bin/env bash
# System test on an emulated e500 switch: builds (or takes from the cache)
# the guest kernel and busybox, builds the release binary for the switch
# (preset ppc-switch) and the flash probe, packs them with their C library
# into the switch's initramfs, and runs the scenarios of the e500
# GoogleTest, each of which boots the guest under qemu-system-ppc and checks
# its console, EEPROM and flash from the host.
#
# The switch build runs only inside the guest, never on this machine.
#
# Usage: tests/system/e500/run.sh [--preset sim|sim-ci] [--only REGEX]
#   --preset  the host build that holds the test program (default sim)
#   --only    run only the scenarios whose CTest names match
# Environment: BOOTMGR_E500_CACHE (default ~/.cache/bootmgr-e500) caches the
# kernel and busybox builds. E500_BOOTMGR packs that boot manager (a release
# build for the switch from another tree, to compare) in place of the one
# built here.
set -euo pipefail
cd "$(dirname "$0")/../../.."
root=$PWD
here=$root/tests/system/e500
preset=sim
only=()
while (($#)); do
    case "$1" in
        --preset) preset=${2:?--preset needs a name}; shift 2 ;;
        --only) only=(-R "${2:?--only needs a pattern}"); shift 2 ;;
        *) echo "usage: $0 [--preset sim|sim-ci] [--only REGEX]" >&2; exit 2 ;;
    esac
done
started=$(date +%s)
phase() { echo "== e500: $* ($(($(date +%s) - started)) s)"; }

bash .ci/install-deps

guest=$root/build/e500-guest
phase "guest kernel and busybox"
bash "$here/build-guest.sh" "$guest"

# The release binary for the switch, and the flash probe built the same way.
phase "release binary for PowerPC"
cmake --preset ppc-switch >/dev/null
cmake --build --preset ppc-switch -j2 --target bootmgr e500_flash_probe
switch=$root/build/ppc-switch
bootmgr=${E500_BOOTMGR:-$switch/bootmgr}
[ -f "$bootmgr" ] || { echo "e500: no boot manager at $bootmgr" >&2; exit 1; }

# The switch's C library: the programs' interpreter and the libraries they
# need, from the cross compiler's tree, found by following DT_NEEDED.
sysroot_lib=/usr/powerpc-linux-gnu/lib
readelf=powerpc-linux-gnu-readelf
libraries=()
pending=("$bootmgr" "$switch/tests/system/e500/e500_flash_probe")
seen=" "
while ((${#pending[@]})); do
    elf=${pending[0]}
    pending=("${pending[@]:1}")
    for name in $("$readelf" -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p') \
                $("$readelf" -l "$elf" | sed -n 's/.*interpreter: \/lib\/\(.*\)\]/\1/p'); do
        case "$seen" in *" $name "*) continue ;; esac
        seen="$seen$name "
        [ -e "$sysroot_lib/$name" ] || { echo "e500: $name not in $sysroot_lib" >&2; exit 1; }
        libraries+=("$name")
        pending+=("$(readlink -f "$sysroot_lib/$name")")
    done
done

phase "initramfs"
list=$guest/initramfs.list
{
    echo "dir /dev 0755 0 0"
    echo "nod /dev/console 0600 0 0 c 5 1"
    for d in /proc /sys /user /mnt /mnt/usb /bin /sbin /usr /usr/bin /usr/sbin /lib; do
        echo "dir $d 0755 0 0"
    done
    echo "dir /tmp 1777 0 0"
    echo "file /init $here/init 0755 0 0"
    echo "file /bin/busybox $guest/busybox 0755 0 0"
    while read -r link; do
        [ "$link" = /bin/busybox ] || echo "slink $link /bin/busybox 0777 0 0"
    done < "$guest/busybox.links"
    for name in "${libraries[@]}"; do
        echo "file /lib/$name $(readlink -f "$sysroot_lib/$name") 0755 0 0"
    done
    echo "file /bin/backtrace $here/backtrace 0755 0 0"
    echo "file /bin/bootmgr $bootmgr 0755 0 0"
    echo "file /bin/e500_flash_probe $switch/tests/system/e500/e500_flash_probe 0755 0 0"
} > "$list"
"$guest/gen_init_cpio" "$list" | gzip -9n > "$guest/initramfs.cpio.gz.tmp"
mv "$guest/initramfs.cpio.gz.tmp" "$guest/initramfs.cpio.gz"
rm -f "$guest/initramfs.cpio"

# What U-Boot boots from flash: the kernel as the payload of a U-Boot image
# (the test makes the image, with its version in the name), and the
# machine's device tree as QEMU gives it with the flash attached, the flash
# named "flash" for mtdparts= and packed to its size.
phase "kernel payload and device tree"
powerpc-linux-gnu-objcopy -O binary "$guest/vmlinux" "$guest/vmlinux.bin.tmp"
gzip -9n < "$guest/vmlinux.bin.tmp" > "$guest/vmlinux.bin.gz.tmp"
rm -f "$guest/vmlinux.bin.tmp"
mv "$guest/vmlinux.bin.gz.tmp" "$guest/vmlinux.bin.gz"
truncate -s 64M "$guest/dtb-flash.tmp"
qemu-system-ppc -machine "ppce500,dumpdtb=$guest/qemu.dtb" -cpu e500mc -m 4096 \
    -bios /usr/lib/u-boot/qemu-ppce500/uboot.elf -drive "if=pflash,format=raw,file=$guest/dtb-flash.tmp" \
    -display none -net none -serial null >/dev/null
rm -f "$guest/dtb-flash.tmp"
fdtput -t s "$guest/qemu.dtb" /platform@f00000000/nor@0 linux,mtd-name flash
dtc -q -I dtb -O dtb -o "$guest/e500.dtb" "$guest/qemu.dtb"
rm -f "$guest/qemu.dtb"

phase "host test program"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j2 --target test_e500_system

phase "scenarios"
E500_GUEST_DIR=$guest ctest --preset "$preset" -L e500 ${only[@]+"${only[@]}"} -j2
phase "done"
