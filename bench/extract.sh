#!/usr/bin/env bash
# Extract and restore benchmark: kavel against cp -a and restic restore, side by side in one run.
#
#   bench/extract.sh [path/to/kavel]
#
# Dataset: the Linux 6.1 source tree from Debian's linux-source-6.1 package (as bench/save.sh).
# Peers: cp -a of the same tree, and restic restore of a restic backup of it. Installs the packages
# with apt-get when they are missing. Prints the measured times and each ratio on its own line:
#   extract_vs_cp_ratio       kavel extract / cp -a                    (target <= 1.3)
#   extract_vs_restic_ratio   kavel extract / restic restore           (target <= 0.6)
#   extract_peak_rss_mb       kavel's peak resident memory in extract  (independent of file count)
#   restore_1pct_ratio        kavel restore with 1% of files changed / kavel extract
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_kavel "${1:-}"

need_apt=()
[ -f "$linux_source_tar" ] || need_apt+=(linux-source-6.1)
command -v restic >/dev/null || need_apt+=(restic)
command -v /usr/bin/time >/dev/null && [ -x /usr/bin/time ] || need_apt+=(time)
install_missing "${need_apt[@]}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export RESTIC_PASSWORD=bench
export RESTIC_CACHE_DIR="$WORK/restic-cache"

TREE="$WORK/linux"
unpack_linux_tree "$TREE"

(cd "$TREE" && "$KAVEL" init >/dev/null && rm -f kavelignore.json && "$KAVEL" save >/dev/null 2>&1)
restic -r "$WORK/restic-repo" init >/dev/null
restic -r "$WORK/restic-repo" backup "$TREE" >/dev/null 2>&1

drop_caches
t_cp=$(timed "$WORK/cp.log" cp -a "$TREE" "$WORK/cp-out")
rm -rf "$WORK/cp-out"
drop_caches
t_restic=$(timed "$WORK/restic.log" restic -r "$WORK/restic-repo" restore latest --target "$WORK/restic-out")
rm -rf "$WORK/restic-out"
drop_caches
t_extract=$(cd "$TREE" && timed "$WORK/extract.log" /usr/bin/time -v "$KAVEL" extract --output "$WORK/kavel-out" @0)
peak_kb=$(grep "Maximum resident set size" "$WORK/extract.log" | awk '{print $NF}')
diff -r --no-dereference --exclude=.kavel "$TREE" "$WORK/kavel-out" >/dev/null || echo "WARNING: extract differs from the tree"
rm -rf "$WORK/kavel-out"

# Restore with 1% of the files changed.
(cd "$TREE" && find . -path ./.kavel -prune -o -type f -print | awk 'NR % 100 == 0' | while read -r f; do echo changed >> "$f"; done)
drop_caches
t_restore=$(cd "$TREE" && timed "$WORK/restore.log" "$KAVEL" restore @0)

echo "cp -a: ${t_cp}s  restic restore: ${t_restic}s  kavel extract: ${t_extract}s  kavel restore (1% changed): ${t_restore}s"
echo "extract_vs_cp_ratio $(ratio "$t_extract" "$t_cp")"
echo "extract_vs_restic_ratio $(ratio "$t_extract" "$t_restic")"
echo "extract_peak_rss_mb $(( peak_kb / 1024 ))"
echo "restore_1pct_ratio $(ratio "$t_restore" "$t_extract")"
