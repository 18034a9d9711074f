#!/usr/bin/env bash
# The activity window's reload on a log of N entries (default 1,000,000) beside the sqlite3 shell
# running the same row count (every reload makes it) and the same page query, side by side in each
# round, for the first page and for the last page (offset N - 100). Targets: each page shown within
# 2 x the sqlite3 shell; the longest event-loop stall during the reloads at most 50 ms.
# Usage: bench/gui_activity_window.sh   (N overrides the count; KAVEL_BENCH_BUILD_DIR the build folder,
# TMPDIR the scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
command -v sqlite3 >/dev/null || install_missing sqlite3
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "kavel gui_activity_window"
kavel="$build/cli/kavel"
count="${N:-1000000}"

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-gui-activity.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_DATA_HOME="$work/xdg"
"$kavel" init >/dev/null
db=.kavel/activity/activity.db
# Entries as kavel appends them (one run a minute), generated in one transaction; the hash chain is
# not valid, which the window does not check.
sqlite3 "$db" "
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $count)
INSERT INTO activity_entries(id, started_utc_ticks, ended_utc_ticks, duration_ms, command_line, result, exit_code,
                             error_message, prev_hash, entry_hash)
SELECT printf('0195%04x-%04x-7000-8000-%012x', i / 65536, i % 65536, i), 638000000000000000 + i * 600000000,
       638000000000000000 + i * 600000000 + 12340000, 1234, 'save -m \"run ' || i || '\"',
       CASE WHEN i % 17 = 0 THEN 'failed' ELSE 'success' END, CASE WHEN i % 17 = 0 THEN 1 ELSE 0 END,
       CASE WHEN i % 17 = 0 THEN 'Error: something failed.' END, printf('%064x', i - 1), printf('%064x', i) FROM n;
INSERT OR REPLACE INTO activity_meta(key, value) VALUES ('head_id', printf('0195%04x-%04x-7000-8000-%012x', $count / 65536, $count % 65536, $count)),
  ('head_hash', printf('%064x', $count));
COMMIT;"
echo "dataset: $(sqlite3 "$db" 'SELECT COUNT(*) FROM activity_entries;') entries, $(du -h "$db" | cut -f1)"

page_query() {
  echo "SELECT COUNT(*) FROM activity_entries;
SELECT id, started_utc_ticks, ended_utc_ticks, duration_ms, command_line, result, exit_code, error_message, prev_hash,
entry_hash FROM activity_entries ORDER BY started_utc_ticks DESC, id DESC LIMIT 100 OFFSET $1;"
}
# Best of five runs of the sqlite3 shell, in milliseconds.
sqlite_ms() {
  local best="" start end ms
  for _ in 1 2 3 4 5; do
    start=$(date +%s%N)
    sqlite3 -readonly "$db" "$(page_query "$1")" >/dev/null
    end=$(date +%s%N)
    ms=$(awk -v ns="$((end - start))" 'BEGIN { printf "%.2f", ns / 1e6 }')
    if [[ -z "$best" ]] || awk -v a="$ms" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$ms; fi
  done
  echo "$best"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for round in 1 2 3; do
  first_sql=$(sqlite_ms 0)
  last_sql=$(sqlite_ms $((count - 100)))
  out=$(QT_QPA_PLATFORM=offscreen "$build/bench/gui_activity_window" "$work" 5)
  first_ms=$(sed -E 's/.*first_ms=([0-9.]+).*/\1/' <<<"$out")
  last_ms=$(sed -E 's/.*last_ms=([0-9.]+).*/\1/' <<<"$out")
  echo "round $round: window: $out | sqlite3: first ${first_sql} ms, last ${last_sql} ms |" \
       "window / sqlite3: first $(ratio "$first_ms" "$first_sql"), last $(ratio "$last_ms" "$last_sql")"
done
