// FastCDC chunking throughput on random data, one core, with the sizes a save uses.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/Features/Cas/FastCdcChunker.h"
#include "core/Features/Cas/MemoryReadStream.h"

namespace {

// Built once, on the first call before the timed loop. The fixed seed keeps the bytes the same, so
// chunk counts can be compared between runs.
const std::vector<std::uint8_t>& RandomData() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> bytes(256u << 20);
        std::mt19937_64 random(12345);
        // The size, 256 MiB, is a multiple of 8, so the inner loop never writes past the end.
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            std::uint64_t v = random();
            for (int k = 0; k < 8; ++k) bytes[i + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
        }
        return bytes;
    }();
    return data;
}

void BM_FastCdcRandom(benchmark::State& state) {
    const auto& data = RandomData();
    kavel::FastCdcChunker chunker(kavel::FastCdcChunker::kSaveMinSize, kavel::FastCdcChunker::kSaveAvgSize,
                                  kavel::FastCdcChunker::kSaveMaxSize);
    std::size_t chunks = 0;
    for (auto _ : state) {
        // Every pass needs a new stream, because the previous one has been read to its end.
        kavel::MemoryReadStream stream(std::span<const std::uint8_t>(data.data(), data.size()));
        auto sequence = chunker.Chunk(stream);
        while (auto chunk = sequence->Next()) {
            benchmark::DoNotOptimize(chunk->Data.data());
            ++chunks;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
    // chunks adds up over all passes, so it is divided by their number: 3 passes of 500 chunks
    // count 1500 and report 500.
    state.counters["chunks_per_pass"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FastCdcRandom)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
