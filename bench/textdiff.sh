#!/usr/bin/env bash
# Text diff benchmark, side by side in one run:
#   - `kavel diff-text --max-hunks 0 --max-output-lines 0 @0 . big.txt` on a 1,000,000-line file whose
#     working copy has 1% of its lines changed (the snapshot side is copied out of the store first),
#     once with the default anchor bound and once with --max-anchors above the file's distinct lines;
#     the line diff must finish inside its 10,000 ms budget (no "timed out" warning);
#   - GNU `diff -u` of the same two files;
#   - the engine benchmarks (bench/textdiff.cpp: indexing, line diff, whole pipeline).
# Usage: bench/textdiff.sh   (KAVEL_BENCH_BUILD_DIR overrides the build folder, TMPDIR the scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "kavel textdiff"
kavel="$build/cli/kavel"

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-textdiff.XXXXXX")"
trap 'rm -rf "$work"' EXIT
ws="$work/ws"
mkdir -p "$ws"

# 1,000,000 lines; about 1% of them (10,000, spread at random) changed on the right.
awk 'BEGIN { srand(42); for (i = 0; i < 1000000; i++) {
       line = sprintf("line %d value %d", i, int(rand() * 100000));
       print line > "'"$work"'/left.txt";
       if (rand() < 0.01) print "changed " i > "'"$work"'/right.txt"; else print line > "'"$work"'/right.txt";
     } }'
changed=$(diff "$work/left.txt" "$work/right.txt" | grep -c '^>' || true)
echo "== files: $(wc -l <"$work/left.txt") lines, $(stat -c %s "$work/left.txt") bytes; $changed lines changed"

ms() { echo $(( ($2 - $1) / 1000000 )); }

(cd "$ws" && "$kavel" init >/dev/null && cp "$work/left.txt" big.txt && "$kavel" save >/dev/null 2>&1)
cp "$work/right.txt" "$ws/big.txt"

run_kavel() {
  local label="$1"; shift
  local t0 t1 rc=0
  t0=$(date +%s%N)
  (cd "$ws" && "$kavel" diff-text --max-hunks 0 --max-output-lines 0 "$@" @0 . big.txt >"$work/kavel.out" 2>"$work/kavel.err") || rc=$?
  t1=$(date +%s%N)
  local timed="no"
  grep -q "diff timed out" "$work/kavel.err" && timed="yes"
  printf '%-44s %6s ms  exit %d  timed out: %s  output: %d lines\n' "$label" "$(ms "$t0" "$t1")" "$rc" "$timed" \
    "$(wc -l <"$work/kavel.out")"
}

echo "== end to end (snapshot copy + index + line diff + unified rendering)"
run_kavel "kavel diff-text (default --max-anchors)"
run_kavel "kavel diff-text --max-anchors 2000000" --max-anchors 2000000
t0=$(date +%s%N)
diff -u "$work/left.txt" "$work/right.txt" >"$work/gnu.out" || true
t1=$(date +%s%N)
printf '%-44s %6s ms  output: %d lines\n' "GNU diff -u" "$(ms "$t0" "$t1")" "$(wc -l <"$work/gnu.out")"
echo "line diff budget: 10000 ms (TimeoutMs)"

echo "== engine (bench/textdiff.cpp)"
TMPDIR="$work" "$build/bench/textdiff" 2>/dev/null
