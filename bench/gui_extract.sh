#!/usr/bin/env bash
# Extract from the desktop program against kavel extract alone, side by side in one run, on a
# generated snapshot of N files (default 10,000):
#   - alone: kavel extract --output <empty folder> @0 in the workspace;
#   - desktop: the extract action (bench/gui/gui_extract.cpp) over the same kavel and snapshot, with
#     its output-folder checks, offscreen progress window and result message.
#   - idle: the same desktop program over a stand-in kavel that only sleeps as long as the desktop
#     extract took, for the event-loop stalls that the machine's load alone causes.
# Each side runs R times (default 3), alternating; the medians are compared. Targets:
#   gui_extract_ratio           desktop / alone       (at most 1.1)
#   gui_extract_stall_ms        longest event-loop stall of the desktop runs (at most 50)
#   gui_extract_idle_stall_ms   the same with the sleeping stand-in (the floor on this machine now)
# Usage: bench/gui_extract.sh [files] [rounds]   (KAVEL_BENCH_BUILD_DIR overrides the build)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
files="${1:-10000}"
rounds="${2:-3}"
build_bench_targets "$build" "kavel gui_extract"
KAVEL="$build/cli/kavel"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
generate_source_tree "$WORK/ws" "$files"
(cd "$WORK/ws" && "$KAVEL" init >/dev/null && rm -f kavelignore.json && "$KAVEL" save >/dev/null 2>&1)

printf '#!/bin/sh\nsleep "$KAVEL_BENCH_SLEEP"\n' >"$WORK/sleeper"
chmod +x "$WORK/sleeper"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
alone=()
desktop=()
worst=0
idle_worst=0
for ((i = 1; i <= rounds; i++)); do
    drop_caches
    alone+=("$(cd "$WORK/ws" && timed "$WORK/alone.log" "$KAVEL" extract --output "$WORK/out" @0)")
    diff -r --exclude=.kavel "$WORK/ws" "$WORK/out" >/dev/null || echo "WARNING: kavel extract differs from the tree" >&2
    rm -rf "$WORK/out"
    drop_caches
    line=$("$build/bench/gui_extract" "$KAVEL" "$WORK/ws" "$WORK/out")
    diff -r --exclude=.kavel "$WORK/ws" "$WORK/out" >/dev/null || echo "WARNING: the desktop extract differs from the tree" >&2
    rm -rf "$WORK/out"
    desktop+=("$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$line")")
    stall=$(sed -E 's/.*worst_stall_ms=([0-9]+).*/\1/' <<<"$line")
    ((stall > worst)) && worst=$stall
    idle=$(KAVEL_BENCH_SLEEP="${desktop[-1]}" "$build/bench/gui_extract" "$WORK/sleeper" "$WORK/ws" "$WORK/idle-out" |
           sed -E 's/.*worst_stall_ms=([0-9]+).*/\1/')
    rm -rf "$WORK/idle-out"
    ((idle > idle_worst)) && idle_worst=$idle
    echo "round $i: alone ${alone[-1]} s, desktop ${desktop[-1]} s, stall ${stall} ms (idle stand-in: ${idle} ms)"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
a=$(printf '%s\n' "${alone[@]}" | median)
d=$(printf '%s\n' "${desktop[@]}" | median)
echo "gui_extract_alone_s $a"
echo "gui_extract_desktop_s $d"
echo "gui_extract_ratio $(ratio "$d" "$a")"
echo "gui_extract_stall_ms $worst"
echo "gui_extract_idle_stall_ms $idle_worst"
