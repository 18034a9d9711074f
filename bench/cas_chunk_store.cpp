// Storing 4 MiB chunks at zstd level 4, step by step: our compression step against plain
// ZSTD_compressCCtx on the same buffers, hashing, the durable write (write, fsync, move) and the
// whole store call.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Cas/ObjectFileWriter.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Cas/ZstdCodec.h"

namespace {

constexpr std::size_t kChunkSize = 4u << 20;
constexpr int kLevel = 4;
constexpr int kBuffers = 8;

// Half text-like, compressible bytes and half random bytes, different in every buffer.
const std::vector<std::vector<std::uint8_t>>& Buffers() {
    static const std::vector<std::vector<std::uint8_t>> buffers = [] {
        std::vector<std::vector<std::uint8_t>> all;
        std::mt19937 random(99);
        const char* words[] = {"chunk ", "store ", "the ", "kavel ", "snapshot ", "tree ", "hash\n", "of ", "file "};
        for (int b = 0; b < kBuffers; ++b) {
            std::vector<std::uint8_t> bytes;
            bytes.reserve(kChunkSize);
            while (bytes.size() < kChunkSize / 2) {
                const char* word = words[random() % 9];
                bytes.insert(bytes.end(), word, word + std::char_traits<char>::length(word));
            }
            bytes.resize(kChunkSize / 2);
            while (bytes.size() < kChunkSize) bytes.push_back(static_cast<std::uint8_t>(random()));
            all.push_back(std::move(bytes));
        }
        return all;
    }();
    return buffers;
}

std::string BenchFolder(const char* name) {
    std::string folder = kavel::posix::TempDirectory() + "/kavel-bench-store-" + name + "-" +
                         std::to_string(kavel::posix::ProcessId());
    kavel::posix::MakeDirectories(folder);
    return folder;
}

void RemoveTree(const std::string& path) {
    std::system(("rm -rf '" + path + "'").c_str());
}

void BM_PlainZstdCompressCCtx(benchmark::State& state) {
    const auto& buffers = Buffers();
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    std::vector<std::uint8_t> out(ZSTD_compressBound(kChunkSize));
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& src = buffers[i++ % buffers.size()];
        benchmark::DoNotOptimize(ZSTD_compressCCtx(cctx, out.data(), out.size(), src.data(), src.size(), kLevel));
    }
    ZSTD_freeCCtx(cctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkSize));
}
BENCHMARK(BM_PlainZstdCompressCCtx)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_StoreCompressionStep(benchmark::State& state) {
    const auto& buffers = Buffers();
    std::vector<std::uint8_t> frame;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& src = buffers[i++ % buffers.size()];
        kavel::ZstdCodec::CompressFrame(src, kLevel, frame);
        benchmark::DoNotOptimize(frame.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkSize));
}
BENCHMARK(BM_StoreCompressionStep)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_StoreHashingStep(benchmark::State& state) {
    const auto& buffers = Buffers();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kavel::ZstdCasChunkStore::ComputeChunkId(buffers[i++ % buffers.size()]));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkSize));
}
BENCHMARK(BM_StoreHashingStep)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Writing an already compressed frame: temporary file, write, fsync, close, move without replacing.
void BM_StoreWriteAndFlushStep(benchmark::State& state) {
    const std::string folder = BenchFolder("write");
    std::vector<std::uint8_t> bytes;
    kavel::ZstdCodec::CompressFrame(Buffers()[0], kLevel, bytes);
    kavel::ObjectFileWriter writer(folder);
    std::size_t n = 0;
    for (auto _ : state) {
        std::string path = folder + "/" + std::to_string(n++) + ".zst";
        writer.Write(path, ".tmp_", [&](int fd, const std::string& temp) { kavel::posix::WriteAll(fd, bytes.data(), bytes.size(), temp); },
                     kavel::ObjectFileWriter::Placement::NoReplace);
    }
    writer.SyncCreatedEntries();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkSize));
    RemoveTree(folder);
}
BENCHMARK(BM_StoreWriteAndFlushStep)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The whole store call on new chunks (every iteration stores a chunk not stored before).
void BM_StoreChunkWhole(benchmark::State& state) {
    const std::string folder = BenchFolder("whole");
    kavel::ZstdCasChunkStore store(folder, kLevel);
    std::vector<std::uint8_t> bytes = Buffers()[0];
    std::uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        std::memcpy(bytes.data(), &n, sizeof n);  // a new chunk id every time
        benchmark::DoNotOptimize(store.StoreChunk(bytes).Created);
    }
    store.SyncCreatedEntries();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkSize));
    RemoveTree(folder);
}
BENCHMARK(BM_StoreChunkWhole)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Many small new chunks (4 KiB, as from a source tree), 256 per batch, ending with the flush that a
// save runs before it completes its snapshot: one fsync per chunk against batched placement.
void StoreSmallChunks(benchmark::State& state, kavel::ZstdCasChunkStore::Placement placement, const char* name) {
    const std::string folder = BenchFolder(name);
    kavel::ZstdCasChunkStore store(folder, kLevel, placement);
    std::vector<std::uint8_t> bytes(Buffers()[1].begin(), Buffers()[1].begin() + 4096);
    std::uint64_t n = 0;
    for (auto _ : state) {
        for (int i = 0; i < 256; ++i) {
            ++n;
            std::memcpy(bytes.data(), &n, sizeof n);
            benchmark::DoNotOptimize(store.StoreChunk(bytes).Created);
        }
        store.SyncCreatedEntries();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
    RemoveTree(folder);
}

void BM_StoreSmallChunksFlushEach(benchmark::State& state) {
    StoreSmallChunks(state, kavel::ZstdCasChunkStore::Placement::FlushEachChunk, "small-each");
}
BENCHMARK(BM_StoreSmallChunksFlushEach)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StoreSmallChunksBatched(benchmark::State& state) {
    StoreSmallChunks(state, kavel::ZstdCasChunkStore::Placement::Batched, "small-batched");
}
BENCHMARK(BM_StoreSmallChunksBatched)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Loading a stored chunk as extract and restore do (read, decompress with its length as the cap),
// without and with the check of its bytes against the chunk id, for 4 MiB and 16 KiB chunks.
void LoadChunks(benchmark::State& state, kavel::ChunkCheck check, const char* name) {
    const std::string folder = BenchFolder(name);
    kavel::ZstdCasChunkStore store(folder, kLevel);
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> ids;
    for (const auto& buffer : Buffers()) {
        for (std::size_t offset = 0; offset + size <= buffer.size() && ids.size() < 64; offset += size) {
            ids.push_back(store.StoreChunk(std::span<const std::uint8_t>(buffer.data() + offset, size)).Ref.ChunkId);
        }
    }
    store.SyncCreatedEntries();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.LoadChunk(ids[i++ % ids.size()], size, check).size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    RemoveTree(folder);
}

void BM_LoadChunkLengthCapOnly(benchmark::State& state) { LoadChunks(state, kavel::ChunkCheck::LengthCap, "load-cap"); }
BENCHMARK(BM_LoadChunkLengthCapOnly)->Arg(4 << 20)->Arg(16 << 10)->MinTime(1.0);

void BM_LoadChunkIdChecked(benchmark::State& state) { LoadChunks(state, kavel::ChunkCheck::Id, "load-id"); }
BENCHMARK(BM_LoadChunkIdChecked)->Arg(4 << 20)->Arg(16 << 10)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
