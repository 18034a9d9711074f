#!/usr/bin/env bash
# Times `kavel history` over one space of 10,000 completed snapshots (N overrides the count).
# The manifest comes from one real save (for its schema) plus rows generated with sqlite3, and each
# row gets its snapshot folder. A listing reads the space's rows with one query and tests one
# folder per row; show and resolve list the ordered ids once.
# Usage: bench/history.sh [path to kavel]   (default: build/h-spaces/cli/kavel; TMPDIR sets the scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kavel="${1:-${KAVEL_BIN:-$root/build/h-spaces/cli/kavel}}"
count="${N:-10000}"
command -v sqlite3 >/dev/null || { echo "sqlite3 is required" >&2; exit 1; }
[[ -x "$kavel" ]] || { echo "kavel not found at $kavel (build the kavel target first)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-history.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_DATA_HOME="$work/xdg"
make_history_workspace "$kavel" "$count"
echo "snapshots in main: $(sqlite3 .kavel/store/manifests/manifest.db "SELECT COUNT(*) FROM snapshots WHERE space = 'main';")"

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
