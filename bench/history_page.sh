#!/usr/bin/env bash
# A page of history over a long history, two builds side by side in one run: `history list --limit
# 20` (text and --json), `history show @5`, `history resolve @0` and `save --file` of one changed
# file (which reads the newest snapshot of its space), at each of SCALES snapshots of one space
# (default "1000 10000 50000"; rows that copy one real snapshot's row under new ids, each with its
# snapshot folder).
#
#   bench/history_page.sh <kavel> [<baseline kavel>]
#
# Each figure is CPU seconds (user + system) per run, the mean of RUNS runs (default 20), so that
# it is above the timer's 10 ms steps. Printed goal: a page at the largest size within 1.5 x its
# cost at the smallest (flat).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_kavel "${1:-}"
BASE=${2:-}
[[ -z "$BASE" || -x "$BASE" ]] || { echo "baseline kavel not found: $BASE" >&2; exit 1; }
scales=${SCALES:-"1000 10000 50000"}
runs=${RUNS:-20}
command -v sqlite3 >/dev/null || install_missing sqlite3
[[ -x /usr/bin/time ]] || install_missing time

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-history-page.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export XDG_DATA_HOME="$WORK/xdg"

# mean_cpu <workspace> <kavel> <args>...: CPU seconds of one run, the mean of $runs runs.
mean_cpu() {
    local ws=$1 kavel=$2 user sys
    shift 2
    (cd "$ws" && /usr/bin/time -f '%U %S' -o "$WORK/time" bash -c \
        'n=$1; k=$2; shift 2; for ((i = 0; i < n; i++)); do "$k" "$@" >/dev/null 2>&1 || exit 1; done' \
        _ "$runs" "$kavel" "$@") || echo "$kavel $* failed" >&2
    read -r user sys < <(tail -1 "$WORK/time")
    awk -v u="$user" -v s="$sys" -v n="$runs" 'BEGIN { printf "%.4f", (u + s) / n }'
}

forms=("history list --limit 20" "history list --limit 20 --json" "history show @5" "history resolve @0"
       "save --file file.txt")
labels=(kavel)
[[ -n "$BASE" ]] && labels+=(baseline)
declare -A CPU
for n in $scales; do
    ws="$WORK/ws$n"
    mkdir -p "$ws"
    (cd "$ws" && make_history_workspace "$KAVEL" "$n")
    # Each generated row a copy of the real one (its tree and counts), as a save needs its base.
    sqlite3 "$ws/.kavel/store/manifests/manifest.db" "UPDATE snapshots SET (root_tree_hash, file_count, dir_count,
        symlink_count, total_bytes, new_file_content_hash_alg) = (SELECT root_tree_hash, file_count, dir_count,
        symlink_count, total_bytes, new_file_content_hash_alg FROM snapshots WHERE seq = 1) WHERE seq > 1;"
    for label in "${labels[@]}"; do
        kavel=$KAVEL
        [[ "$label" == baseline ]] && kavel=$BASE
        for form in "${forms[@]}"; do
            if [[ "$form" == save* ]]; then
                # Each run saves one more snapshot: the history grows by $runs rows, a few per mille.
                echo "changed by $label" >>"$ws/file.txt"
                CPU[$label,$form,$n]=$(mean_cpu "$ws" "$kavel" save --file file.txt)
            else
                read -r -a args <<<"$form"
                CPU[$label,$form,$n]=$(mean_cpu "$ws" "$kavel" "${args[@]}")
            fi
        done
    done
    rm -rf "$ws"
    echo "measured at $n snapshots (load $(cut -d' ' -f1-3 /proc/loadavg))"
done

set -- $scales
first=$1; last=${!#}
printf '%-34s %-9s' "CPU s per run (mean of $runs)" "build"
for n in $scales; do printf ' %10s' "$n"; done
printf ' %12s\n' "last/first"
for form in "${forms[@]}"; do
    for label in "${labels[@]}"; do
        printf '%-34s %-9s' "$form" "$label"
        for n in $scales; do printf ' %10s' "${CPU[$label,$form,$n]}"; done
        awk -v a="${CPU[$label,$form,$last]}" -v b="${CPU[$label,$form,$first]}" \
            'BEGIN { if (b > 0) printf " %12.2f\n", a / b; else print "            -" }'
    done
done
page_ratio=$(awk -v a="${CPU[kavel,history list --limit 20,$last]}" -v b="${CPU[kavel,history list --limit 20,$first]}" \
    'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }')
echo "history_page_ratio $page_ratio (target <= 1.5)"
