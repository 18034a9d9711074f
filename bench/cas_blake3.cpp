// BLAKE3 through our hasher against b3sum (one thread) on the same file, in one run.
// The file comes from KAVEL_BENCH_FILE (bench/cas.sh creates a 1 GiB file); without it a temporary
// 1 GiB file is written first.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/FileReadStream.h"

namespace {

// The path is chosen, and the file written if needed, inside the initializer of a function-local
// static, so this happens once, on the first call. Callers ask for the path before their timed
// loop, which keeps the writing out of the measurements and gives every file benchmark the same
// bytes.
const std::string& BenchFile() {
    static const std::string path = [] {
        if (const char* given = std::getenv("KAVEL_BENCH_FILE")) return std::string(given);
        std::string file = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/kavel-bench-blake3.bin";
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 random(7);
        // 1 << 17 words of 8 bytes make a 1 MiB block, so the 1024 rounds below write 1 GiB. The
        // fixed seed gives the same content in every run.
        std::vector<std::uint64_t> block(1 << 17);
        for (int i = 0; i < 1024; ++i) {
            for (auto& v : block) v = random();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        // The stream is closed as the lambda returns, so buffered bytes reach the file before a
        // benchmark opens it.
        return file;
    }();
    return path;
}

// Opening at the end makes the read position equal the size; if the open fails, tellg gives -1.
std::int64_t FileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<std::int64_t>(in.tellg());
}

void BM_OurHasherOverFile(benchmark::State& state) {
    const std::string& path = BenchFile();
    kavel::Blake3HashCalculator calculator;
    for (auto _ : state) {
        // Each pass opens its own stream to start again at the first byte, so the open is part of
        // the measured time.
        auto stream = kavel::FileReadStream::Open(path);
        benchmark::DoNotOptimize(calculator.ComputeHash(stream));
    }
    state.SetBytesProcessed(state.iterations() * FileSize(path));
}
BENCHMARK(BM_OurHasherOverFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// b3sum reads the file through mmap by default; --no-mmap makes it read() like our hasher does.
void RunB3sum(benchmark::State& state, const std::string& options) {
    const std::string& path = BenchFile();
    const std::string command = "b3sum --num-threads 1 " + options + " '" + path + "' > /dev/null";
    for (auto _ : state) {
        // The hashing runs in a child process, whose CPU time is not counted as this thread's. The
        // wall time around the call is reported instead, including the start of the shell and of
        // b3sum.
        auto start = std::chrono::steady_clock::now();
        // A missing b3sum also lands here, since the shell then exits with a nonzero status.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("b3sum failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(state.iterations() * FileSize(path));
}

void BM_B3sumOneThread(benchmark::State& state) { RunB3sum(state, ""); }
BENCHMARK(BM_B3sumOneThread)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_B3sumOneThreadNoMmap(benchmark::State& state) { RunB3sum(state, "--no-mmap"); }
BENCHMARK(BM_B3sumOneThreadNoMmap)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

// The hasher alone on a buffer in memory (no reads).
void BM_OurHasherInMemory(benchmark::State& state) {
    std::vector<std::uint8_t> data(64u << 20, 0x5A);
    // One hasher serves all passes: FinalizeAndReset ends each one, so every hash covers exactly
    // one 64 MiB buffer.
    auto hasher = kavel::Blake3HashCalculator().CreateIncrementalHasher();
    for (auto _ : state) {
        hasher->Append(std::span<const std::uint8_t>(data.data(), data.size()));
        benchmark::DoNotOptimize(hasher->FinalizeAndReset());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_OurHasherInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
