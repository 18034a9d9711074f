#!/usr/bin/env bash
# Save benchmark: kavel against its floor, cp -a and restic, side by side in one run.
#
#   bench/save.sh [path/to/kavel]
#
# Datasets: the Linux 6.1 source tree from Debian's linux-source-6.1 package, and 4 GiB of large
# files (half random bytes, half text). Peers: restic from Debian (repository version 2, default
# compression), cp -a of the tree onto the same file system, and the floor of an unchanged save:
# a stat walk of the tree (find) plus a full read of filemeta.db (sqlite3). Installs the packages
# with apt-get when they are missing. Prints the machine's load, every run's wall time, CPU time
# (user + system) and peak memory, and each figure against its target on its own line:
#   first_save_vs_cp          kavel first save / cp -a of the tree               (target <= 1.0)
#   first_save_vs_restic      kavel first save / restic first backup             (target <= 0.4)
#   first_save_peak_rss_mb    kavel first save's peak resident memory            (target <= 300)
#   unchanged_save_vs_floor   kavel unchanged save / (find + sqlite3 read)       (target <= 2.0)
#   unchanged_save_cpu_s      kavel unchanged save's user + system seconds       (target <= 2)
#   unchanged_save_peak_rss_mb                                                   (target <= 120)
#   autosave_vs_floor         kavel autosave on the unchanged tree / floor       (target <= 2.0)
#   changed_1pct_ratio        save after appending a byte to every 40th .c file
#                             / (2 x unchanged save + reading the changed files) (target <= 1.0)
#   restore_1pct_vs_extract   restore @0 after that change / extract @0 into an
#                             empty folder                                       (target <= 0.5)
#   large_files_vs_restic     kavel / restic on the 4 GiB set                    (no target)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_kavel "${1:-}"

need_apt=()
[ -f "$linux_source_tar" ] || need_apt+=(linux-source-6.1)
command -v restic >/dev/null || need_apt+=(restic)
command -v sqlite3 >/dev/null || need_apt+=(sqlite3)
command -v /usr/bin/time >/dev/null && [ -x /usr/bin/time ] || need_apt+=(time)
install_missing "${need_apt[@]}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export RESTIC_PASSWORD=bench
export RESTIC_CACHE_DIR="$WORK/restic-cache"

kavel_ws() {  # folder -> initialised workspace without the default ignore file
    (cd "$1" && "$KAVEL" init >/dev/null && rm -f kavelignore.json)
}

# measure <name> <command>...: runs the command (output to $WORK/<name>.log) and records its wall
# seconds, CPU seconds (user + system) and peak resident memory in MB as WALL[name], CPU[name],
# RSS[name]; prints one line with the three and the machine's load.
declare -A WALL CPU RSS
measure() {
    local name=$1; shift
    local start end
    start=$(date +%s.%N)
    /usr/bin/time -f '%U %S %M' -o "$WORK/$name.time" "$@" >"$WORK/$name.log" 2>&1
    end=$(date +%s.%N)
    WALL[$name]=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
    read -r user sys rss_kb <"$WORK/$name.time"
    CPU[$name]=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    RSS[$name]=$(( rss_kb / 1024 ))
    printf '%-22s wall %7ss  cpu %7ss  peak %5s MB  (load %s)\n' "$name" "${WALL[$name]}" "${CPU[$name]}" \
        "${RSS[$name]}" "$(cut -d' ' -f1-3 /proc/loadavg)"
}
# sum <a> <b>...: the sum with two decimals.
sum() { awk 'BEGIN { s = 0; for (i = 1; i < ARGC; i++) s += ARGV[i]; printf "%.2f", s }' "$@"; }

# ---- Linux source tree -----------------------------------------------------------------------------
TREE="$WORK/linux"
unpack_linux_tree "$TREE"
echo "load before the runs: $(uptime)"

# The copy and restic's repository stay until kavel's first save has run, so the three first runs
# meet the file system alike: ext4 without a journal steps over the inodes freed in the last
# vm.dirty_expire_centisecs when it allocates new ones, so 78,597 files deleted just before one run
# would slow that run alone.
drop_caches
measure cp_a cp -a "$TREE" "$WORK/cp-copy"

restic -r "$WORK/restic-repo" init >/dev/null
drop_caches
measure restic_first restic -r "$WORK/restic-repo" backup "$TREE"
measure restic_unchanged restic -r "$WORK/restic-repo" backup "$TREE"

