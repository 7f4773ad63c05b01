#!/usr/bin/env bash
# Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/:
# small, valid and nearly valid inputs from which the fuzzer starts. The
# images are made by imgtool (build/sim/tools/imgtool, preset sim). The
# seeds are committed; run this again when the image format or the boot
# environment's words change, and commit what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
imgtool=${IMGTOOL:-build/sim/tools/imgtool}
if [ ! -x "$imgtool" ]; then
  echo "make_corpus: $imgtool is missing; build it: cmake --preset sim && cmake --build --preset sim --target imgtool" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The slot-file walk: images as the boot path meets them in a slot.
out=fuzz/corpus/fuzz_slot_image
rm -rf "$out"
mkdir -p "$out"
printf 'echo Application OS running\n' > "$work/os"
printf 'kernel' > "$work/kernel"
"$imgtool" create "$out/app-v1" type=application,payload="$work/os"
"$imgtool" create "$out/app-v2-long-header" type=application,hdr=2,hdrlen=40,id=1.2.3.4,payload="$work/os"
"$imgtool" create "$out/kernel-then-app-v3" type=kernel,id=4.19.0.1,payload="$work/kernel" \
    type=application,hdr=3,id=1.0.0.1,record=5:0102,record=9:,v2bit,payload="$work/os"
"$imgtool" create "$out/app-v3-signed" \
    type=application,hdr=3,id=1.0.0.1,sign=test-keys/development_key.pem,payload="$work/os"
"$imgtool" create "$out/diags-only" type=diags,payload="$work/os"
"$imgtool" create "$out/app-empty-payload" type=application,hdr=3
# A payload byte changed after the CRC was computed.
cp "$out/app-v1" "$out/app-v1-bad-crc"
printf 'X' | dd of="$out/app-v1-bad-crc" bs=1 seek=20 conv=notrunc status=none
# Cut inside the payload.
head -c 30 "$out/kernel-then-app-v3" > "$out/truncated"

# The image walk itself (components and header records) starts from the
# same images.
rm -rf fuzz/corpus/fuzz_image_walk
cp -r "$out" fuzz/corpus/fuzz_image_walk

# The signature policy: components after a steering byte (0: as they are).
out=fuzz/corpus/fuzz_signature_records
rm -rf "$out"
mkdir -p "$out"
printf 'kernel payload' > "$work/payload"
"$imgtool" create "$work/signed" type=kernel,hdr=3,id=1.0.0.1,sign=test-keys/production_key.pem,payload="$work/payload"
"$imgtool" create "$work/two" type=kernel,hdr=3,sign=test-keys/production_key.pem,sign=test-keys/development_key.pem,payload="$work/payload"
"$imgtool" create "$work/unsigned" type=kernel,hdr=3,record=4:00,payload="$work/payload"
"$imgtool" create "$work/bad-record" type=kernel,hdr=3,rawrecord=0003000801000000,payload="$work/payload"
for seed in signed two unsigned bad-record; do
  { printf '\0'; cat "$work/$seed"; } > "$out/$seed"
done

# The key store: key files as the default board's serial number makes them,
# and ones it refuses or reads as an empty key.
out=fuzz/corpus/fuzz_key_file
rm -rf "$out"
mkdir -p "$out"
"$imgtool" keyfile "$out/production" --serial Q9D000000123 --create test-keys/production_key.pub.pem >/dev/null
"$imgtool" keyfile "$out/other-serial" --serial Q9D000000999 --create test-keys/development_key.pub.pem >/dev/null
cp test-keys/production_key.pub.pem "$out/plain-pem"
head -c 500 /dev/zero > "$out/500-zeros"

# The installer: image files as downloads bring them. The first byte steers
# (bit 0: slot 1 or 2; bit 1: skip components equal to the installed ones).
out=fuzz/corpus/fuzz_install
rm -rf "$out"
mkdir -p "$out"
key=test-keys/production_key.pem
seed() {
  local name=$1 flags=$2
  shift 2
  "$imgtool" create "$@" >/dev/null
  { printf "\\$flags"; cat "$work/install.img"; } > "$out/$name"
}
seed app 000 "$work/install.img" type=application,hdr=3,id=1.0.0.1,sign=$key,payload="$work/os"
seed kernel-app-slot2 001 "$work/install.img" type=kernel,hdr=3,sign=$key,payload="$work/kernel" \
    type=application,hdr=3,sign=$key,payload="$work/os"
seed uboot-v1-skip 002 "$work/install.img" type=uboot,payload="$work/os"
seed diags-v2 003 "$work/install.img" type=diags,hdr=2,payload="$work/kernel"
seed varc-dft 000 "$work/install.img" type=varc,payload="$work/kernel" type=dft,hdr=3,sign=$key,payload="$work/kernel"
seed cut 000 --cut 5 "$work/install.img" type=diags,payload="$work/os" type=kernel,payload="$work/os"
seed xmodem-padded 001 --pad 128 "$work/install.img" type=rfs,hdr=3,sign=$key,payload="$work/kernel"
seed len-wraps 000 "$work/install.img" type=kernel,len=0xFFFFFFF8,payload="$work/os"

