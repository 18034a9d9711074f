#!/usr/bin/env bash
# The compare export window (bench/gui/gui_compare_export.cpp, offscreen, real kavel) side by side
# with the shell tools in one run:
#   - a root export of a working folder of N files of 4 KiB (default 10,000), then of one file of
#     S MiB (default 2,048): the "Copy right workspace" step against `cp -a` of the same files onto
#     the same file system, with the longest event-loop stall and the number of copy progress lines;
#   - a snapshot folder side: the "Extract left snapshot" step of a folder export against
#     `kavel extract --dir` of the same folder run from the shell;
#   - the destination check of a folder holding 1,000,000 entries (one entry is read).
# Each side runs R times (default 3), alternating; medians are compared. Targets:
#   copy_ratio_small, copy_ratio_big   cp -a / the window's copy step     (at least 0.8)
#   stall_ms                           longest event-loop stall            (at most 50)
#   progress_lines                     at most one per 100 files or per second
#   extract_ratio                      the left step / kavel extract --dir (at most 1.2)
#   validate_ms                        the check of 1,000,000 entries      (under 5)
# Usage: bench/gui_compare_export.sh [files] [big MiB] [rounds]   (KAVEL_BENCH_BUILD_DIR overrides the build)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
files="${1:-10000}"
big_mib="${2:-2048}"
rounds="${3:-3}"
build_bench_targets "$build" "kavel gui_compare_export"
KAVEL="$build/cli/kavel"
bench="$build/bench/gui_compare_export"
export QT_QPA_PLATFORM=offscreen

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-compare-export.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
step() { sed -nE "s/^step $1 seconds=([0-9.]+)$/\1/p" <<<"$2"; }
field() { sed -nE "s/.*$1=([0-9.]+).*/\1/p" <<<"$2"; }

mkdir -p "$WORK/small/data" "$WORK/big"
python3 - "$WORK/small/data" "$files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "d%03d" % (i // 500))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%06d.bin" % i), "wb") as f:
        f.write(os.urandom(4096))
PY
head -c "$((big_mib * 1024 * 1024))" /dev/urandom >"$WORK/big/big.bin"
for ws in small big; do
    (cd "$WORK/$ws" && "$KAVEL" init >/dev/null && rm -f kavelignore.json && "$KAVEL" save >/dev/null 2>&1)
done
echo "dataset: $files files of 4 KiB; one file of $big_mib MiB"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

worst=0
lines_max=0
for ws in small big; do
    cps=()
    copies=()
    for ((i = 1; i <= rounds; i++)); do
        rm -rf "$WORK/cp" && mkdir "$WORK/cp"
        cps+=("$(timed "$WORK/cp.log" bash -c "cd '$WORK/$ws' && cp -a \$(ls -A | grep -vx .kavel) '$WORK/cp/'")")
        rm -rf "$WORK/cp" "$WORK/dest" && mkdir "$WORK/dest"
        line=$("$bench" "$KAVEL" "$WORK/$ws" "$WORK/dest" root)
        copies+=("$(step "Copy right workspace" "$line")")
        stall=$(field worst_stall_ms "$line")
        lines=$(field progress_lines "$line")
        ((stall > worst)) && worst=$stall
        ((lines > lines_max)) && lines_max=$lines
        echo "$ws round $i: cp -a ${cps[-1]} s, copy step ${copies[-1]} s, export $(field 'export seconds' "$line") s, stall $stall ms, progress lines $lines"
        rm -rf "$WORK/dest"
    done
    c=$(printf '%s\n' "${cps[@]}" | median)
    w=$(printf '%s\n' "${copies[@]}" | median)
    echo "copy_ratio_$ws $(ratio "$c" "$w")   (cp -a $c s, window $w s)"
done
echo "stall_ms $worst"
echo "progress_lines $lines_max   (files $files)"

alone=()
left=()
for ((i = 1; i <= rounds; i++)); do
    rm -rf "$WORK/out"
    alone+=("$(cd "$WORK/small" && timed "$WORK/alone.log" "$KAVEL" extract --space main --output "$WORK/out" @0 --dir data/)")
    rm -rf "$WORK/out" "$WORK/dest" && mkdir "$WORK/dest"
    line=$("$bench" "$KAVEL" "$WORK/small" "$WORK/dest" data)
    left+=("$(step "Extract left snapshot" "$line")")
    echo "folder round $i: kavel extract --dir ${alone[-1]} s, left step ${left[-1]} s"
    rm -rf "$WORK/dest"
done
a=$(printf '%s\n' "${alone[@]}" | median)
l=$(printf '%s\n' "${left[@]}" | median)
echo "extract_ratio $(ratio "$l" "$a")   (kavel extract $a s, left step $l s)"

mkdir -p "$WORK/full"
python3 - "$WORK/full" <<'PY'
import os, sys
for i in range(1000000):
    os.close(os.open(os.path.join(sys.argv[1], "e%07d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
PY
"$bench" validate "$WORK/full"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
