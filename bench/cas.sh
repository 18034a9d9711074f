#!/usr/bin/env bash
# Builds the content-storage benchmarks (-DKAVEL_BUILD_BENCH=ON; RelWithDebInfo unless KAVEL_BENCH_BUILD_TYPE says otherwise) and runs them side by side
# with their peers in one run:
#   - FastCDC on random data, one core (target: at least 1 GB/s);
#   - BLAKE3 through our hasher against `b3sum --num-threads 1` on the same 1 GiB file (target: within 10%);
#   - storing 4 MiB chunks at zstd level 4: our compression step against plain ZSTD_compressCCtx on the
#     same buffers (target: within 10%), with hashing and the write and flush reported separately;
#   - loading chunks with and without the check against the chunk id (the check's share of a load).
# Usage: bench/cas.sh   (KAVEL_BENCH_BUILD_DIR overrides the build folder, TMPDIR the scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "cas_fastcdc cas_blake3 cas_chunk_store"

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-cas.XXXXXX")"
trap 'rm -rf "$work"' EXIT
file="$work/random-1GiB.bin"
head -c $((1 << 30)) /dev/urandom >"$file"

# bytes_per_second of the benchmark whose name starts with $2, from CSV file $1: the median row when
# the benchmark ran repeatedly, else its only row.
rate() {
  awk -F, -v want="$2" 'index($1, "\"" want) == 1 { if ($1 ~ /_median"$/) median = $6; else if (first == "") first = $6 }
                       END { print (median != "" ? median : first) }' "$1"
}
# Repetitions run interleaved, so peers compared in one run see the same machine load.
repeat=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true)
mbps() { awk -v a="$1" 'BEGIN { printf "%.0f MB/s", a / 1e6 }'; }

echo "== FastCDC (one core, random data, min 32 KiB / avg 4 MiB / max 8 MiB)"
"$build/bench/cas_fastcdc" "${repeat[@]}" --benchmark_format=csv >"$work/fastcdc.csv" 2>/dev/null
cdc=$(rate "$work/fastcdc.csv" BM_FastCdcRandom)
echo "FastCDC throughput: $(mbps "$cdc") (target >= 1000 MB/s)"

echo "== BLAKE3 on the same 1 GiB file"
KAVEL_BENCH_FILE="$file" "$build/bench/cas_blake3" --benchmark_format=csv >"$work/blake3.csv" 2>/dev/null
ours=$(rate "$work/blake3.csv" BM_OurHasherOverFile)
peer=$(rate "$work/blake3.csv" BM_B3sumOneThread/)
peerRead=$(rate "$work/blake3.csv" BM_B3sumOneThreadNoMmap)
memory=$(rate "$work/blake3.csv" BM_OurHasherInMemory)
echo "our hasher over the file: $(mbps "$ours"); b3sum --num-threads 1: $(mbps "$peer");" \
     "b3sum --num-threads 1 --no-mmap: $(mbps "$peerRead"); our hasher in memory: $(mbps "$memory")"
echo "BLAKE3 ours / b3sum: $(ratio "$ours" "$peer") (target >= 0.90)"
echo "BLAKE3 ours / b3sum --no-mmap: $(ratio "$ours" "$peerRead")"

echo "== Storing 4 MiB chunks at zstd level 4"
TMPDIR="$work" "$build/bench/cas_chunk_store" "${repeat[@]}" --benchmark_format=csv >"$work/store.csv" 2>/dev/null
plain=$(rate "$work/store.csv" BM_PlainZstdCompressCCtx)
step=$(rate "$work/store.csv" BM_StoreCompressionStep)
hash=$(rate "$work/store.csv" BM_StoreHashingStep)
write=$(rate "$work/store.csv" BM_StoreWriteAndFlushStep)
whole=$(rate "$work/store.csv" BM_StoreChunkWhole)
echo "compression step: $(mbps "$step"); plain ZSTD_compressCCtx: $(mbps "$plain")"
echo "compression ours / plain: $(ratio "$step" "$plain") (target >= 0.90)"
echo "hashing: $(mbps "$hash"); write + fsync + move: $(mbps "$write") (raw bytes); whole store call: $(mbps "$whole")"
# items_per_second (column 7): new 4 KiB chunks stored and made durable per second.
items() { awk -F, -v want="$2" 'index($1, "\"" want) == 1 { if ($1 ~ /_median"$/) median = $7; else if (first == "") first = $7 }
                                END { printf "%.0f", (median != "" ? median : first) }' "$1"; }
echo "small new chunks per second: one fsync each: $(items "$work/store.csv" BM_StoreSmallChunksFlushEach);" \
     "batched placement: $(items "$work/store.csv" BM_StoreSmallChunksBatched)"
load_cap=$(rate "$work/store.csv" BM_LoadChunkLengthCapOnly/4194304)
load_id=$(rate "$work/store.csv" BM_LoadChunkIdChecked/4194304)
small_cap=$(rate "$work/store.csv" BM_LoadChunkLengthCapOnly/16384)
small_id=$(rate "$work/store.csv" BM_LoadChunkIdChecked/16384)
echo "chunk loads, 4 MiB: length cap only $(mbps "$load_cap"), with the id check $(mbps "$load_id");" \
     "16 KiB: $(mbps "$small_cap"), $(mbps "$small_id")"
echo "chunk load time with the id check / without, 4 MiB: $(ratio "$load_cap" "$load_id"); 16 KiB: $(ratio "$small_cap" "$small_id")"
