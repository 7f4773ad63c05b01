#!/usr/bin/env bash
# Demo: builds the simulated-board build, lays out a demo board in
# ./board-demo, makes a sample image (a kernel component and an Application
# OS component whose archive holds a stand-in Application OS, signed with
# the test production key), puts it in
# slot 1 and boots it on the console.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install-deps
cmake --preset sim >/dev/null
cmake --build --preset sim -j2 --target bootmgr simboard imgtool

bin=build/sim
root="$PWD/board-demo"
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

"$bin/tools/imgtool" create "$work/sample.img" \
    type=kernel,hdr=1,id=4.19.0.1,payload="$work/kernel.bin" \
    type=application,hdr=3,id=1.0.0.1,sign=test-keys/production_key.pem,payload="$work/app.tar.gz"
echo "== sample image (application signed with the test production key)"
"$bin/tools/imgtool" list "$work/sample.img"
"$bin/tools/imgtool" verify "$work/sample.img" --key test-keys/production_key.pub.pem

rm -rf "$root"
"$bin/sim/simboard" create "$root" --boot-image 1
"$bin/sim/simboard" slot "$root" 1 "$work/sample.img"
echo "== booting the demo board at $root"
"$bin/sim/simboard" run "$root" --time-scale 0.05
