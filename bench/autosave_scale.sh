#!/usr/bin/env bash
# kavel at autosave scale: the commands whose cost could grow with the number of snapshots, at
# several history sizes of one workspace, side by side in one run, with restic's backup, forget and
# prune on the same folder as the yardstick.
#
#   bench/autosave_scale.sh [path/to/kavel]
#
# Shape: a generated source tree of FILES files (default 5000, about 50 MB), one full save, REAL
# real saves (default 300) that each change one file, then rows that share the real snapshots'
# trees (each a copy of a real row under a new id, with its snapshot folder), added until the
# history holds each of SCALES snapshots (default "1000 10000 50000"). At each size it times, in
# this order: save --file of one changed file, history list, verify @0, delete of one snapshot, 100
# deletes of one snapshot each (as the desktop deletes a selection), gc --dry-run and gc. Then a
# one-file save beside 1 GiB of unrelated data not yet written to disk (DIRTY_MIB, default 1024, on
# the same file system) against the same save without it. restic (installed when missing unless
# KAVEL_BENCH_NO_INSTALL is set) backs the same folder up RESTIC_SNAPSHOTS times (default 150, one
# changed file each), forgets 100 of them and prunes.
#
# Every figure is CPU seconds (user + system) with the wall seconds beside it (save --file: the mean
# of ten saves). Printed goals:
#   save_file_ratio       save --file at the largest size / at the smallest        (target <= 2)
#   delete_one_ratio      delete of one at the largest size / at the smallest      (target <= 2)
#   gc_ratio              gc at the largest size / at the smallest                 (target <= 2)
#   gc_vs_restic_prune    gc at the largest size / restic prune                    (target < 1)
#   dirty_save_ratio      save --file beside the dirty data / without it (wall)    (target <= 2)
# Quick try: SCALES="200 1000" REAL=20 FILES=500 RESTIC_SNAPSHOTS=110 DIRTY_MIB=64 bench/autosave_scale.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_kavel "${1:-}"
files=${FILES:-5000}
real=${REAL:-300}
scales=${SCALES:-"1000 10000 50000"}
restic_snapshots=${RESTIC_SNAPSHOTS:-150}
dirty_mib=${DIRTY_MIB:-1024}

need_apt=()
command -v sqlite3 >/dev/null || need_apt+=(sqlite3)
[[ -x /usr/bin/time ]] || need_apt+=(time)
[ -n "${KAVEL_BENCH_NO_INSTALL:-}" ] || command -v restic >/dev/null || need_apt+=(restic)
install_missing "${need_apt[@]}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-scale.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export XDG_DATA_HOME="$WORK/xdg"
WS="$WORK/ws"
DB="$WS/.kavel/store/manifests/manifest.db"

# measure <name> <command>...: runs the command in the workspace (output to $WORK/<name>.log) and
# sets CPU[name] (user + system seconds, its children included) and WALL[name].
declare -A CPU WALL
measure() {
    local name=$1; shift
    local start end user sys
    start=$(date +%s.%N)
    (cd "$WS" && /usr/bin/time -f '%U %S' -o "$WORK/$name.time" "$@" >"$WORK/$name.log" 2>&1) ||
        { echo "$name failed:" >&2; tail -5 "$WORK/$name.log" >&2; }
    end=$(date +%s.%N)
    read -r user sys < <(tail -1 "$WORK/$name.time")
    CPU[$name]=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')
    WALL[$name]=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
}

# The file the next save changes: a different one each time.
change_count=0
change_one() {
    change_count=$((change_count + 1))
    local f
    f=$(printf 'd%03d/s%03d/f%06d.c' $(( (change_count % files) / 625 )) $(( ((change_count % files) / 25) % 25 )) \
        $(( change_count % files )))
    echo "// change $change_count" >>"$WS/$f"
    CHANGED=$f
}

rows() { sqlite3 "$DB" "SELECT count(*) FROM snapshots WHERE status = 1;"; }
clones=0  # add_shared_rows (lib.sh)

generate_source_tree "$WS" "$files"
(cd "$WS" && "$KAVEL" init >/dev/null && rm -f kavelignore.json && "$KAVEL" save >/dev/null 2>&1)
for ((i = 0; i < real; i++)); do
    change_one
    (cd "$WS" && "$KAVEL" save --file "$CHANGED" >/dev/null 2>&1)
done
echo "real snapshots: $(rows), unique trees: $(sqlite3 "$DB" 'SELECT count(*) FROM trees;'), load: $(cut -d' ' -f1-3 /proc/loadavg)"

