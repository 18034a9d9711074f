#!/usr/bin/env bash
# The space manager's listing of N spaces (default 1,000) beside `kavel space list` on the same
# workspace, side by side in each round. Targets: the listing on a worker within 100 ms, with the
# longest event-loop stall at most 50 ms.
# Usage: bench/gui_list_spaces.sh   (N overrides the count; KAVEL_BENCH_BUILD_DIR the build folder,
# TMPDIR the scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "kavel gui_list_spaces"
kavel="$build/cli/kavel"
count="${N:-1000}"

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-gui-spaces.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_DATA_HOME="$work/xdg"
"$kavel" init >/dev/null
# The space folders as `kavel space create` leaves them (made directly: 1,000 runs add nothing here).
(cd .kavel/snapshots && seq -f 'space-%05g' 1 "$count" | xargs mkdir)
"$kavel" space use space-00500 >/dev/null

for round in 1 2 3; do
  start=$(date +%s%N)
  listed=$("$kavel" space list | wc -l)
  end=$(date +%s%N)
  cli_ms=$(awk -v ns="$((end - start))" 'BEGIN { printf "%.2f", ns / 1e6 }')
  out=$("$build/bench/gui_list_spaces" "$work" 5)
  list_ms=$(sed -E 's/.*list_ms=([0-9.]+).*/\1/' <<<"$out")
  echo "round $round: desktop listing: $out | kavel space list: $listed lines, ${cli_ms} ms | listing / kavel: $(ratio "$list_ms" "$cli_ms")"
done
