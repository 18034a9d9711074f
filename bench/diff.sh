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

KAVEL=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/release/cli/kavel}
[ -x "$KAVEL" ] || { echo "kavel binary not found: $KAVEL" >&2; exit 1; }

need_apt=()
[ -f /usr/src/linux-source-6.1.tar.xz ] || need_apt+=(linux-source-6.1)
command -v b3sum >/dev/null || need_apt+=(b3sum)
if [ ${#need_apt[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# seconds (wall clock) of a command; its output goes to a log
timed() {
    local log=$1; shift
    local start end
    start=$(date +%s.%N)
    "$@" >"$log" 2>&1
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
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
mkdir -p "$TREE"
tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$TREE" --strip-components=1
echo "dataset: $(find "$TREE" -type f | wc -l) files, $(du -sh "$TREE" | cut -f1)"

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
