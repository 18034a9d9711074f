#!/usr/bin/env bash
# The text diff window on big files (bench/gui/gui_textdiff.cpp, offscreen), side by side with GNU
# diff in one run:
#   - two 1,000,000-line files (about 50 MB each) with 0.1% of the lines changed: the window's load
#     (read, sniff, decode, line diff, rows) against `diff -u` of the same files, and its peak RSS
#     against the files' combined size;
#   - the loaded result in a 990 x 690 window: paint time of page steps and of minimap drags, and
#     of one minimap rebuild;
#   - rows of 60,000-character lines scrolled sideways: paint time per step, for ASCII lines, wide
#     (CJK) characters, Arabic words and code mixing tabs, Hebrew, CJK and emoji;
#   - two unrelated 50,000-line files: the whole load (the line diff's cost bound), and Cancel in the
#     progress window 500 ms into their load until the window has closed; the same Cancel 1 s into
#     the load of the big files.
# Each load runs R times (default 3) alternating with diff -u; medians are compared. Targets:
#   textdiff_load_ratio        load / diff -u                        (at most 3)
#   textdiff_rss_ratio         peak RSS / combined file size          (below 6)
#   page_step_p99_ms, minimap_drag_p99_ms, hscroll_p99_ms            (below 16)
#   hscroll_cjk_p99_ms, hscroll_arabic_p99_ms, hscroll_mixed_p99_ms  (reported)
#   minimap_rebuild_ms                                                (below 20)
#   unrelated_load_seconds     (at most 10)       cancel_to_close_ms (at most 1000)
# Frame times are wall times (what a user sees, the machine's load included) and the UI thread's
# own CPU time (*_cpu_p99_ms).
# Usage: bench/gui_textdiff.sh [rounds]   (KAVEL_BENCH_BUILD_DIR overrides the build folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
rounds="${1:-3}"
build_bench_targets "$build" "gui_textdiff"
bench="$build/bench/gui_textdiff"
export QT_QPA_PLATFORM=offscreen

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-gui-textdiff.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# 1,000,000 lines of about 50 bytes; 0.1% of them (1,000, spread at random) changed on the right.
awk -v l="$work/left.txt" -v r="$work/right.txt" 'BEGIN { srand(31); for (i = 0; i < 1000000; i++) {
       line = sprintf("    item_%07d = Compute(value_%d, %6d); // note", i, int(rand() * 1000), int(rand() * 100000));
       print line > l;
       if (rand() < 0.001) print "    changed_" i " = 0;" > r; else print line > r;
     } }'
# Two unrelated 50,000-line files: a third of their lines from a shared set of 300 common lines
# ("}", "return ...;"), 1% from a shared pool of lines unique in each file (placed at random, so the
# line diff finds scattered anchors and searches the blocks between them), the rest their own.
awk -v l="$work/u1.txt" -v r="$work/u2.txt" 'function one(f, salt,   x) {
       for (i = 0; i < 50000; i++) {
         x = rand();
         if (x < 0.33) print "    common_" int(rand() * 300) ";" > f;
         else if (x < 0.34) print "    anchor_" int(rand() * 2000) ";" > f;
         else print "    own_" salt "_" i "_" int(rand() * 1000000) ";" > f;
       } }
     BEGIN { srand(7); one(l, "a"); srand(8); one(r, "b") }'
bytes=$(( $(stat -c %s "$work/left.txt") + $(stat -c %s "$work/right.txt") ))
echo "== files: $(wc -l <"$work/left.txt") lines, $(stat -c %s "$work/left.txt") + $(stat -c %s "$work/right.txt") bytes, $(diff "$work/left.txt" "$work/right.txt" | grep -c '^>' || true) lines changed"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
value() { sed -nE "s/^$1 ([0-9.]+)$/\1/p" <<<"$2"; }
loads=()
diffs=()
rss=0
for ((i = 1; i <= rounds; i++)); do
    cat "$work/left.txt" "$work/right.txt" >/dev/null
    diffs+=("$(timed "$work/diff.out" diff -u "$work/left.txt" "$work/right.txt" || true)")
    out=$("$bench" load "$work/left.txt" "$work/right.txt")
    loads+=("$(value load_seconds "$out")")
    r=$(value load_peak_rss_kb "$out")
    ((r > rss)) && rss=$r
    echo "round $i: load ${loads[-1]} s (rows $(value rows "$out"), modified $(value modified "$out")), diff -u ${diffs[-1]} s, peak RSS $((r / 1024)) MiB"
done
l=$(printf '%s\n' "${loads[@]}" | median)
d=$(printf '%s\n' "${diffs[@]}" | median)
echo "textdiff_load_seconds $l"
echo "gnu_diff_u_seconds $d"
echo "textdiff_load_ratio $(ratio "$l" "$d")"
echo "textdiff_peak_rss_mib $((rss / 1024))"
echo "textdiff_rss_ratio $(ratio "$((rss * 1024))" "$bytes")"

echo "== scrolling the loaded result"
"$bench" frames "$work/left.txt" "$work/right.txt"
echo "== 60,000-character lines"
"$bench" hscroll 500
for kind in cjk arabic mixed; do "$bench" hscroll 500 "$kind"; done
echo "== unrelated files, and Cancel 500 ms into their load"
"$bench" unrelated "$work/u1.txt" "$work/u2.txt"
"$bench" cancel "$work/u1.txt" "$work/u2.txt" 500
echo "== Cancel 1 s into the load of the big files"
"$bench" cancel "$work/left.txt" "$work/right.txt" 1000
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
