#!/usr/bin/env bash
# The fuse window over a space of N snapshots (default 10,000, made as bench/history.sh makes them),
# side by side in one run with the sqlite3 shell listing the same rows.
# Targets: a reload (listing, rows, model reset) within 2 x the sqlite3 listing; the UI thread never
# stalls more than 50 ms; scrolling frames under 16 ms with the widget count of a one-row space;
# each of 100 selections in a row under 16 ms.
# Usage: bench/gui_fuse_window.sh [N] [rounds]   (KAVEL_BENCH_BUILD_DIR overrides the build)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
count="${1:-10000}"
rounds="${2:-3}"
build_bench_targets "$build" "kavel gui_fuse_window"
kavel="$build/cli/kavel"

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-fuse.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ws"
cd "$work/ws"
export XDG_DATA_HOME="$work/xdg"
timed_decimals=4
make_history_workspace "$kavel" "$count"
"$kavel" space create one >/dev/null
"$kavel" save --space one >/dev/null 2>&1
db=.kavel/store/manifests/manifest.db
echo "workspace: $(sqlite3 "$db" "select count(*) from snapshots where space='main' and status=1;") snapshots in main"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

for ((i = 1; i <= rounds; i++)); do
    sqlite_s=$(timed "$work/sqlite.out" sqlite3 "$db" "select seq, snapshot_id, created_utc_ticks, version, file_count,
        total_bytes from snapshots where space='main' and status=1 order by snapshot_id desc;")
    sqlite_ms=$(awk -v s="$sqlite_s" 'BEGIN { printf "%.2f", s * 1000 }')
    line=$("$build/bench/gui_fuse_window" "$work/ws" main one)
    reload_ms=$(sed -E 's/.*reload_ms=([0-9.]+).*/\1/' <<<"$line")
    echo "round $i: sqlite3 listing ${sqlite_ms} ms | fuse window: $line | reload / sqlite3: $(ratio "$reload_ms" "$sqlite_ms")"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
