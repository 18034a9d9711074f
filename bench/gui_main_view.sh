#!/usr/bin/env bash
# The main view over 10,000 committed snapshots (bench/history.sh's generator; N overrides the count):
# from ReloadAllAsync to the rows being shown, beside sqlite3 reading the same rows, with the longest
# event-loop stall meanwhile; then the jump box over 100,000 rows. Targets: reload <= 300 ms, stall
# <= 50 ms, a digit or date query <= 5 ms, a substring scan <= 100 ms.
# Usage: bench/gui_main_view.sh   (KAVEL_BENCH_BUILD_DIR overrides the build folder, TMPDIR the scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "kavel gui_main_view"
kavel="$build/cli/kavel"

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-gui-main.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_DATA_HOME="$work/xdg"
make_history_workspace "$kavel" "${N:-10000}"

query="select * from snapshots where space='main' and status=1 order by snapshot_id desc"
best_sql=""
for round in 1 2 3 4 5; do
  start=$(date +%s%N)
  sqlite3 .kavel/store/manifests/manifest.db "$query" >/dev/null
  end=$(date +%s%N)
  ms=$(awk -v ns="$((end - start))" 'BEGIN { printf "%.2f", ns / 1e6 }')
  if [[ -z "$best_sql" ]] || awk -v a="$ms" -v b="$best_sql" 'BEGIN { exit !(a < b) }'; then best_sql="$ms"; fi
done
out=$(QT_QPA_PLATFORM=offscreen "$build/bench/gui_main_view" "$work")
reload_ms=$(sed -nE 's/.*reload_ms=([0-9.]+).*/\1/p' <<<"$out")
echo "$out"
echo "sqlite3 same rows: ${best_sql} ms | reload / sqlite3: $(ratio "$reload_ms" "$best_sql")"