kavel_ws "$TREE"
drop_caches
measure kavel_first bash -c 'cd "$1" && "$2" save' _ "$TREE" "$KAVEL"
rm -rf "$WORK/cp-copy" "$WORK/restic-repo" "$RESTIC_CACHE_DIR"
measure kavel_unchanged bash -c 'cd "$1" && "$2" save' _ "$TREE" "$KAVEL"
measure find_walk find "$TREE" -type f -printf '%s %T@ %p\n'
measure sqlite3_read sqlite3 "$TREE/.kavel/store/filemeta.db" 'SELECT * FROM file_meta_cache;'
measure kavel_unchanged2 bash -c 'cd "$1" && "$2" save' _ "$TREE" "$KAVEL"
measure kavel_autosave bash -c 'cd "$1" && "$2" autosave' _ "$TREE" "$KAVEL"
floor=$(sum "${WALL[find_walk]}" "${WALL[sqlite3_read]}")
unchanged=$(awk -v a="${WALL[kavel_unchanged]}" -v b="${WALL[kavel_unchanged2]}" 'BEGIN { printf "%.2f", (a + b) / 2 }')
unchanged_cpu=$(awk -v a="${CPU[kavel_unchanged]}" -v b="${CPU[kavel_unchanged2]}" 'BEGIN { printf "%.2f", (a > b) ? a : b }')
unchanged_rss=$(( RSS[kavel_unchanged] > RSS[kavel_unchanged2] ? RSS[kavel_unchanged] : RSS[kavel_unchanged2] ))

# 1% of the files: a byte appended to every 40th .c file. The restore brings them back; then the
# same files change again for the save that must read them.
(cd "$TREE" && find . -path ./.kavel -prune -o -name '*.c' -type f -print | awk 'NR % 40 == 0' >"$WORK/changed.txt")
echo "changed files: $(wc -l <"$WORK/changed.txt")"
append_byte() { (cd "$TREE" && while read -r f; do printf x >>"$f"; done <"$WORK/changed.txt"); }
append_byte
drop_caches
measure kavel_restore_1pct bash -c 'cd "$1" && "$2" restore @0' _ "$TREE" "$KAVEL"
drop_caches
measure kavel_extract bash -c 'cd "$1" && "$2" extract --output "$3" @0' _ "$TREE" "$KAVEL" "$WORK/extract-out"
diff -r --no-dereference --exclude=.kavel "$TREE" "$WORK/extract-out" >/dev/null ||
    echo "WARNING: the restored tree differs from the snapshot" >&2
rm -rf "$WORK/extract-out"
append_byte
drop_caches
measure read_changed bash -c 'cd "$1" && xargs -d "\n" cat <"$2" >/dev/null' _ "$TREE" "$WORK/changed.txt"
# The save meets the tree as the unchanged saves did (its metadata read, by a stat walk) and the
# changed files' bytes as the read above did (not in memory).
drop_caches
find "$TREE" -type f -printf '%s %T@ %p\n' >/dev/null
measure kavel_changed_1pct bash -c 'cd "$1" && "$2" save' _ "$TREE" "$KAVEL"

echo "floor (find + sqlite3): ${floor}s"
echo "first_save_vs_cp $(ratio "${WALL[kavel_first]}" "${WALL[cp_a]}")"
echo "first_save_vs_restic $(ratio "${WALL[kavel_first]}" "${WALL[restic_first]}")"
echo "first_save_peak_rss_mb ${RSS[kavel_first]}"
echo "unchanged_save_vs_floor $(ratio "$unchanged" "$floor")"
echo "unchanged_save_cpu_s $unchanged_cpu"
echo "unchanged_save_peak_rss_mb $unchanged_rss"
echo "unchanged_save_vs_restic $(ratio "$unchanged" "${WALL[restic_unchanged]}")"
echo "autosave_vs_floor $(ratio "${WALL[kavel_autosave]}" "$floor")"
echo "changed_1pct_ratio $(ratio "${WALL[kavel_changed_1pct]}" "$(sum "$unchanged" "$unchanged" "${WALL[read_changed]}")")"
echo "restore_1pct_vs_extract $(ratio "${WALL[kavel_restore_1pct]}" "${WALL[kavel_extract]}")"
rm -rf "$TREE"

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
measure restic_large restic -r "$WORK/restic-repo" backup "$BIG"
kavel_ws "$BIG"
drop_caches
measure kavel_large bash -c 'cd "$1" && "$2" save' _ "$BIG" "$KAVEL"
echo "large_files_vs_restic $(ratio "${WALL[kavel_large]}" "${WALL[restic_large]}")"
