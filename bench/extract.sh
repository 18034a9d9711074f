#!/usr/bin/env bash
# Extract and restore benchmark: kavel against cp -a and restic restore, side by side in one run;
# with a baseline kavel, its restore and first save against the baseline's.
#
#   bench/extract.sh [path/to/kavel] [path/to/baseline-kavel]
#
# Dataset: the Linux 6.1 source tree from Debian's linux-source-6.1 package (as bench/save.sh) when
# /usr/src holds it; else (or with KAVEL_BENCH_GENERATED=<files>) a generated tree of that many
# files (default 60000). Peers: cp -a of the same tree, and restic restore of a restic backup of it
# (skipped when restic is not installed and KAVEL_BENCH_NO_INSTALL is set). A baseline kavel (an
# earlier build) extracts the same snapshot beside this one. Prints the measured times and each
# ratio on its own line:
#   extract_vs_cp_ratio        kavel extract / cp -a                        (target <= 1.3)
#   extract_vs_restic_ratio    kavel extract / restic restore               (target <= 0.6)
#   extract_peak_rss_mb        kavel's peak resident memory in extract      (independent of file count)
#   extract_vs_baseline_ratio  kavel extract / baseline kavel extract       (target <= 1.1)
#   restore_1pct_ratio         kavel restore with 1% of files changed / kavel extract  (target <= 1.5)
#   restore_1pct_baseline_ratio  the baseline's restore with 1% changed / its own extract
#   restore_1pct_vs_baseline   kavel restore with 1% changed / the baseline's  (target <= 1.05: no slower)
#   first_save_vs_baseline     kavel's first save of the tree / the baseline's (target <= 1.05: no slower)
#   deep_extract_vs_save       extract of one chain of 1,000 nested folders (one small file each)
#                              / the save of the same tree                  (target <= 2.0)
#   deep_restore_vs_save       restore of that chain after it was removed / the same save (target <= 2.0)
# The chain is also measured at depths 300 and 600, so that the growth with depth shows.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_kavel "${1:-}"
BASELINE=${2:-}

generated=${KAVEL_BENCH_GENERATED:-}
[ -n "$generated" ] || [ -f "$linux_source_tar" ] || generated=60000
need_apt=()
[ -n "$generated" ] || [ -f "$linux_source_tar" ] || need_apt+=(linux-source-6.1)
[ -n "${KAVEL_BENCH_NO_INSTALL:-}" ] || command -v restic >/dev/null || need_apt+=(restic)
command -v /usr/bin/time >/dev/null && [ -x /usr/bin/time ] || need_apt+=(time)
install_missing "${need_apt[@]}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export RESTIC_PASSWORD=bench
export RESTIC_CACHE_DIR="$WORK/restic-cache"

TREE="$WORK/linux"
if [ -n "$generated" ]; then generate_source_tree "$TREE" "$generated"; else unpack_linux_tree "$TREE"; fi

(cd "$TREE" && "$KAVEL" init >/dev/null && rm -f kavelignore.json && "$KAVEL" save >/dev/null 2>&1)
have_restic=""
if command -v restic >/dev/null; then
    have_restic=1
    restic -r "$WORK/restic-repo" init >/dev/null
    restic -r "$WORK/restic-repo" backup "$TREE" >/dev/null 2>&1
fi

# extract_with <kavel> <log>: seconds of a whole-snapshot extract into an empty folder, checked.
extract_with() {
    drop_caches
    local t
    t=$(cd "$TREE" && timed "$2" /usr/bin/time -v "$1" extract --output "$WORK/kavel-out" @0)
    diff -r --no-dereference --exclude=.kavel "$TREE" "$WORK/kavel-out" >/dev/null ||
        echo "WARNING: extract differs from the tree" >&2
    rm -rf "$WORK/kavel-out"
    echo "$t"
}

# restore_1pct_with <kavel> <log>: seconds of a restore after 1% of the files changed, checked.
restore_1pct_with() {
    (cd "$TREE" && find . -path ./.kavel -prune -o -type f -print | awk 'NR % 100 == 0' |
        while read -r f; do echo changed >> "$f"; done)
    drop_caches
    local t
    t=$(cd "$TREE" && timed "$2" "$1" restore @0)
    (cd "$TREE" && "$1" extract --output "$WORK/check" @0 >/dev/null 2>&1)
    diff -r --no-dereference --exclude=.kavel "$TREE" "$WORK/check" >/dev/null ||
        echo "WARNING: restore differs from the snapshot" >&2
    rm -rf "$WORK/check"
    echo "$t"
}

# first_save_with <kavel> <log>: seconds of a first save of a copy of the tree (its .kavel left out)
# in a workspace of its own, made by that kavel.
first_save_with() {
    local ws="$WORK/first-save" t
    rm -rf "$ws" && cp -a "$TREE" "$ws" && rm -rf "$ws/.kavel"
    (cd "$ws" && "$1" init >/dev/null && rm -f kavelignore.json)
    drop_caches
    t=$(cd "$ws" && timed "$2" "$1" save)
    rm -rf "$ws"
    echo "$t"
}

