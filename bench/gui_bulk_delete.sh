#!/usr/bin/env bash
# Deleting 100 snapshots (COUNT overrides) from the delete-snapshots window, beside a shell loop
# running the same `kavel delete <id> --space main` commands, each on its own copy of one workspace
# of 1,000 snapshots (bench/history.sh's generator; N overrides). Target: the window within 1.2 x
# the loop.
# Usage: bench/gui_bulk_delete.sh   (KAVEL_BENCH_BUILD_DIR overrides the build folder, TMPDIR the scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "kavel gui_bulk_delete"
kavel="$build/cli/kavel"
count="${COUNT:-100}"

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-gui-bulk-delete.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/xdg"
mkdir "$work/template"
(cd "$work/template" && make_history_workspace "$kavel" "${N:-1000}")

echo "load: $(uptime | sed 's/.*load average/load average/')"
for round in 1 2 3; do
  rm -rf "$work/loop" "$work/window"
  cp -a "$work/template" "$work/loop"
  cp -a "$work/template" "$work/window"
  mapfile -t ids < <(sqlite3 "$work/loop/.kavel/store/manifests/manifest.db" \
    "SELECT snapshot_id FROM snapshots WHERE space = 'main' AND status = 1 ORDER BY snapshot_id DESC LIMIT $count;")
  start=$(date +%s%N)
  (cd "$work/loop" && for id in "${ids[@]}"; do "$kavel" delete "$id" --space main >/dev/null 2>&1 </dev/null; done)
  end=$(date +%s%N)
  loop_s=$(awk -v ns="$((end - start))" 'BEGIN { printf "%.3f", ns / 1e9 }')
  left=$(sqlite3 "$work/loop/.kavel/store/manifests/manifest.db" \
    "SELECT count(*) FROM snapshots WHERE space = 'main' AND status = 1;")
  out=$(QT_QPA_PLATFORM=offscreen "$build/bench/gui_bulk_delete" "$work/window" "$count")
  window_s=$(sed -E 's/.*window_s=([0-9.]+).*/\1/' <<<"$out")
  echo "round $round: window: $out | shell loop: ${loop_s} s (${left} left) | window / loop: $(ratio "$window_s" "$loop_s")"
done
