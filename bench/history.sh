#!/usr/bin/env bash
# Times `kavel history` over one space of 10,000 completed snapshots (N overrides the count).
# The manifest comes from one real save (for its schema) plus rows generated with sqlite3, and each
# row gets its snapshot folder. A listing reads the space's rows with one query and tests one
# folder per row; show and resolve list the ordered ids once.
# Usage: bench/history.sh [path to kavel]   (default: build/h-spaces/cli/kavel; TMPDIR sets the scratch folder)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kavel="${1:-${KAVEL_BIN:-$root/build/h-spaces/cli/kavel}}"
count="${N:-10000}"
command -v sqlite3 >/dev/null || { echo "sqlite3 is required" >&2; exit 1; }
[[ -x "$kavel" ]] || { echo "kavel not found at $kavel (build the kavel target first)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-history.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_DATA_HOME="$work/xdg"
"$kavel" init >/dev/null
echo data >file.txt
"$kavel" save >/dev/null 2>&1

db=.kavel/store/manifests/manifest.db
# Ids as the generator writes them: the timestamp head, "_" and a UUID-shaped tail, one per second.
sqlite3 "$db" "
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $count)
INSERT INTO snapshots(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive,
                      created_utc_ticks, status, file_count, total_bytes)
SELECT 'main', id, 'cas:1', '.kavel/snapshots/main/' || id, 0, 1, 0, 1, i, i * 1024 FROM (
  SELECT i, strftime('%Y%m%dT%H%M%S', '2020-01-01', '+' || i || ' seconds') || '000Z_' ||
            printf('%08x-0000-7000-8000-%012x', i, i) AS id FROM n);"
sqlite3 "$db" "SELECT snapshot_id FROM snapshots WHERE space = 'main' AND snapshot_id LIKE '2020%';" |
  (cd .kavel/snapshots/main && xargs mkdir)
echo "snapshots in main: $(sqlite3 "$db" "SELECT COUNT(*) FROM snapshots WHERE space = 'main';")"

run() {
  local label="$1"; shift
  local start end
  start=$(date +%s%N)
  "$kavel" "$@" >"$work/out.txt"
  end=$(date +%s%N)
  printf '%-40s %6d ms  (%d lines / %d bytes)\n' "$label" $(((end - start) / 1000000)) \
    "$(wc -l <"$work/out.txt")" "$(wc -c <"$work/out.txt")"
}
for round in 1 2 3; do
  echo "-- round $round"
  run "kavel history" history
  run "kavel history --json" history --json
  run "kavel history show @5000" history show @5000
  run "kavel history resolve @0" history resolve @0
done
