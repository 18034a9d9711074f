#!/usr/bin/env bash
# Times, side by side in one run, `kavel delete` of one snapshot and `kavel note ... show` by "@N", by
# a full id and by an id prefix, over one space of 1,000 and of 50,000 completed snapshots (SIZES
# overrides the list), each with the trash of 100 earlier deletes that gc has not yet cleared (as
# the desktop leaves it after deleting a selection). Beside them, on the same manifest, the sqlite3
# shell's "PRAGMA integrity_check(snapshots)": the check of the whole snapshot tables, whose cost
# grows with the history, that a keep policy, gc and verify run; the delete of one snapshot checks
# only the rows it reads and removes.
# Each figure is the median of five runs, CPU seconds (user + system) of the kavel process.
# Usage: bench/delete_select.sh [path to kavel]   (default: build/release/cli/kavel; TMPDIR sets the scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_kavel "${1:-}"
command -v sqlite3 >/dev/null || install_missing sqlite3
sizes=(${SIZES:-1000 50000})

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-delete-select.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/xdg"

# cpu <command>...: CPU seconds (user + system) of one run, its output dropped.
cpu() {
    local out TIMEFORMAT='%3U %3S'
    out=$( { time "$@" >/dev/null 2>&1; } 2>&1 | tail -1)
    awk -v t="$out" 'BEGIN { split(t, p, " "); printf "%.3f", p[1] + p[2] }'
}
# median of five: the third of the sorted figures.
median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }

# The notes first: the deletes change which snapshot "@N" names.
forms=("note @5 show" "note <full id> show" "note <prefix> show" "delete @3" "delete <full id>" \
       "sqlite3 integrity_check")
declare -A figure
for size in "${sizes[@]}"; do
    ws="$work/ws$size"
    mkdir -p "$ws"
    (cd "$ws" && make_history_workspace "$KAVEL" "$size")
    db="$ws/.kavel/store/manifests/manifest.db"
    # The trash of 100 earlier deletes.
    (cd "$ws" && for id in $(sqlite3 "$db" "SELECT snapshot_id FROM snapshots NOT INDEXED WHERE space = 'main' \
        AND snapshot_id LIKE '2020%' ORDER BY seq LIMIT 100;"); do "$KAVEL" delete "$id" >/dev/null 2>&1; done)
    full=$(sqlite3 "$db" "SELECT snapshot_id FROM snapshots NOT INDEXED ORDER BY seq DESC LIMIT 1 OFFSET 7;")
    prefix=${full:0:17}
    declare -a runs=()
    for form in "${forms[@]}"; do
        runs=()
        for round in 1 2 3 4 5; do
            case "$form" in
                "delete @3") runs+=("$(cd "$ws" && cpu "$KAVEL" delete @3)") ;;
                "delete <full id>")
                    id=$(sqlite3 "$db" "SELECT snapshot_id FROM snapshots NOT INDEXED ORDER BY seq DESC LIMIT 1 OFFSET 20;")
                    runs+=("$(cd "$ws" && cpu "$KAVEL" delete "$id")") ;;
                "note @5 show") runs+=("$(cd "$ws" && cpu "$KAVEL" note @5 show)") ;;
                "note <full id> show") runs+=("$(cd "$ws" && cpu "$KAVEL" note "$full" show)") ;;
                "note <prefix> show") runs+=("$(cd "$ws" && cpu "$KAVEL" note "$prefix" show)") ;;
                "sqlite3 integrity_check") runs+=("$(cpu sqlite3 "$db" "PRAGMA integrity_check(snapshots);")") ;;
            esac
        done
        figure["$form,$size"]=$(median "${runs[@]}")
    done
done

printf '%-26s' "CPU s (median of 5)"
for size in "${sizes[@]}"; do printf ' %14s' "$size rows"; done
printf ' %14s\n' "last / first"
for form in "${forms[@]}"; do
    printf '%-26s' "$form"
    for size in "${sizes[@]}"; do printf ' %14s' "${figure[$form,$size]}"; done
    first=${figure[$form,${sizes[0]}]}; last=${figure[$form,${sizes[-1]}]}
    awk -v a="$last" -v b="$first" 'BEGIN { if (b > 0) printf " %14.1f\n", a / b; else print "              -" }'
done
