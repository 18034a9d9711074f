#!/usr/bin/env bash
# Save benchmark: kavel against restic, side by side in one run.
#
#   bench/save.sh [path/to/kavel]
#
# Datasets: the Linux 6.1 source tree from Debian's linux-source-6.1 package, and 4 GiB of large
# files (half random bytes, half text). Peer: restic from Debian (repository version 2, default
# compression). Installs both packages with apt-get when they are missing. Prints the measured times
# and each ratio on its own line:
#   first_save_ratio      kavel first save / restic first backup       (target <= 0.6)
#   unchanged_save_ratio  kavel unchanged save / restic unchanged      (target <= 0.5)
#   peak_rss_mb           kavel's peak resident memory on the tree     (target <= 300)
#   large_files_ratio     kavel / restic on the 4 GiB set              (target <= 0.6)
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

kavel_ws() {  # folder -> initialised workspace without the default ignore file
    (cd "$1" && "$KAVEL" init >/dev/null && rm -f kavelignore.json)
}

# ---- Linux source tree -----------------------------------------------------------------------------
TREE="$WORK/linux"
unpack_linux_tree "$TREE"

restic -r "$WORK/restic-repo" init >/dev/null
drop_caches
r_first=$(timed "$WORK/restic1.log" restic -r "$WORK/restic-repo" backup "$TREE")
r_same=$(timed "$WORK/restic2.log" restic -r "$WORK/restic-repo" backup "$TREE")

kavel_ws "$TREE"
drop_caches
k_first=$(cd "$TREE" && timed "$WORK/kavel1.log" /usr/bin/time -v "$KAVEL" save)
k_same=$(cd "$TREE" && timed "$WORK/kavel2.log" "$KAVEL" save)
peak_kb=$(grep "Maximum resident set size" "$WORK/kavel1.log" | awk '{print $NF}')

echo "restic first backup: ${r_first}s  unchanged: ${r_same}s"
echo "kavel first save: ${k_first}s  unchanged: ${k_same}s"
echo "first_save_ratio $(ratio "$k_first" "$r_first")"
echo "unchanged_save_ratio $(ratio "$k_same" "$r_same")"
echo "peak_rss_mb $(( peak_kb / 1024 ))"
rm -rf "$TREE" "$WORK/restic-repo" "$RESTIC_CACHE_DIR"

# ---- 4 GiB of large files ------------------------------------------------------------------------
BIG="$WORK/large"
mkdir -p "$BIG"
for i in 1 2; do head -c 1073741824 /dev/urandom > "$BIG/random$i.bin"; done
set +o pipefail  # the generators end with SIGPIPE when head has enough
for i in 1 2; do
    # Text: repeated source lines with a counter, so it compresses but does not deduplicate trivially.
    awk 'BEGIN { for (n = 0; ; n++) { printf "%08d static int function_%d(struct context *ctx) { return ctx->value + %d; }\n", n, n % 9973, n; } }' \
        | head -c 1073741824 > "$BIG/text$i.txt"
done
set -o pipefail
restic -r "$WORK/restic-repo" init >/dev/null
drop_caches
r_big=$(timed "$WORK/restic3.log" restic -r "$WORK/restic-repo" backup "$BIG")
kavel_ws "$BIG"
drop_caches
k_big=$(cd "$BIG" && timed "$WORK/kavel3.log" "$KAVEL" save)
echo "restic large files: ${r_big}s  kavel: ${k_big}s"
echo "large_files_ratio $(ratio "$k_big" "$r_big")"
