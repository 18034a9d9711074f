#!/usr/bin/env bash
# Builds the snapshot selection benchmark (-DKAVEL_BUILD_BENCH=ON; RelWithDebInfo unless
# KAVEL_BENCH_BUILD_TYPE says otherwise) and runs it: every read of the manifest reader that picks
# snapshots by space or id ("@N", a full id, a prefix, and the lists behind history, note and the
# numbering of "@N") over manifests of 1,000, 10,000 and 100,000 snapshot rows, warm cache. The
# reads take the rows from the snapshot table itself; beside them, in the same run, the same
# statements answered through the table's indexes and "PRAGMA integrity_check(snapshots)", the check
# that would stand before an indexed read instead.
# Usage: bench/selection.sh   (KAVEL_BENCH_BUILD_DIR overrides the build folder, TMPDIR the scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "manifest_selection"

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-selection.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# Repetitions run interleaved, so the forms compared see the same machine load.
TMPDIR="$work" "$build/bench/manifest_selection" --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=csv >"$work/selection.csv" 2>/dev/null

# The median time in ms of every benchmark, one row per read and a column per size.
awk -F, '$1 ~ /_median"$/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    split(name, part, "/"); read = part[1]; sub(/^BM_/, "", read); rows = part[2]
    ms[read, rows] = $3
  }
  END {
    count = split("ResolveLatest ResolveLatestHalfway ResolveFullId ResolvePrefix ListLatestSnapshots ListIdsByIdDesc " \
                  "ListSnapshotsLite ListSnapshotsLiteAllSpaces IndexedResolveLatest IndexedResolveFullId " \
                  "IndexedListLatestSnapshots IndexedListSnapshotsLite CheckSnapshotTable", order, " ")
    printf "%-30s %12s %12s %12s\n", "median ms (warm cache)", "1,000 rows", "10,000 rows", "100,000 rows"
    for (i = 1; i <= count; i++) {
      r = order[i]
      if (i == 9) print "-- the same statements through the indexes, and the check of the table against them"
      printf "%-30s %12.3f %12.3f %12.3f\n", r, ms[r, 1000], ms[r, 10000], ms[r, 100000]
    }
  }' "$work/selection.csv"
