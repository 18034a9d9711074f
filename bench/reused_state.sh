#!/usr/bin/env bash
# The calls that reuse state across calls (bench/reused_state.cpp: matching an ignore pattern,
# hashing a small stream, compressing and loading a small chunk, on one thread and on four): this
# tree's code beside another revision's (main unless named), the same benchmark source built against
# each, side by side in one run. The two programs take turns for KAVEL_BENCH_ROUNDS rounds (default
# 5); prints per benchmark the best items per second of each (the round least disturbed by other
# load on the machine) and their ratio.
# Target: this tree at least 0.95 of the other revision everywhere.
#
#   bench/reused_state.sh [revision]
#
# build/bench and build/bench-base are the build folders (KAVEL_BENCH_BUILD_DIR and
# KAVEL_BENCH_BASE_BUILD_DIR override them). TMPDIR is the scratch folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
revision="${1:-main}"
rounds="${KAVEL_BENCH_ROUNDS:-5}"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
base_build="${KAVEL_BENCH_BASE_BUILD_DIR:-$repo_root/build/bench-base}"
base_src="$base_build-src"
export_revision "$revision" "$base_src" bench/reused_state.cpp
build_bench_targets "$build" reused_state >/dev/null
repo_root="$base_src" build_bench_targets "$base_build" reused_state >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-reused.XXXXXX")"
trap 'rm -rf "$work"' EXIT
for round in $(seq "$rounds"); do
  for side in base this; do
    program="$build/bench/reused_state"
    [[ $side == base ]] && program="$base_build/bench/reused_state"
    TMPDIR="$work" "$program" --benchmark_min_time=0.3 --benchmark_format=csv 2>/dev/null |
      awk -F, -v side="$side" 'NR > 1 && $1 ~ /^"BM_/ { gsub(/"/, "", $1); print side, $1, $7 }' >>"$work/rates"
  done
done

echo "== items per second, best of $rounds rounds ($revision beside this tree)"
python3 - "$work/rates" "$revision" <<'PY'
import sys
rates = {}
for line in open(sys.argv[1]):
    side, name, value = line.split()
    rates.setdefault(name, {}).setdefault(side, []).append(float(value))
worst = None
for name, sides in rates.items():
    base, this = max(sides["base"]), max(sides["this"])
    ratio = this / base
    worst = ratio if worst is None else min(worst, ratio)
    print(f"{name:45s} {sys.argv[2]}: {base:14,.0f}  this: {this:14,.0f}  this/{sys.argv[2]}: {ratio:.3f}")
print(f"lowest ratio: {worst:.3f} (target >= 0.95)")
PY
