#!/usr/bin/env bash
# `kavel delete --keep 30` over a long history, two builds side by side in one run: at each of
# SCALES snapshots (default "1000 10000 20000 50000") the same workspace is copied once per build
# and each build deletes all but the newest 30 snapshots of it.
#
#   bench/delete_keep.sh <kavel> [<baseline kavel>]
#
# The baseline (for example the main branch's build) runs at the sizes of BASE_SCALES (default:
# SCALES; at 50,000 snapshots a build that deletes one snapshot at a time takes minutes). Shape, as
# the autosave-scale bench makes it: a generated source tree of FILES files (default 500), one full
# save and REAL saves (default 20) that each change one file, then rows that copy the real
# snapshots' rows (tree, counts and times) under new older ids, each with its snapshot folder,
# until the history holds the size.
#
# Printed: CPU seconds (user + system) and wall seconds of each run, the CPU milliseconds per
# deleted snapshot, and the goals (CPU at 50,000 <= 15 s, at 20,000 <= 6 s). No restic figure: this
# machine has no restic, and none is installed.
# Quick try: SCALES="200 1000" bench/delete_keep.sh build/test/cli/kavel
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_kavel "${1:-}"
BASE=${2:-}
[[ -z "$BASE" || -x "$BASE" ]] || { echo "baseline kavel not found: $BASE" >&2; exit 1; }
files=${FILES:-500}
real=${REAL:-20}
scales=${SCALES:-"1000 10000 20000 50000"}
base_scales=${BASE_SCALES:-$scales}
command -v sqlite3 >/dev/null || install_missing sqlite3
[[ -x /usr/bin/time ]] || install_missing time

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-delete-keep.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export XDG_DATA_HOME="$WORK/xdg"
WS="$WORK/ws"
DB="$WS/.kavel/store/manifests/manifest.db"

# run_keep <label> <kavel> <size>: deletes all but 30 of a fresh copy of the workspace; sets
# CPU[label@size] and WALL[label@size].
declare -A CPU WALL
run_keep() {
    local label=$1 kavel=$2 size=$3 copy="$WORK/copy" user sys start end
    rm -rf "$copy"
    cp -a "$WS" "$copy"
    sync
    start=$(date +%s.%N)
    (cd "$copy" && /usr/bin/time -f '%U %S' -o "$WORK/time" "$kavel" delete --keep 30 >"$WORK/$label.log" 2>&1) ||
        { echo "$label at $size failed:" >&2; tail -5 "$WORK/$label.log" >&2; }
    end=$(date +%s.%N)
    read -r user sys < <(tail -1 "$WORK/time")
    CPU[$label@$size]=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')
    WALL[$label@$size]=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    local left
    left=$(sqlite3 "$copy/.kavel/store/manifests/manifest.db" "SELECT count(*) FROM snapshots WHERE status = 1;")
    [[ "$left" == 30 ]] || echo "$label at $size left $left snapshots" >&2
    rm -rf "$copy"
}

rows() { sqlite3 "$DB" "SELECT count(*) FROM snapshots WHERE status = 1;"; }
clones=0  # add_shared_rows (lib.sh)

generate_source_tree "$WS" "$files"
(cd "$WS" && "$KAVEL" init >/dev/null && rm -f kavelignore.json && "$KAVEL" save >/dev/null 2>&1)
for ((i = 1; i <= real; i++)); do
    f=$(cd "$WS" && find d000 -name '*.c' | sort | sed -n "${i}p")
    echo "// change $i" >>"$WS/$f"
    (cd "$WS" && "$KAVEL" save --file "$f" >/dev/null 2>&1)
done

for n in $scales; do
    have=$(rows)
    (( n > have )) && add_shared_rows $((n - have))
    run_keep kavel "$KAVEL" "$n"
    if [[ -n "$BASE" && " $base_scales " == *" $n "* ]]; then run_keep baseline "$BASE" "$n"; fi
    echo "measured at $n snapshots (load $(cut -d' ' -f1-3 /proc/loadavg))"
done

echo
echo "delete --keep 30: CPU seconds (wall seconds) [CPU ms per deleted snapshot]"
printf '%-10s' "snapshots"
printf '%34s' "kavel"
[[ -n "$BASE" ]] && printf '%34s' "baseline"
echo
for n in $scales; do
    printf '%-10s' "$n"
    for label in kavel baseline; do
        [[ "$label" == baseline && -z "$BASE" ]] && continue
        if [[ -n "${CPU[$label@$n]:-}" ]]; then
            printf '%34s' "${CPU[$label@$n]} (${WALL[$label@$n]}) [$(awk -v c="${CPU[$label@$n]}" -v n="$n" \
                'BEGIN { printf "%.3f", c * 1000 / (n - 30) }')]"
        else
            printf '%34s' "-"
        fi
    done
    echo
done
for goal in "20000 6" "50000 15"; do
    set -- $goal
    [[ -n "${CPU[kavel@$1]:-}" ]] &&
        echo "keep_cpu_at_$1 ${CPU[kavel@$1]} s (target <= $2 s)"
done
echo "restic forget: not measured (no restic on this machine)"
