#!/usr/bin/env bash
# Times `kavel gc --dry-run` on a history of many snapshots that share almost all their trees, as
# autosave makes it: a generated workspace of 5,000 files, a few hundred real saves that each change
# one file, then completed rows that share the trees of those saves (copies of their rows under new
# ids) up to 1,000, 10,000 and 50,000 snapshots. The store holds no more trees or contents at 50,000
# snapshots than at 1,000, so the collection should cost about the same.
#
# Prints, for each count and each binary given, the wall and CPU seconds (user + system) and the
# peak resident memory of the dry run, then the ratio of CPU at the largest count to CPU at the
# smallest (target <= 2). A second binary (the build before a change) runs beside the first on the
# same stores.
#
# Usage: bench/gc_shared_trees.sh [kavel] [baseline kavel]
#   FILES=5000 SAVES=300 COUNTS="1000 10000 50000" override the shape; TMPDIR sets the scratch folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_kavel "${1:-}"
binaries=("$KAVEL")
if [[ -n "${2:-}" ]]; then
    [[ -x "$2" ]] || { echo "baseline binary not found: $2" >&2; exit 1; }
    binaries+=("$2")
fi
command -v sqlite3 >/dev/null || { echo "sqlite3 is required" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is required" >&2; exit 1; }
[[ -x /usr/bin/time ]] || install_missing time
files=${FILES:-5000}
saves=${SAVES:-300}
counts=${COUNTS:-"1000 10000 50000"}

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-gc-shared.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/xdg"
ws="$work/ws"
mkdir -p "$ws"
generate_source_tree "$ws/src" "$files"
(cd "$ws" && "$KAVEL" init >/dev/null && rm -f kavelignore.json && "$KAVEL" save >/dev/null 2>&1)
# Each later save changes one file, a different one each time, through a scoped save.
mapfile -t changed < <(cd "$ws" && find src -type f | sort | head -n "$saves")
for ((i = 1; i < saves; ++i)); do
    echo "change $i" >>"$ws/${changed[$i]}"
    (cd "$ws" && "$KAVEL" save --file "${changed[$i]}" >/dev/null 2>&1)
done
db="$ws/.kavel/store/manifests/manifest.db"
echo "store: $saves real saves, $(sqlite3 "$db" 'SELECT COUNT(*) FROM trees;') trees," \
    "$(sqlite3 "$db" 'SELECT COUNT(*) FROM contents;') contents"

# grow_to <count>: copies of the real rows (cycling through them) under new ids until the space
# holds count completed snapshots.
grow_to() {
    python3 - "$db" "$1" <<'PY'
import sqlite3, sys
db, target = sys.argv[1], int(sys.argv[2])
c = sqlite3.connect(db)
columns = [r[1] for r in c.execute("PRAGMA table_info(snapshots)") if r[1] != "seq"]
real = c.execute("SELECT " + ",".join(columns) + " FROM snapshots WHERE status = 1 AND snapshot_id NOT LIKE '2999%' "
                 "ORDER BY seq").fetchall()
have = c.execute("SELECT COUNT(*) FROM snapshots WHERE status = 1").fetchone()[0]
at = columns.index("snapshot_id")
rows = []
for n in range(have, target):
    row = list(real[n % len(real)])
    row[at] = "2999%04d_%06d_%03d" % (n // 1000000 + 101, (n // 1000) % 1000000, n % 1000)
    rows.append(row)
c.executemany("INSERT INTO snapshots(" + ",".join(columns) + ") VALUES(" + ",".join("?" * len(columns)) + ")", rows)
c.commit()
PY
}

declare -A cpu
for n in $counts; do
    grow_to "$n"
    sqlite3 "$db" "PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
    echo "== $n snapshots"
    for b in "${binaries[@]}"; do
        start=$(date +%s.%N)
        (cd "$ws" && /usr/bin/time -f '%U %S %M' -o "$work/time" "$b" gc --dry-run >"$work/gc.out" 2>"$work/gc.err") ||
            { cat "$work/gc.err" >&2; exit 1; }
        end=$(date +%s.%N)
        read -r user sys rss <"$work/time"
        c=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
        cpu[$n,$b]=$c
        printf '  %-60s wall %8.2f s  cpu %8s s  peak %6d MB  (load %s)\n' "$b" \
            "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$c" $((rss / 1024)) \
            "$(cut -d' ' -f1-3 /proc/loadavg)"
    done
done
set -- $counts
first=$1; last=${!#}
for b in "${binaries[@]}"; do
    echo "cpu ratio ${last} / ${first} snapshots for $b: $(ratio "${cpu[$last,$b]}" "${cpu[$first,$b]}") (target <= 2)"
done
