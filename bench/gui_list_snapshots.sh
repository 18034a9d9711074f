#!/usr/bin/env bash
# The desktop program's snapshot list over the 10,000 snapshots of bench/history.sh (N overrides the
# count), beside `kavel history` on the same workspace. Target: the list under 100 ms, from one
# statement.
# Usage: bench/gui_list_snapshots.sh   (KAVEL_BENCH_BUILD_DIR overrides the build folder, TMPDIR the scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "kavel gui_list_snapshots"
kavel="$build/cli/kavel"

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-gui-list.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_DATA_HOME="$work/xdg"
make_history_workspace "$kavel" "${N:-10000}"

for round in 1 2 3; do
  start=$(date +%s%N)
  "$kavel" history >/dev/null
  end=$(date +%s%N)
  history_ms=$(awk -v ns="$((end - start))" 'BEGIN { printf "%.2f", ns / 1e6 }')
  out=$("$build/bench/gui_list_snapshots" "$work")
  list_ms=$(sed -E 's/.*list_ms=([0-9.]+).*/\1/' <<<"$out")
  echo "round $round: desktop list: $out | kavel history: ${history_ms} ms | list / history: $(ratio "$list_ms" "$history_ms")"
done
