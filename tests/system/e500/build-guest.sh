#!/usr/bin/env bash
# Builds the emulated e500 switch's Linux kernel (Debian's linux-source-6.1,
# allnoconfig plus kernel.config) and a static PowerPC busybox (Debian's
# busybox source, allnoconfig plus busybox.config), and the kernel's
# gen_init_cpio for packing the initramfs.
#
# The results are cached outside the work tree, keyed by a hash of what
# they are built from, so that later runs take seconds:
#   ${BOOTMGR_E500_CACHE:-$HOME/.cache/bootmgr-e500}/kernel-KEY/
#   ${BOOTMGR_E500_CACHE:-$HOME/.cache/bootmgr-e500}/busybox-KEY/
#
# Usage: build-guest.sh OUTDIR
# OUTDIR receives links to vmlinux, gen_init_cpio, busybox and busybox.links.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: build-guest.sh OUTDIR}
cache=${BOOTMGR_E500_CACHE:-$HOME/.cache/bootmgr-e500}
jobs=${BOOTMGR_E500_JOBS:-2}
cross=powerpc-linux-gnu-
mkdir -p "$cache" "$out"

log() { echo "e500 guest: $*"; }

# Work trees of this run; removed however the run ends.
trap 'rm -rf "$cache/work-kernel.$$" "$cache/work-busybox.$$"' EXIT

versions() { dpkg-query -W -f='${Package} ${Version}\n' "$@" 2>/dev/null || true; }

# Raise these when the build steps below change what they produce.
kernel_recipe=1
busybox_recipe=1

# Hash of a recipe number, the configuration and the package versions.
cache_key() {
    local recipe=$1 pkgs=$2
    shift 2
    { echo "recipe $recipe"; cat "$@"; versions $pkgs; } | sha256sum | cut -c1-16
}

# Sets the options of a fragment (CONFIG_X=y lines) in .config, as
# allnoconfig left it, and checks afterwards that each one stuck.
fragment_options() { grep -E '^CONFIG_[A-Za-z0-9_]+=' "$1"; }

check_fragment() {
    local config=$1 fragment=$2 bad=0 line
    while read -r line; do
        if ! grep -qxF "$line" "$config"; then
            echo "e500 guest: $line did not take effect in $(basename "$fragment")" >&2
            bad=1
        fi
    done < <(fragment_options "$fragment")
    return $bad
}

# Drops older builds of the same kind.
prune() {
    local kind=$1 keep=$2 dir
    for dir in "$cache/$kind"-*; do
        [ -e "$dir" ] || continue
        [ "$dir" = "$keep" ] || rm -rf "$dir"
    done
}

build_kernel() {
    local key dest work src
    key=$(cache_key "$kernel_recipe" "linux-source-6.1 gcc-powerpc-linux-gnu" "$here/kernel.config")
    dest="$cache/kernel-$key"
    if [ -f "$dest/vmlinux" ] && [ -x "$dest/gen_init_cpio" ]; then
        log "kernel from cache ($dest)"
    else
        log "building the kernel (linux-source-6.1, a few minutes)"
        work="$cache/work-kernel.$$"
        rm -rf "$work"
        mkdir -p "$work"
        tar -C "$work" -xJf /usr/src/linux-source-6.1.tar.xz
        src=$(echo "$work"/linux-source-*)
        local make=(make -C "$src" -j"$jobs" ARCH=powerpc CROSS_COMPILE="$cross" KBUILD_BUILD_HOST=e500
                    KBUILD_BUILD_USER=bootmgr)
        "${make[@]}" -s allnoconfig
        (cd "$src" && ARCH=powerpc CROSS_COMPILE="$cross" scripts/kconfig/merge_config.sh -m -O . .config \
            "$here/kernel.config" >/dev/null)
        "${make[@]}" -s olddefconfig
        check_fragment "$src/.config" "$here/kernel.config"
        "${make[@]}" -s vmlinux
        mkdir -p "$work/out"
        cp "$src/vmlinux" "$src/.config" "$work/out/"
        cc -O2 -o "$work/out/gen_init_cpio" "$src/usr/gen_init_cpio.c"
        rm -rf "$dest"
        mv "$work/out" "$dest"
        rm -rf "$work"
        prune kernel "$dest"
    fi
    ln -sfn "$dest/vmlinux" "$out/vmlinux"
    ln -sfn "$dest/gen_init_cpio" "$out/gen_init_cpio"
}

build_busybox() {
    local key dest work src
    key=$(cache_key "$busybox_recipe" "busybox-static gcc-powerpc-linux-gnu" "$here/busybox.config")
    dest="$cache/busybox-$key"
    if [ -x "$dest/busybox" ] && [ -f "$dest/busybox.links" ]; then
        log "busybox from cache ($dest)"
    else
        log "building busybox (Debian's source package, under a minute)"
        work="$cache/work-busybox.$$"
        rm -rf "$work"
        mkdir -p "$work"
        (cd "$work" && apt-get source -qq busybox >/dev/null 2>"$work/apt-source.log") || {
            cat "$work/apt-source.log" >&2
            echo "e500 guest: apt-get source busybox failed (are deb-src entries there? see .ci/install-deps)" >&2
            exit 1
        }
        src=$(find "$work" -maxdepth 1 -type d -name 'busybox-*' | head -n 1)
        local make=(make -C "$src" -j"$jobs" CROSS_COMPILE="$cross")
        "${make[@]}" -s allnoconfig >/dev/null
        local line name
        while read -r line; do
            name=${line%%=*}
            sed -i -e "/^# $name is not set\$/d" -e "/^$name=/d" "$src/.config"
            echo "$line" >> "$src/.config"
        done < <(fragment_options "$here/busybox.config")
        { yes "" || true; } | "${make[@]}" -s oldconfig >/dev/null
        check_fragment "$src/.config" "$here/busybox.config"
        "${make[@]}" -s busybox busybox.links >/dev/null 2>"$work/build.log" || {
            tail -n 40 "$work/build.log" >&2
            exit 1
        }
        mkdir -p "$work/out"
        cp "$src/busybox" "$src/busybox.links" "$src/.config" "$work/out/"
        rm -rf "$dest"
        mv "$work/out" "$dest"
        rm -rf "$work"
        prune busybox "$dest"
    fi
    ln -sfn "$dest/busybox" "$out/busybox"
    ln -sfn "$dest/busybox.links" "$out/busybox.links"
}

build_kernel
build_busybox
