#!/usr/bin/env bash
# Verify and validate benchmark: kavel validate against b3sum over the same files, and kavel verify
# against kavel validate, side by side in one run; then validate's peak memory at 10,000 and 100,000
# files.
#
#   bench/verify.sh [path/to/kavel]
#
# Dataset: the Linux 6.1 source tree from Debian's linux-source-6.1 package (as bench/save.sh), saved
# once and extracted to a folder for b3sum. b3sum runs over all cores (xargs -P$(nproc), one thread per
# process); kavel runs with its default parallelism. Caches are warm for every timed run (each
# command runs once before it is timed). Prints the measured times and each ratio on its own line:
#   validate_vs_b3sum_ratio   kavel validate / parallel b3sum over the extracted tree   (target <= 1.5)
#   verify_vs_validate_ratio  kavel verify / kavel validate                             (target <= 0.3)
#   validate_rss_growth       peak RSS of validate at 100,000 files / at 10,000 files   (target <= 1.25)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_kavel "${1:-}"

need_apt=()
[ -f "$linux_source_tar" ] || need_apt+=(linux-source-6.1)
command -v b3sum >/dev/null || need_apt+=(b3sum)
command -v /usr/bin/time >/dev/null && [ -x /usr/bin/time ] || need_apt+=(time)
install_missing "${need_apt[@]}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
CPUS=$(nproc)

# ---- Linux source tree -----------------------------------------------------------------------------
TREE="$WORK/linux"
unpack_linux_tree "$TREE"
(cd "$TREE" && "$KAVEL" init >/dev/null && rm -f kavelignore.json && "$KAVEL" save >/dev/null 2>&1)
(cd "$TREE" && "$KAVEL" extract --output "$WORK/out" @0 >/dev/null 2>&1)

b3sum_all() { (cd "$WORK/out" && find . -type f -print0 | xargs -0 -n 256 -P"$CPUS" b3sum --num-threads 1 >/dev/null); }
validate() { (cd "$TREE" && "$KAVEL" validate @0); }
verify() { (cd "$TREE" && "$KAVEL" verify @0); }

# Warm-up runs, then the timed ones.
b3sum_all; validate >/dev/null 2>&1; verify >/dev/null 2>&1
t_b3=$(timed "$WORK/b3sum.log" b3sum_all)
t_validate=$(timed "$WORK/validate.log" validate)
t_verify=$(timed "$WORK/verify.log" verify)
grep -q "Logical     : OK" "$WORK/validate.log" || { echo "validate failed" >&2; cat "$WORK/validate.log" >&2; exit 1; }
grep -q "CAS         : OK" "$WORK/verify.log" || { echo "verify failed" >&2; cat "$WORK/verify.log" >&2; exit 1; }

echo "b3sum (parallel, $CPUS cores): ${t_b3}s  kavel validate: ${t_validate}s  kavel verify: ${t_verify}s"
echo "validate_vs_b3sum_ratio $(ratio "$t_validate" "$t_b3")"
echo "verify_vs_validate_ratio $(ratio "$t_verify" "$t_validate")"
rm -rf "$TREE" "$WORK/out"

# ---- Peak memory by file count -------------------------------------------------------------------
# count -> peak resident set size of validate in KiB, over count distinct 2 KiB files in 100 folders.
validate_rss_kb() {
    local ws="$WORK/files$1"
    mkdir -p "$ws"
    python3 - "$ws" "$1" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "d%03d" % (i % 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%07d.txt" % i), "w") as f:
        f.write(("%d " % i) * (2048 // (len(str(i)) + 1)))
PY
    (cd "$ws" && "$KAVEL" init >/dev/null && rm -f kavelignore.json && "$KAVEL" save >/dev/null 2>&1)
    (cd "$ws" && "$KAVEL" validate @0 >/dev/null 2>&1)
    (cd "$ws" && /usr/bin/time -v "$KAVEL" validate @0 >"$WORK/rss$1.log" 2>&1)
    grep "Maximum resident set size" "$WORK/rss$1.log" | awk '{print $NF}'
    rm -rf "$ws"
}
rss_10k=$(validate_rss_kb 10000)
rss_100k=$(validate_rss_kb 100000)
echo "validate peak RSS: 10,000 files ${rss_10k} KiB  100,000 files ${rss_100k} KiB"
echo "validate_rss_growth $(ratio "$rss_100k" "$rss_10k")"
