#!/usr/bin/env bash
# Benchmarks of the repair layer, side by side with their peers in one run:
#   - the parity codec: encoding an rdp_10_2 group of ten 8 MiB data shards against a plain XOR of
#     the same ten shards into one buffer (target: encoding at most 4 x the XOR's time), and the
#     recovery of two absent data shards of that group (reported);
#   - repair prepare of a snapshot of the Linux 6.1 source tree against decompressing every chunk file
#     with zstd -dc piped to b3sum, in parallel over all cores (target: prepare at most 3 x that);
#   - prepare's peak resident memory on snapshots of incompressible 8 MiB chunks of two sizes (1 GiB
#     and 4 GiB unless KAVEL_BENCH_REPAIR_SMALL_MB / KAVEL_BENCH_REPAIR_LARGE_MB say otherwise;
#     target: within 10% of each other).
# Usage: bench/repair.sh [path/to/kavel]   (KAVEL_BENCH_BUILD_DIR overrides the build folder of the
# codec benchmark, TMPDIR the scratch folder; without a path the kavel of build/release is used)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "repair_codec"
require_kavel "${1:-}"

need_apt=()
[ -f "$linux_source_tar" ] || need_apt+=(linux-source-6.1)
command -v b3sum >/dev/null || need_apt+=(b3sum)
command -v zstd >/dev/null || need_apt+=(zstd)
[ -x /usr/bin/time ] || need_apt+=(time)
install_missing "${need_apt[@]}"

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

echo "== repair prepare of the Linux 6.1 source tree"
tree="$work/linux"
unpack_linux_tree "$tree"
(cd "$tree" && "$KAVEL" init >/dev/null && rm -f kavelignore.json && "$KAVEL" save >/dev/null 2>&1)
jobs=$(nproc)
drop_caches
t_peer=$(timed "$work/peer.log" bash -c "find '$tree/.kavel/store/cas' -name '*.zst' -print0 |
  xargs -0 -n 64 -P $jobs sh -c 'for f; do zstd -q -dc \"\$f\" | b3sum --no-names; done' _ >/dev/null")
drop_caches
t_prepare=$(cd "$tree" && timed "$work/prepare.log" "$KAVEL" repair prepare --parallel "$jobs" @0)
grep -q "newly stored parity shards" "$work/prepare.log" || { echo "repair prepare failed:"; cat "$work/prepare.log"; exit 1; }
echo "zstd -dc | b3sum of every chunk file (${jobs} jobs): ${t_peer}s; kavel repair prepare: ${t_prepare}s"
echo "prepare_vs_decompress_hash_ratio $(ratio "$t_prepare" "$t_peer") (target <= 3.000)"
rm -rf "$tree"

# Peak resident memory of prepare over a snapshot of n MiB of incompressible 8 MiB files.
prepare_peak_kb() {
  local ws="$work/mem-$1"
  mkdir -p "$ws"
  (cd "$ws" && "$KAVEL" init >/dev/null && rm -f kavelignore.json)
  for ((i = 0; i < $1 / 8; i++)); do head -c $((8 << 20)) /dev/urandom >"$ws/f$i.bin"; done
  (cd "$ws" && "$KAVEL" save >/dev/null 2>&1)
  find "$ws" -maxdepth 1 -name 'f*.bin' -delete
  (cd "$ws" && /usr/bin/time -v "$KAVEL" repair prepare @0 >"$work/mem-$1.log" 2>&1)
  grep "Maximum resident set size" "$work/mem-$1.log" | awk '{print $NF}'
  rm -rf "$ws"
}
small=${KAVEL_BENCH_REPAIR_SMALL_MB:-1024}
large=${KAVEL_BENCH_REPAIR_LARGE_MB:-4096}
echo "== repair prepare peak memory: ${small} MiB and ${large} MiB of incompressible 8 MiB chunks"
kb_small=$(prepare_peak_kb "$small")
kb_large=$(prepare_peak_kb "$large")
echo "peak RSS: ${small} MiB snapshot $((kb_small / 1024)) MiB; ${large} MiB snapshot $((kb_large / 1024)) MiB"
echo "prepare_peak_rss_large_vs_small $(ratio "$kb_large" "$kb_small") (target <= 1.100)"