names=(save_file history verify delete_one delete_100 gc_dry_run gc)
for n in $scales; do
    have=$(rows)
    (( n > have )) && add_shared_rows $((n - have))
    sync
    # Ten saves of one changed file each, for a figure above the timer's 10 ms steps.
    changed=()
    for ((i = 0; i < 10; i++)); do change_one; changed+=("$CHANGED"); done
    measure "save_file@$n" bash -c 'k=$1; shift; for f in "$@"; do echo "// again" >>"$f"; "$k" save --file "$f" \
        >/dev/null 2>&1; done' _ "$KAVEL" "${changed[@]}"
    CPU[save_file@$n]=$(awk -v c="${CPU[save_file@$n]}" 'BEGIN { printf "%.3f", c / 10 }')
    WALL[save_file@$n]=$(awk -v c="${WALL[save_file@$n]}" 'BEGIN { printf "%.3f", c / 10 }')
    measure "history@$n" "$KAVEL" history list
    measure "verify@$n" "$KAVEL" verify @0
    sqlite3 "$DB" "SELECT snapshot_id FROM snapshots WHERE snapshot_id LIKE '2020%' ORDER BY seq LIMIT 101;" \
        >"$WORK/victims"
    measure "delete_one@$n" "$KAVEL" delete "$(head -1 "$WORK/victims")"
    measure "delete_100@$n" bash -c 'tail -n +2 "$1" | while read -r id; do "$2" delete "$id" </dev/null >/dev/null 2>&1; done' \
        _ "$WORK/victims" "$KAVEL"
    measure "gc_dry_run@$n" "$KAVEL" gc --dry-run
    measure "gc@$n" "$KAVEL" gc
    echo "measured at $n snapshots (load $(cut -d' ' -f1-3 /proc/loadavg))"
done

# A one-file save beside unrelated data that is not on disk yet, against the same save without it.
sync
change_one
measure save_clean "$KAVEL" save --file "$CHANGED"
head -c $((dirty_mib * 1024 * 1024)) /dev/urandom >"$WORK/dirty.bin"
change_one
measure save_dirty "$KAVEL" save --file "$CHANGED"
rm -f "$WORK/dirty.bin"

restic_line=""
if command -v restic >/dev/null; then
    export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$WORK/restic-cache"
    repo="$WORK/restic-repo"
    restic -r "$repo" init >/dev/null
    measure restic_first_backup restic -r "$repo" backup --exclude .kavel .
    for ((i = 1; i < restic_snapshots; i++)); do
        change_one
        (cd "$WS" && restic -r "$repo" backup --exclude .kavel . >/dev/null 2>&1)
    done
    change_one
    measure restic_backup restic -r "$repo" backup --exclude .kavel .
    restic -r "$repo" snapshots --json | python3 -c 'import json, sys; [print(s["id"]) for s in json.load(sys.stdin)[:100]]' \
        >"$WORK/restic-victims"
    measure restic_forget_100 bash -c 'xargs restic -r "$1" forget <"$2"' _ "$repo" "$WORK/restic-victims"
    measure restic_prune restic -r "$repo" prune
    restic_line=1
fi

echo
echo "CPU seconds (wall seconds), by snapshots in the history:"
printf '%-14s' "command"
for n in $scales; do printf '%22s' "$n"; done
echo
for name in "${names[@]}"; do
    printf '%-14s' "$name"
    for n in $scales; do printf '%22s' "${CPU[$name@$n]} (${WALL[$name@$n]})"; done
    echo
done
echo "save --file of one file: clean ${CPU[save_clean]} (${WALL[save_clean]}), beside ${dirty_mib} MiB not yet" \
     "written ${CPU[save_dirty]} (${WALL[save_dirty]})"
if [[ -n "$restic_line" ]]; then
    echo "restic at $restic_snapshots snapshots: first backup ${CPU[restic_first_backup]} (${WALL[restic_first_backup]})," \
         "backup ${CPU[restic_backup]} (${WALL[restic_backup]}), forget 100 ${CPU[restic_forget_100]}" \
         "(${WALL[restic_forget_100]}), prune ${CPU[restic_prune]} (${WALL[restic_prune]})"
fi
# a / b, or n/a when b is 0 (below the timer's resolution).
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "n/a" }'; }
set -- $scales
first=$1; last=${!#}
echo "save_file_ratio $(ratio_of "${CPU[save_file@$last]}" "${CPU[save_file@$first]}") (target <= 2)"
echo "delete_one_ratio $(ratio_of "${CPU[delete_one@$last]}" "${CPU[delete_one@$first]}") (target <= 2)"
echo "gc_ratio $(ratio_of "${CPU[gc@$last]}" "${CPU[gc@$first]}") (target <= 2)"
[[ -n "$restic_line" ]] && echo "gc_vs_restic_prune $(ratio_of "${CPU[gc@$last]}" "${CPU[restic_prune]}") (target < 1)"
echo "dirty_save_ratio $(ratio_of "${WALL[save_dirty]}" "${WALL[save_clean]}") (target <= 2)"
