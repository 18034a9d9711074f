#!/usr/bin/env bash
# The diff windows on a 'kavel diff --json' document listing N changed paths (default 1,000,000),
# side by side in one run:
#   - jq: `jq '.changed | length'` on the document (the peer of the desktop program's reading);
#   - run: the diff options window runs a stand-in kavel (tests/gui/support/kavel) that streams the
#     document in 4,096-byte blocks; the output is collected, parsed and the result window opens
#     (bench/gui/gui_diff_result.cpp, mode run);
#   - window: the result window over the same document: opening, filter keystrokes, scrolling and
#     its widget count (mode window).
# Targets: the UI thread never stalls more than 50 ms while the document arrives and is parsed;
# parsing and building the result window's request take no longer than jq; peak memory of the run
# under 4 x the document size; the result window opens in under 1 s, a keystroke repaints within
# 100 ms, scrolling frames stay under 16 ms, and the widget count equals that of a ten-path window.
# Usage: bench/gui_diff_result.sh [paths] [rounds]   (KAVEL_BENCH_BUILD_DIR overrides the build)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
paths="${1:-1000000}"
rounds="${2:-3}"
command -v jq >/dev/null 2>&1 || install_missing jq
build_bench_targets "$build" "gui_diff_result"
bench="$build/bench/gui_diff_result"
fake="$repo_root/tests/gui/support/kavel"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/ws/.kavel"
# The document as 'kavel diff --json' writes it (two-space indent, one path a line).
python3 - "$WORK/diff.json" "$paths" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "w") as out:
    out.write('{\n  "space": "main",\n  "left": "@0",\n  "right": ".",\n  "prefix": null,\n  "summary": {\n')
    out.write('    "rightOnly": 0,\n    "leftOnly": 0,\n    "changed": %d,\n    "unchanged": 0\n  },\n' % count)
    out.write('  "rightOnly": [],\n  "leftOnly": [],\n  "changed": [\n')
    for i in range(count):
        sep = ",\n" if i + 1 < count else "\n"
        out.write('    "src/module%03d/package%03d/file%07d.cpp"%s' % (i % 100, (i // 100) % 100, i, sep))
    out.write('  ],\n  "truncated": false,\n  "limit": -1\n}\n')
PY
echo "document: $paths changed paths, $(du -h "$WORK/diff.json" | cut -f1)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { sed -E "s/.*$1=([0-9.]+).*/\\1/" <<<"$2"; }
jqs=(); parses=(); stalls=(); peaks=()
for ((i = 1; i <= rounds; i++)); do
    jqs+=("$(timed "$WORK/jq.log" jq '.changed | length' "$WORK/diff.json")")
    [[ "$(cat "$WORK/jq.log")" == "$paths" ]] || echo "WARNING: jq counted $(cat "$WORK/jq.log")" >&2
    line=$("$bench" run "$fake" "$WORK/diff.json" "$WORK/ws")
    echo "round $i: jq ${jqs[-1]} s; $line"
    parses+=("$(field parse_s "$line")")
    stalls+=("$(field arrival_worst_stall_ms "$line")")
    peaks+=("$(field peak_over_document "$line")")
done
window=$("$bench" window "$WORK/diff.json")
echo "window: $window"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
j=$(printf '%s\n' "${jqs[@]}" | median)
p=$(printf '%s\n' "${parses[@]}" | median)
echo "gui_diff_jq_s $j"
echo "gui_diff_parse_s $p"
echo "gui_diff_parse_over_jq $(ratio "$p" "$j")"
echo "gui_diff_arrival_worst_stall_ms $(printf '%s\n' "${stalls[@]}" | sort -n | tail -1)"
echo "gui_diff_peak_over_document $(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)"
echo "gui_diff_window_open_s $(field open_s "$window")"
echo "gui_diff_window_keystroke_worst_ms $(field keystroke_worst_ms "$window")"
echo "gui_diff_window_scroll_worst_ms $(field scroll_worst_ms "$window")"
echo "gui_diff_window_widgets $(field 'widgets' "$window") (ten rows: $(field widgets_ten_rows "$window"))"
