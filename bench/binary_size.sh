#!/usr/bin/env bash
# Size of the release binary for the switch (preset ppc-switch), against the
# figure recorded in bench/binary_size.txt, so that growth shows in the CI
# log. Fails when the stripped binary exceeds the budget or links iostream.
#
#   bench/binary_size.sh [--record] [BINARY]
#
# BINARY defaults to build/ppc-switch/bootmgr (stripped; its symbols are in
# BINARY.syms). --record appends the current figures to the record; commit
# that with the change that made the binary grow or shrink.
set -euo pipefail
cd "$(dirname "$0")/.."

record=0
if [ "${1:-}" = "--record" ]; then
  record=1
  shift
fi
binary=${1:-build/ppc-switch/bootmgr}
history=bench/binary_size.txt
limit_kib=250
tools=${BOOTMGR_CROSS_PREFIX:-powerpc-linux-gnu-}

if [ ! -f "$binary" ]; then
  echo "binary_size: $binary not found (cmake --preset ppc-switch && cmake --build --preset ppc-switch)" >&2
  exit 2
fi

bytes=$(stat -c %s "$binary")
read -r text data bss _ < <("${tools}size" "$binary" | tail -n 1)
glibc=$("${tools}objdump" -T "$binary" | grep -o 'GLIBC_[0-9][0-9.]*' | sort -uV | tail -n 1 || true)
needed=$("${tools}readelf" -d "$binary" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')

kind=$("${tools}readelf" -h "$binary" | awk -F: '/Class|Data|Machine/ {gsub(/^ +/, "", $2); sub(/.*, /, "", $2); printf "%s%s", sep, $2; sep=", "}')
awk -v b="$bytes" -v k="$kind" -v l="$limit_kib" \
  'BEGIN { printf "bootmgr for the switch (%s): %d bytes (%.1f KiB), budget %d KiB\n", k, b, b / 1024, l }'
printf '  loaded: text %d, data %d, bss %d\n' "$text" "$data" "$bss"
printf '  needs: %s(%s or newer)\n' "$needed" "${glibc:-no versioned symbols}"

status=0
symbols="$binary.syms"
[ -f "$symbols" ] || symbols=$binary
if "${tools}nm" -C "$symbols" 2>/dev/null | grep -Eq 'std::ios_base|std::basic_ostream|std::cout|std::cerr'; then
  echo "  FAIL: iostream is linked in" >&2
  status=1
fi
if [ "$bytes" -gt $((limit_kib * 1024)) ]; then
  echo "  FAIL: larger than the ${limit_kib} KiB budget" >&2
  status=1
fi

last=$(grep -v '^#' "$history" 2>/dev/null | grep . | tail -n 1 || true)
if [ -n "$last" ]; then
  read -r when rev was was_text was_data _ <<<"$last"
  # The file size moves in steps: the loadable segments are aligned to
  # 64 KiB pages in the file. Text and data show every change.
  awk -v was="$was" -v rev="$rev" -v when="$when" -v now="$bytes" -v was_loaded="$((was_text + was_data))" \
    -v loaded="$((text + data))" 'BEGIN {
      printf "  recorded: %d bytes, text+data %d at %s (%s): file %+d bytes, text+data %+d bytes (%+.1f%%)\n",
        was, was_loaded, rev, when, now - was, loaded - was_loaded, 100 * (loaded - was_loaded) / was_loaded }'
else
  echo "  recorded: nothing yet (bench/binary_size.sh --record)"
fi

if [ "$record" = 1 ]; then
  rev=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  printf '%s %s %d %d %d %d\n' "$(date -u +%Y-%m-%d)" "$rev" "$bytes" "$text" "$data" "$bss" >>"$history"
  echo "  appended to $history"
fi
exit $status