# The boot environment rules: environment texts (NUL-separated, as in the
# partition after the checksum).
out=fuzz/corpus/fuzz_boot_env
rm -rf "$out"
mkdir -p "$out"
printf 'bootcmd=run flash_boot\0baudrate=115200\0' > "$out/plain"
printf 'gdb=on\0gdbport=2345\0shell=on\0memchk=on\0' > "$out/debug"
printf 'gdbserver=on\0gdbport=-1\0diagnostics=rescue\0' > "$out/gdbserver-rescue"
printf 'diagnostics=diags\0lowsec=authorised\0gdbport=99999999999\0' > "$out/diags-lowsec"
printf 'gdb=off gdbserver=onx gdbport= 12 shell=o' > "$out/prefixes"


# Typed addresses and file names (the management port settings, the tftp
# command): lines as the console gives them.
out=fuzz/corpus/fuzz_net_address
rm -rf "$out"
mkdir -p "$out"
printf '10.0.0.1' > "$out/dotted"
printf '10.1' > "$out/short"
printf '0x7f.1' > "$out/hex"
printf '224.0.0.1 trailing' > "$out/blank-tail"
printf "image'; reboot; '" > "$out/quote"
printf '$(reboot)`ls`../../x' > "$out/shell"

# Typed MAC addresses.
out=fuzz/corpus/fuzz_mac_address
rm -rf "$out"
mkdir -p "$out"
printf '00:11:22:33:44:55' > "$out/plain"
printf '1:2:3:4:5:6`ls`' > "$out/tail"
printf '%s' '-1:0x2:ffffffff:3:4' > "$out/odd"
printf '00-11-22-33-44-55' > "$out/dashes"

# The boot environment partition: checksum, 0x700 bytes of text, and what
# follows, as the flash holds it (shorter: the read fails).
out=fuzz/corpus/fuzz_env_partition
rm -rf "$out"
mkdir -p "$out"
env_partition() {
  local name=$1 text=$2 size=$3
  { printf '\x12\x34\x56\x78'; printf "$text"; head -c 2048 /dev/zero; } | head -c "$size" > "$out/$name"
}
env_partition plain 'bootcmd=run flash_boot\0baudrate=115200\0' 2048
env_partition debug 'gdb=on\0gdbport=2345\0shell=on\0memchk=on\0lowsec=authorised\0' 1796
env_partition gdbserver-rescue 'gdbserver=on\0gdbport= -12\0diagnostics=rescue\0' 1796
env_partition one-short 'shell=on\0diagnostics=diags\0' 1795
# The key right at the end of the text: its value lies beyond.
{ printf '\0\0\0\0'; head -c 1786 /dev/zero; printf 'shell=onon'; } > "$out/key-at-end"

# The rescue partition: a component from its start, then erased flash.
out=fuzz/corpus/fuzz_rescue_partition
rm -rf "$out"
mkdir -p "$out"
"$imgtool" create "$work/diags" type=diags,payload="$work/os"
"$imgtool" create "$work/app" type=application,hdr=3,id=1.0.0.1,payload="$work/os"
"$imgtool" create "$work/kernel-first" type=kernel,payload="$work/kernel" type=diags,payload="$work/os"
for seed in diags app kernel-first; do
  { cat "$work/$seed"; head -c 256 /dev/zero | tr '\0' '\377'; } > "$out/$seed"
done
cp "$work/diags" "$out/diags-exact"
cp "$work/diags" "$out/diags-bad-crc"
printf 'X' | dd of="$out/diags-bad-crc" bs=1 seek=30 conv=notrunc status=none
head -c 40 "$work/diags" > "$out/diags-cut"
head -c 512 /dev/zero | tr '\0' '\377' > "$out/erased"

# md5sum's output as the rejected list reads it back.
out=fuzz/corpus/fuzz_md5_output
rm -rf "$out"
mkdir -p "$out"
printf 'd41d8cd98f00b204e9800998ecf8427e  /mnt/usb/KTB5830_OS.img\n' > "$out/digest"
printf '0123456789abcdef0123456789abcdef\t-\n' > "$out/tab"
printf 'D41D8CD98F00B204E9800998ECF8427E  upper\n' > "$out/upper"
printf 'md5sum: /mnt/usb/KTB5830_OS.img: No such file or directory\n' > "$out/error"
printf 'd41d8cd98f00b204e9800998ecf8427' > "$out/short"

# Console keys: the first byte is the line's capacity (0 to 64), the rest
# what the operator types (ESC [ C and ESC [ D are the arrow keys).
out=fuzz/corpus/fuzz_console_line
rm -rf "$out"
mkdir -p "$out"
printf '\x10tftp image\r' > "$out/plain"
printf '\x40abcdef\x1b[D\x1b[DX\x1b[C\x04\x01Y\x02\x06\x08\x7f\r' > "$out/edits"
printf '\x05too long for the line\r' > "$out/full"
printf '\x20half typed\x03second\x1b[1;5Dline\x1bq\r' > "$out/break-escapes"
printf '\x08\x1b[' > "$out/open-sequence"

for dir in fuzz/corpus/*/; do
  echo "$dir: $(ls "$dir" | wc -l) seeds, $(cat "$dir"* | wc -c) bytes"
done
