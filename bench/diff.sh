#!/usr/bin/env bash
# Tree diff benchmark, side by side in one run.
#
#   bench/diff.sh [path/to/kavel]
#
# Dataset: the Linux 6.1 source tree from Debian's linux-source-6.1 package (as bench/save.sh).
# Peer: b3sum hashing every file of the tree in parallel over all cores. Prints the measured times
# and each figure on its own line:
#   snapshots_one_change_s   kavel diff @1 @0, two snapshots differing in one file, minus the
#                            start-up time of "kavel version"                   (target < 0.1)
#   working_unchanged_ratio  kavel diff @0 . with nothing changed / b3sum over every file
#                                                                               (target <= 1.5)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_kavel "${1:-}"

need_apt=()
[ -f "$linux_source_tar" ] || need_apt+=(linux-source-6.1)
command -v b3sum >/dev/null || need_apt+=(b3sum)
install_missing "${need_apt[@]}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

timed_decimals=3  # the diff times are small: milliseconds count
best_of_3() {  # log command... -> the fastest of three runs
    local log=$1; shift
    local best="" t
    for _ in 1 2 3; do
        t=$(timed "$log" "$@")
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    done
    echo "$best"
}

TREE="$WORK/linux"
unpack_linux_tree "$TREE"

(cd "$TREE" && "$KAVEL" init >/dev/null && rm -f kavelignore.json && "$KAVEL" save >/dev/null 2>&1)
echo "/* bench */" >> "$TREE/README"
(cd "$TREE" && "$KAVEL" save >/dev/null 2>&1)

# Warm caches once, then measure.
(cd "$TREE" && "$KAVEL" diff @0 . --no-list >/dev/null 2>&1)
startup=$(best_of_3 "$WORK/version.log" "$KAVEL" version)
snap=$(cd "$TREE" && best_of_3 "$WORK/diff-snap.log" "$KAVEL" diff @1 @0)
work=$(cd "$TREE" && best_of_3 "$WORK/diff-work.log" "$KAVEL" diff @0 .)
peer=$(cd "$TREE" && best_of_3 "$WORK/b3sum.log" sh -c \
    "find . -path ./.kavel -prune -o -type f -print0 | xargs -0 -P $(nproc) -n 256 b3sum --num-threads 1 >/dev/null")

grep -A4 '^Summary' "$WORK/diff-snap.log" || true
echo "kavel version: ${startup}s  diff @1 @0: ${snap}s  diff @0 .: ${work}s  b3sum (parallel): ${peer}s"
echo "snapshots_one_change_s $(awk -v a="$snap" -v b="$startup" 'BEGIN { printf "%.3f", a - b }')"
echo "working_unchanged_ratio $(ratio "$work" "$peer")"
