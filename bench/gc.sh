#!/usr/bin/env bash
# Times `kavel gc` on synthetic chunk stores of 100,000 and 1,000,000 chunk files with 10% garbage,
# side by side with the floor measured on a copy of the same store: `find` over the chunk store
# printing sizes, plus `xargs -P$(nproc) rm` of the same garbage files. Also reports the peak
# resident memory of each gc run, and beside it the time of "PRAGMA quick_check" on the same
# manifest.db (the largest part of the manifest checks gc makes before it removes anything).
#
# Each store comes from one real save of N/10 small files (for the schema, the trees and the
# file-metadata cache), after which every content gets 8 more chunk ids written straight into
# content_chunks (one byte each, taken from its first chunk's length, so that every list still adds
# up to its content's size) and every chunk id gets a chunk file; N/10 further chunk files are
# garbage.
#
# Targets: gc at most 2 x the floor; peak memory at 1,000,000 chunks at most 1.5 x that at 100,000.
# Usage: bench/gc.sh [path to kavel]   (SIZES="100000 1000000" overrides the store sizes;
#                                        TMPDIR sets the scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_kavel "${1:-}"
command -v sqlite3 >/dev/null || { echo "sqlite3 is required" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is required" >&2; exit 1; }
[[ -x /usr/bin/time ]] || install_missing time
sizes=${SIZES:-"100000 1000000"}
cpus=$(nproc)

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-gc.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/xdg"

# make_store <folder> <chunks>: a workspace whose chunk store holds <chunks> files, 10% garbage;
# the garbage paths are listed in <folder>.garbage.
make_store() {
    local ws=$1 chunks=$2 files=$(( $2 / 10 ))
    mkdir -p "$ws/data"
    python3 - "$ws/data" "$files" <<'EOF'
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
for i in range(files):
    d = os.path.join(root, "d%03d" % (i % 500))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%d.txt" % i), "w") as f:
        f.write(("file %d\n" % i) * 4)
EOF
    (cd "$ws" && "$KAVEL" init >/dev/null && rm -f kavelignore.json && "$KAVEL" save >/dev/null)
    local db="$ws/.kavel/store/manifests/manifest.db"
    sqlite3 "$db" "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 8)
        INSERT INTO content_chunks(content_hash, ord, chunk_id, chunk_len)
        SELECT c.content_hash, k.n, upper(hex(randomblob(32))), 1 FROM contents c, k;
        UPDATE content_chunks SET chunk_len = chunk_len - 8 WHERE ord = 0;"
    sqlite3 "$db" "SELECT chunk_id FROM content_chunks WHERE ord > 0;" >"$ws.live"
    python3 - "$ws/.kavel/store/cas" "$ws.live" "$(( chunks - files * 9 ))" "$ws.garbage" <<'EOF'
import os, sys, secrets
cas, live, garbage, garbage_list = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
payload = b"\x28\xb5\x2f\xfd\x20\x01\x09\x00\x00x"  # a small zstd frame; gc never reads chunk files
def write(cid):
    d = os.path.join(cas, cid[0:2], cid[2:4])
    os.makedirs(d, exist_ok=True)
    p = os.path.join(d, cid + ".zst")
    with open(p, "wb") as f:
        f.write(payload)
    return p
with open(live) as f:
    for line in f:
        write(line.strip())
with open(garbage_list, "w") as out:
    for _ in range(garbage):
        out.write(write(secrets.token_hex(32).upper()) + "\n")
EOF
    echo "store: $(find "$ws/.kavel/store/cas" -name '*.zst' | wc -l) chunk files, $(wc -l <"$ws.garbage") garbage"
}

# seconds_of <command>...: wall-clock seconds of a command (output discarded).
seconds_of() { timed /dev/null "$@"; }

floor_run() {
    local copy=$1 garbage=$2
    find "$copy" -type f -printf '%s %p\n' >/dev/null
    xargs -P"$cpus" -n 512 rm -f <"$garbage"
}

declare -A peak
for n in $sizes; do
    echo "== $n chunk files"
    ws="$work/ws$n"
    make_store "$ws" "$n"
    copy="$work/copy$n"
    cp -a "$ws/.kavel/store/cas" "$copy"
    sed "s#^$ws/.kavel/store/cas#$copy#" "$ws.garbage" >"$ws.garbage.copy"
    sync
    floor=$(seconds_of floor_run "$copy" "$ws.garbage.copy")
    start=$(date +%s.%N)
    (cd "$ws" && /usr/bin/time -f '%M' -o "$work/rss" "$KAVEL" gc --parallel "$cpus" >"$work/gc.out" 2>"$work/gc.err")
    end=$(date +%s.%N)
    gc=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
    peak[$n]=$(cat "$work/rss")
    grep -E 'Total|Garbage|Deleted' "$work/gc.out" | head -3
    quick=$(seconds_of sqlite3 "$ws/.kavel/store/manifests/manifest.db" "PRAGMA quick_check;")
    printf '%-28s %8s s\n' "floor (find + xargs rm)" "$floor"
    printf '%-28s %8s s   ratio %s (target <= 2)   peak RSS %s KiB\n' "kavel gc" "$gc" "$(ratio "$gc" "$floor")" \
        "${peak[$n]}"
    printf '%-28s %8s s\n' "  of which quick_check about" "$quick"
    rm -rf "$ws" "$copy" "$ws".*
done
set -- $sizes
if [[ $# -ge 2 ]]; then
    first=$1; last=${!#}
    echo "peak RSS ratio ${last} / ${first}: $(ratio "${peak[$last]}" "${peak[$first]}") (target <= 1.5)"
fi
