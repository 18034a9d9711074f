#!/usr/bin/env bash
# Benchmarks of the repair layer, side by side with their peers in one run:
#   - the parity codec: encoding an rdp_10_2 group of ten 8 MiB data shards against a plain XOR of
#     the same ten shards into one buffer (target: encoding at most 4 x the XOR's time), and the
#     recovery of two absent data shards of that group (reported).
# Usage: bench/repair.sh   (KAVEL_BENCH_BUILD_DIR overrides the build folder, TMPDIR the scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "repair_codec"

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-repair.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# real_time (ms) of the benchmark whose name starts with $2, from CSV file $1: the median row when
# the benchmark ran repeatedly, else its only row.
millis() {
  awk -F, -v want="$2" 'index($1, "\"" want) == 1 { if ($1 ~ /_median"$/) median = $3; else if (first == "") first = $3 }
                       END { print (median != "" ? median : first) }' "$1"
}
# Repetitions run interleaved, so peers compared in one run see the same machine load.
repeat=(--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true)

echo "== Parity codec: rdp_10_2, ten 8 MiB data shards"
"$build/bench/repair_codec" "${repeat[@]}" --benchmark_format=csv >"$work/codec.csv" 2>/dev/null
xor=$(millis "$work/codec.csv" BM_PlainXorTenShards)
encode=$(millis "$work/codec.csv" BM_EncodeRdp10_2)
recover=$(millis "$work/codec.csv" BM_RecoverTwoDataShardsRdp10_2)
echo "plain XOR of the ten shards: ${xor} ms; encode P and Q: ${encode} ms; recover two data shards: ${recover} ms"
echo "encode / plain XOR: $(ratio "$encode" "$xor") (target <= 4.000)"
echo "recover two data shards / plain XOR: $(ratio "$recover" "$xor")"
