#!/usr/bin/env bash
# The delete-snapshots window over the 10,000 snapshots of bench/history.sh's generator (N overrides
# the count), beside `sqlite3` listing the same rows from the same manifest. Targets: the window's
# load within 2 x sqlite3, a filter keystroke with 5,000 selected within 50 ms, and no stall of the
# UI thread's event loop over 50 ms.
# Usage: bench/gui_delete_window.sh   (KAVEL_BENCH_BUILD_DIR overrides the build folder, TMPDIR the scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "kavel gui_delete_window"

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-gui-delete-window.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_DATA_HOME="$work/xdg"
make_history_workspace "$build/cli/kavel" "${N:-10000}"
db=.kavel/store/manifests/manifest.db
query="SELECT seq, space, snapshot_id, version, created_utc_ticks, file_count, total_bytes FROM snapshots
       WHERE space = 'main' AND status = 1 ORDER BY snapshot_id DESC;"

echo "load: $(uptime | sed 's/.*load average/load average/')"
for round in 1 2 3; do
  best=""
  for i in 1 2 3 4 5; do
    start=$(date +%s%N)
    sqlite3 "$db" "$query" >/dev/null
    end=$(date +%s%N)
    ms=$(awk -v ns="$((end - start))" 'BEGIN { printf "%.2f", ns / 1e6 }')
    best=$(awk -v a="$ms" -v b="${best:-$ms}" 'BEGIN { print (a < b ? a : b) }')
  done
  out=$(QT_QPA_PLATFORM=offscreen "$build/bench/gui_delete_window" "$work")
  load_ms=$(sed -E 's/.*load_ms=([0-9.]+).*/\1/' <<<"$out")
  echo "round $round: window: $out | sqlite3: ${best} ms | load / sqlite3: $(ratio "$load_ms" "$best")"
done
