#!/usr/bin/env bash
# Benchmarks of the repair layer, side by side with their peers in one run:
#   - the parity codec: encoding an rdp_10_2 group of ten 8 MiB data shards against a plain XOR of
#     the same ten shards into one buffer (target: encoding at most 4 x the XOR's time), and the
#     recovery of two absent data shards of that group (reported);
#   - repair prepare of a snapshot of the Linux 6.1 source tree against decompressing every chunk file
#     with zstd -dc piped to b3sum, in parallel over all cores (target: prepare at most 3 x that);
#   - prepare's peak resident memory on snapshots of incompressible 8 MiB chunks of two sizes (1 GiB
#     and 4 GiB unless KAVEL_BENCH_REPAIR_SMALL_MB / KAVEL_BENCH_REPAIR_LARGE_MB say otherwise;
#     target: within 10% of each other);
#   - `repair run --dry-run @0` on the intact Linux 6.1 source snapshot against one sequential pass
#     of every chunk file through `zstd -dc` into `b3sum --num-threads 1` (target: at most 1.5 x);
#   - `repair run @0` repairing 100 and then 1,000 damaged chunks (one per group): the time per
#     repaired chunk, and the peak resident memory of both runs (target: within 10%).
# Usage: bench/repair.sh [path/to/kavel]   (KAVEL_BENCH_BUILD_DIR overrides the build folder of the
# codec benchmark, TMPDIR the scratch folder, KAVEL_BENCH_TREE a folder the repair runs use instead of
# the Linux tree; without a path the kavel of build/release is used)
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
# One pipeline per chunk file, the files spread over all cores by xargs. Each tool runs single-threaded
# (the parallelism is xargs'): otherwise zstd starts two I/O threads and b3sum a pool of one thread per
# core for every file of a few hundred bytes, which costs more than the work itself.
t_peer=$(timed "$work/peer.log" bash -c "find '$tree/.kavel/store/cas' -name '*.zst' -print0 |
  xargs -0 -n 64 -P $jobs sh -c 'for f; do zstd -q --no-asyncio -dc \"\$f\" | b3sum --num-threads 1 --no-names; done' _ >/dev/null")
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

# ---- Repair runs over a saved tree ----
export XDG_DATA_HOME="$work/xdg"
tree="$work/tree"
if [[ -n "${KAVEL_BENCH_TREE:-}" ]]; then
  mkdir -p "$tree" && cp -a "$KAVEL_BENCH_TREE"/. "$tree"/
  echo "dataset: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"
else
  unpack_linux_tree "$tree"
fi
cd "$tree"
"$KAVEL" init >/dev/null && rm -f kavelignore.json
"$KAVEL" save >/dev/null 2>&1
"$KAVEL" repair prepare @0 >/dev/null 2>&1
echo "chunk files: $(find .kavel/store/cas -name '*.zst' | wc -l)"

peer_pass() { find .kavel/store/cas -name '*.zst' -print0 | sort -z | xargs -0 zstd -qdc | b3sum --num-threads 1; }
echo "== repair run --dry-run @0 (intact) against zstd -dc | b3sum --num-threads 1"
peer_pass >/dev/null  # warms the page cache for both
best_peer=""; best_dry=""
for round in 1 2 3; do
  t_peer=$(timed "$work/peer.log" bash -c "$(declare -f peer_pass); peer_pass")
  t_dry=$(timed "$work/dry.log" "$KAVEL" repair run --dry-run @0)
  echo "round $round: peer ${t_peer} s, kavel ${t_dry} s"
  [[ -z "$best_peer" || $(ratio "$t_peer" "$best_peer") < 1 ]] && best_peer=$t_peer
  [[ -z "$best_dry" || $(ratio "$t_dry" "$best_dry") < 1 ]] && best_dry=$t_dry
done
echo "dry run / peer pass (best of 3): $(ratio "$best_dry" "$best_peer") (target <= 1.500)"

# damage <count>: overwrites the chunk file of the first member of <count> groups with garbage.
damage() {
  sqlite3 .kavel/store/repair/repair.db "SELECT hex(chunk_hash) FROM RepairGroupMember
    WHERE member_index = 0 AND is_virtual_zero = 0 ORDER BY group_id LIMIT $1;" |
    while read -r id; do printf 'garbage' >".kavel/store/cas/${id:0:2}/${id:2:2}/$id.zst"; done
}
echo "== repair run @0 repairing damaged chunks"
declare -A rss
for count in 100 1000; do
  damage "$count"
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$KAVEL" repair run @0 >"$work/run.log" 2>"$work/run.err"
  read -r seconds kib <"$work/time.txt"
  repaired=$(sed -n 's/^Repaired: //p' "$work/run.log")
  rss[$count]=$kib
  echo "$count damaged: repaired ${repaired}, ${seconds} s, $(awk -v s="$seconds" -v n="$repaired" \
    'BEGIN { printf "%.2f", n > 0 ? s * 1000 / n : 0 }') ms per repaired chunk, peak RSS $((kib / 1024)) MiB"
done
echo "peak RSS 1,000 / 100 damaged: $(ratio "${rss[1000]}" "${rss[100]}") (target <= 1.100)"