drop_caches
t_cp=$(timed "$WORK/cp.log" cp -a "$TREE" "$WORK/cp-out")
rm -rf "$WORK/cp-out"
t_restic=""
if [ -n "$have_restic" ]; then
    drop_caches
    t_restic=$(timed "$WORK/restic.log" restic -r "$WORK/restic-repo" restore latest --target "$WORK/restic-out")
    rm -rf "$WORK/restic-out"
fi
t_extract=$(extract_with "$KAVEL" "$WORK/extract.log")
peak_kb=$(grep "Maximum resident set size" "$WORK/extract.log" | awk '{print $NF}')
t_restore=$(restore_1pct_with "$KAVEL" "$WORK/restore.log")
if [ -n "$BASELINE" ]; then
    t_base_extract=$(extract_with "$BASELINE" "$WORK/base-extract.log")
    t_base_restore=$(restore_1pct_with "$BASELINE" "$WORK/base-restore.log")
    # This build once more, so that both builds are measured at the same point of the run.
    t_extract2=$(extract_with "$KAVEL" "$WORK/extract2.log")
    t_restore2=$(restore_1pct_with "$KAVEL" "$WORK/restore2.log")
    # First saves, this build before and after the baseline's.
    t_first=$(first_save_with "$KAVEL" "$WORK/first.log")
    t_base_first=$(first_save_with "$BASELINE" "$WORK/base-first.log")
    t_first2=$(first_save_with "$KAVEL" "$WORK/first2.log")
fi

echo "cp -a: ${t_cp}s  restic restore: ${t_restic:-n/a}s  kavel extract: ${t_extract}s  kavel restore (1% changed): ${t_restore}s"
echo "extract_vs_cp_ratio $(ratio "$t_extract" "$t_cp")"
[ -z "$t_restic" ] || echo "extract_vs_restic_ratio $(ratio "$t_extract" "$t_restic")"
echo "extract_peak_rss_mb $(( peak_kb / 1024 ))"
echo "restore_1pct_ratio $(ratio "$t_restore" "$t_extract")"
if [ -n "$BASELINE" ]; then
    echo "baseline extract: ${t_base_extract}s  baseline restore (1% changed): ${t_base_restore}s  kavel extract again: ${t_extract2}s"
    echo "extract_vs_baseline_ratio $(ratio "$(awk -v a="$t_extract" -v b="$t_extract2" 'BEGIN { print (a + b) / 2 }')" "$t_base_extract")"
    echo "restore_1pct_baseline_ratio $(ratio "$t_base_restore" "$t_base_extract")"
    echo "kavel restore (1% changed) again: ${t_restore2}s"
    echo "restore_1pct_vs_baseline $(ratio "$(awk -v a="$t_restore" -v b="$t_restore2" 'BEGIN { print (a + b) / 2 }')" "$t_base_restore")"
    echo "kavel first save: ${t_first}s, ${t_first2}s  baseline first save: ${t_base_first}s"
    echo "first_save_vs_baseline $(ratio "$(awk -v a="$t_first" -v b="$t_first2" 'BEGIN { print (a + b) / 2 }')" "$t_base_first")"
fi

# ---- One chain of nested folders -----------------------------------------------------------------
# Folders named "d" (so that the deepest path stays within the system's path limit), one small
# file in each.
for depth in 300 600 1000; do
    DEEP="$WORK/deep$depth"
    mkdir -p "$DEEP"
    (cd "$DEEP" && "$KAVEL" init >/dev/null && rm -f kavelignore.json)
    python3 - "$DEEP" "$depth" <<'PY'
import os, sys
path = sys.argv[1]
for i in range(int(sys.argv[2])):
    path = os.path.join(path, "d")
    os.mkdir(path)
    with open(os.path.join(path, "f.txt"), "w") as f:
        f.write("level %d\n" % i)
PY
    t_save=$(cd "$DEEP" && timed "$WORK/deep-save.log" "$KAVEL" save)
    t_extract=$(cd "$DEEP" && timed "$WORK/deep-extract.log" "$KAVEL" extract --output "$WORK/deep-out" @0)
    diff -r --exclude=.kavel "$DEEP" "$WORK/deep-out" >/dev/null || echo "WARNING: the deep extract differs" >&2
    rm -rf "$WORK/deep-out" "$DEEP/d"
    t_restore=$(cd "$DEEP" && timed "$WORK/deep-restore.log" "$KAVEL" restore @0)
    [ -f "$DEEP/$(printf 'd/%.0s' $(seq "$depth"))f.txt" ] || echo "WARNING: the deep restore is incomplete" >&2
    echo "depth $depth: save ${t_save}s  extract ${t_extract}s  restore ${t_restore}s  (load $(cut -d' ' -f1-3 /proc/loadavg))"
    rm -rf "$DEEP"
done
echo "deep_extract_vs_save $(ratio "$t_extract" "$t_save")"
echo "deep_restore_vs_save $(ratio "$t_restore" "$t_save")"
