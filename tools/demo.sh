#!/usr/bin/env bash
# Demo: builds the simulated-board build, lays out a demo board in
# ./board-demo, makes a sample image (a kernel component and an Application
# OS component whose archive holds a stand-in Application OS, signed with
# the test production key), puts it in slot 1 and boots it on the console.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what the demo needs, not CI's cross compiler, emulators and clang.
bash .ci/install-deps demo
cmake --preset sim >/dev/null
cmake --build --preset sim -j2 --target bootmgr simboard imgtool

# Absolute paths, so that the hints at the end work from any directory.
bin="$PWD/build/sim"
root="$PWD/board-demo"
image="$bin/demo-sample.img"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The Application OS stand-in and its install hooks. Board scripts carry no
# "#!" line: the board's own sh runs them.
mkdir -p "$work/app/home/bin"
cat > "$work/app/home/bin/mp.elf.strip" <<'APP'
echo
echo "*** Application OS running (demo stand-in) ***"
echo "    SWITCH_ROLE=$SWITCH_ROLE  SWITCH_NAME=$SWITCH_NAME"
APP
printf 'echo "install.sh: preparing /tmp/home"\n' > "$work/app/home/bin/install.sh"
printf 'SWITCH_ROLE access\nSWITCH_NAME demo-switch\n' > "$work/app/home/bin/env-setup"
chmod 755 "$work/app/home/bin/mp.elf.strip" "$work/app/home/bin/install.sh"
(cd "$work/app" && busybox tar czf "$work/app.tar.gz" home)
head -c 4096 /dev/urandom > "$work/kernel.bin"

"$bin/tools/imgtool" create "$image" \
    type=kernel,hdr=1,id=4.19.0.1,payload="$work/kernel.bin" \
    type=application,hdr=3,id=1.0.0.1,sign=test-keys/production_key.pem,payload="$work/app.tar.gz"
echo "== sample image $image (application signed with the test production key)"
"$bin/tools/imgtool" list "$image"
"$bin/tools/imgtool" verify "$image" --key test-keys/production_key.pub.pem

rm -rf "$root"
"$bin/sim/simboard" create "$root" --boot-image 1
"$bin/sim/simboard" slot "$root" 1 "$image"
echo "== booting the demo board at $root"
"$bin/sim/simboard" run "$root" --time-scale 0.05

simboard="$bin/sim/simboard"
cat <<EOF

== The demo is over; the board stays.
The boot manager read the board's boot environment and EEPROM, chose slot 1,
checked the CRC of the image's Application OS component, unpacked its
archive into the board's /tmp, ran its install.sh and env-setup, and
started the Application OS stand-in above, which then ended.

The board is $root: its flash partitions, EEPROM and clock are
files there (sim/README.md). Try next:

  the commands the boot manager ran (date, mount, the launch):
    $simboard log $root
  the image in slot 1:
    $bin/tools/imgtool list $image
  choose the empty slot 2 in the EEPROM and watch the fallback to slot 1:
    $simboard boot-image $root 2
    $simboard run $root
  what the board holds now (slots, EEPROM, environment, keys, LED):
    $simboard status $root
  start again on a fresh board:
    bash $PWD/tools/demo.sh

More to try (your own image, a broken slot, the rescue menu, TFTP, XMODEM,
a USB stick): "Try it" in $PWD/README.md.
EOF
