#!/usr/bin/env bash
# The desktop program's command runner under a flood of output, side by side in one run:
#   - floor: the same child (seq 1 N) writing into `cat >/dev/null`;
#   - the runner: the child's N lines read with the default options into a counting sink while a
#     10 ms timer runs on the main thread (bench/gui/gui_runner_flood.cpp), at 100,000 and 1,000,000
#     lines, so the peak memory of both sizes can be compared.
# Prints lines per second of both and their ratio, the timer's worst lateness and the peak memory
# above idle. Targets: >= 500,000 lines/s, timer never over 50 ms late, peak within 64 MiB of idle
# and equal (+-10%) at both sizes.
# Usage: bench/gui_runner_flood.sh   (KAVEL_BENCH_BUILD_DIR overrides the build folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "gui_runner_flood"
flood="$build/bench/gui_runner_flood"

for lines in 100000 1000000; do
  start=$(date +%s%N)
  seq 1 "$lines" | cat >/dev/null
  end=$(date +%s%N)
  floor=$(awk -v n="$lines" -v ns="$((end - start))" 'BEGIN { printf "%.0f", n / (ns / 1e9) }')
  out=$("$flood" "$lines")
  rate=$(sed -E 's/.*lines_per_s=([0-9]+).*/\1/' <<<"$out")
  echo "== $lines lines"
  echo "floor (seq | cat >/dev/null): $floor lines/s"
  echo "runner: $out"
  echo "runner / floor: $(ratio "$rate" "$floor")"
done
