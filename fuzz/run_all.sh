#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target (each fuzz/fuzz_*.cpp)
# for SECONDS, starting from its seed corpus fuzz/corpus/<target>/. A new
# target joins by being there; without seeds it starts from nothing, with a
# note. The committed seeds are only read: what the fuzzer finds goes to
# build/fuzz/run/<target>/. Exits 1 when a target crashed, leaked, ran out
# of memory or time on an input, or hit undefined behaviour, after running
# the others; the input that did it is kept and named.
#
# Usage: bash fuzz/run_all.sh [SECONDS]     (default 30 per target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

targets=()
for source in fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2 --target "${targets[@]}"

run=build/fuzz/run
rm -rf "$run"
failed=()
for target in "${targets[@]}"; do
  seeds=fuzz/corpus/$target
  out=$run/$target
  mkdir -p "$out/corpus"
  corpora=("$out/corpus")
  if [ -d "$seeds" ]; then
    corpora+=("$seeds")
  else
    echo "fuzz: $target has no seed corpus ($seeds/); starting from nothing"
  fi
  echo "=== $target: $seconds s from $(ls "$seeds" 2>/dev/null | wc -l) seeds"
  if build/fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/" "${corpora[@]}" >"$out/log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|new_units_added):' "$out/log" | tr '\n' ' '
    echo "cov: $(grep -oE 'cov: [0-9]+' "$out/log" | tail -1 | cut -d' ' -f2)"
  else
    tail -n 40 "$out/log"
    for input in "$out"/crash-* "$out"/leak-* "$out"/oom-* "$out"/timeout-*; do
      [ -e "$input" ] || continue
      echo "fuzz: $target failed on $input; again with: build/fuzz/fuzz/$target $input"
    done
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]} (logs in $run/)"
  exit 1
fi
echo "fuzz: every target ran $seconds s without a finding"
