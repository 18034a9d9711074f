// The calls that reuse state across calls (codec contexts, read buffers, matcher states), on small
// inputs where that state's cost shows most, on one thread and on four at once:
//   - matching a path against an ignore pattern of the general shape;
//   - hashing a 4 KiB stream (as diff hashes a small file);
//   - compressing a 16 KiB chunk piece by piece (as a save stores it);
//   - loading a stored 16 KiB chunk (as extract and restore read it).
// Usage: bench/reused_state.sh

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/GlobMatcher.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/IReadStream.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Cas/ZstdCodec.h"

namespace {

constexpr std::size_t kSmallChunk = 16u << 10;
constexpr int kLevel = 4;

std::vector<std::uint8_t> Bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    // Every seventh byte is a generator draw cut to its low 8 bits; the others follow 'a' + i %
    // 13, so index 1 gives 'b' and index 13 gives 'a'. A given size and seed yield the same bytes
    // in each run, which keeps results comparable.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 7 == 0 ? random() : 'a' + i % 13);
    return bytes;
}

// Reads a borrowed vector once from front to back. The vector must outlive the stream, since only
// a reference is kept.
class MemoryStream final : public kavel::IReadStream {
public:
    explicit MemoryStream(const std::vector<std::uint8_t>& bytes) : m_bytes(bytes) {}
    std::size_t Read(std::span<std::uint8_t> buffer, const kavel::CancellationToken& = {}) override {
        // Bounds the copy by what is left. For 4096 bytes and a 3000-byte buffer, successive reads
        // give 3000, 1096 and then 0, which marks the end.
        const std::size_t count = std::min(buffer.size(), m_bytes.size() - m_at);
        std::memcpy(buffer.data(), m_bytes.data() + m_at, count);
        m_at += count;
        return count;
    }

private:
    const std::vector<std::uint8_t>& m_bytes;
    std::size_t m_at = 0;
};

void BM_GlobMatchGeneralPattern(benchmark::State& state) {
    // Function-local statics are built once, by the first thread to get here, so all threads then
    // call IsMatch on the same matcher.
    static const kavel::GlobMatcher matcher("src/**/test_?*.cpp");
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> all;
        for (int i = 0; i < 64; ++i) {
            // Mixes paths that fit the last part of the pattern with paths that fail on the name,
            // the extension or both: 1 gives test_1.cpp, 3 gives test_3.h, 4 gives main_4.cpp and
            // 0 gives main_0.h.
            all.push_back("src/module" + std::to_string(i) + "/sub/" + (i % 2 ? "test_" : "main_") + std::to_string(i) +
                          (i % 3 ? ".cpp" : ".h"));
        }
        return all;
    }();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(matcher.IsMatch(paths[i++ % paths.size()]));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// Real time makes the waits between threads count in the four-thread figure.
BENCHMARK(BM_GlobMatchGeneralPattern)->Threads(1)->Threads(4)->UseRealTime();

void BM_HashSmallStream(benchmark::State& state) {
    static const std::vector<std::uint8_t> bytes = Bytes(4096, 1);
    // Made before the loop, so its construction is not timed; each thread has its own.
    const kavel::Blake3HashCalculator calculator;
    for (auto _ : state) {
        // The read position never goes back, so each hash needs a new stream. Making one copies no
        // data.
        MemoryStream stream(bytes);
        benchmark::DoNotOptimize(calculator.ComputeHash(stream));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HashSmallStream)->Threads(1)->Threads(4)->UseRealTime();

void BM_CompressSmallChunk(benchmark::State& state) {
    static const std::vector<std::uint8_t> bytes = Bytes(kSmallChunk, 2);
    std::size_t written = 0;
    for (auto _ : state) {
        // The total runs on over all iterations and is handed to DoNotOptimize after the loop, so
        // the summing cannot be dropped as unused.
        kavel::ZstdCodec::CompressFrameTo(bytes, kLevel, [&](std::span<const std::uint8_t> piece) { written += piece.size(); });
    }
    benchmark::DoNotOptimize(written);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CompressSmallChunk)->Threads(1)->Threads(4)->UseRealTime();

std::string MadeFolder() {
    // The process id keeps the folders of two runs going at the same time apart.
    std::string folder = kavel::posix::TempDirectory() + "/kavel-bench-reused-" + std::to_string(kavel::posix::ProcessId());
    kavel::posix::MakeDirectories(folder);
    return folder;
}

// Members are initialized in the order they are declared, so folder must stay above store, which
// is built from it. The constructor body can then fill the store.
struct StoredChunks {
    std::string folder = MadeFolder();
    kavel::ZstdCasChunkStore store{folder, kLevel};
    std::vector<std::string> ids;
    StoredChunks() {
        for (unsigned seed = 0; seed < 64; ++seed) ids.push_back(store.StoreChunk(Bytes(kSmallChunk, seed)).Ref.ChunkId);
        store.SyncCreatedEntries();
    }
    ~StoredChunks() { std::system(("rm -rf '" + folder + "'").c_str()); }
};

void BM_LoadSmallChunk(benchmark::State& state) {
    // The first thread to arrive fills the store while the others wait, all before their timed
    // loops. The one-thread and four-thread runs share it, and it is destroyed at exit.
    static StoredChunks chunks;
    // Four threads start at ids 0, 1, 2 and 3, so they do not all begin by loading the same chunk.
    std::size_t i = static_cast<std::size_t>(state.thread_index());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            chunks.store.LoadChunk(chunks.ids[i++ % chunks.ids.size()], kSmallChunk, kavel::ChunkCheck::LengthCap).size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LoadSmallChunk)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
