// Text diff engine benchmarks on two generated 1,000,000-line files with 1% of the lines changed:
// indexing, the line diff (default anchor bound, and an anchor bound above the file's distinct
// lines) and the whole index + diff + unlimited unified rendering pipeline that diff-text runs.
// Files go to $TMPDIR (else /tmp) and are removed at exit.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Diff/LineDiffEngine.h"
#include "core/Features/Diff/LineIndexBuilder.h"
#include "core/Features/Diff/UnifiedDiffRenderer.h"

namespace {

using namespace kavel;

constexpr int kLines = 1000000;

// Writes both files when constructed and removes them when destroyed. The output streams are
// locals of the constructor, so they are closed, and their data written out, before a benchmark
// opens the files.
struct Files {
    std::string dir;
    std::string left;
    std::string right;

    Files() {
        dir = posix::TempDirectory() + "/kavel-bench-textdiff-" + std::to_string(posix::ProcessId());
        posix::MakeDirectories(dir);
        left = dir + "/left.txt";
        right = dir + "/right.txt";
        // The fixed seed gives the same two files in each run.
        std::mt19937 rng(42);
        std::ofstream l(left, std::ios::binary);
        std::ofstream r(right, std::ios::binary);
        for (int i = 0; i < kLines; ++i) {
            const std::string line = "line " + std::to_string(i) + " value " + std::to_string(rng() % 100000) + "\n";
            l << line;
            // A second draw for each line decides whether the right side differs, which comes to
            // about 10,000 of the 1,000,000 lines. A changed line keeps its number, so it is
            // unique and has no equal on the left.
            r << (rng() % 100 == 0 ? "changed " + std::to_string(i) + "\n" : line);
        }
    }
    ~Files() {
        std::remove(left.c_str());
        std::remove(right.c_str());
        posix::RemoveDirectory(dir);
    }
};

// The files are written on the first call and shared by the later benchmarks. Callers fetch them
// before their timed loop, so generating them is not measured.
Files& TheFiles() {
    static Files files;
    return files;
}

LineIndex Build(const std::string& path) {
    return *LineIndexBuilder::Build(path, 0, DiffTextProgressPhase::IndexingLeft, {}, CancellationToken::None()).Index;
}

void BM_IndexBothFiles(benchmark::State& state) {
    auto& f = TheFiles();
    // One iteration indexes both files, so the reported time is for the pair.
    for (auto _ : state) {
        benchmark::DoNotOptimize(Build(f.left));
        benchmark::DoNotOptimize(Build(f.right));
    }
}
BENCHMARK(BM_IndexBothFiles)->Unit(benchmark::kMillisecond);

// Times the diff alone: both indexes are built before the loop. The result lives outside it so
// that the counters can be read from the last iteration.
void RunDiff(benchmark::State& state, std::int32_t maxAnchors) {
    auto& f = TheFiles();
    const LineIndex left = Build(f.left);
    const LineIndex right = Build(f.right);
    LineDiffOptions options;
    options.MaxAnchors = maxAnchors;
    LineDiffResult result;
    for (auto _ : state) result = LineDiffEngine::Diff(left, right, options, {}, CancellationToken::None());
    state.counters["segments"] = static_cast<double>(result.Segments.size());
    // Shows 1 when the last diff reported a timeout, so that its time is not compared unnoticed
    // with that of a diff without one.
    state.counters["timed_out"] = result.TimedOut ? 1 : 0;
}

// Reads the bound from a default-made options object, so the benchmark follows the engine's
// default if that changes.
void BM_LineDiffDefaultAnchors(benchmark::State& state) { RunDiff(state, LineDiffOptions{}.MaxAnchors); }
BENCHMARK(BM_LineDiffDefaultAnchors)->Unit(benchmark::kMillisecond);

// The left file has 1,000,000 distinct lines and the changed ones add about 10,000, so a bound of
// 2,000,000 lies above them all.
void BM_LineDiffAllAnchors(benchmark::State& state) { RunDiff(state, 2 * kLines); }
BENCHMARK(BM_LineDiffAllAnchors)->Unit(benchmark::kMillisecond);

// Unlike RunDiff, builds the indexes inside the loop, so indexing, diffing and rendering are all
// timed, as is freeing their results at the end of each iteration.
void RunPipeline(benchmark::State& state, std::int32_t maxAnchors) {
    auto& f = TheFiles();
    std::size_t bytes = 0;
    bool timedOut = false;
    for (auto _ : state) {
        const LineIndex left = Build(f.left);
        const LineIndex right = Build(f.right);
        LineDiffOptions options;
        options.MaxAnchors = maxAnchors;
        const auto diff = LineDiffEngine::Diff(left, right, options, {}, CancellationToken::None());
        UnifiedDiffOptions render;
        // Zero means no limit for both settings, so the whole diff is rendered.
        render.MaxHunks = 0;
        render.MaxOutputLines = 0;
        const auto text = UnifiedDiffRenderer::Render(left, right, diff.Segments, render, {}, CancellationToken::None());
        // Only the size and the timeout flag leave the iteration, as the text and the diff are
        // destroyed with it.
        bytes = text.Text.size();
        timedOut = diff.TimedOut;
    }
    state.counters["output_bytes"] = static_cast<double>(bytes);
    state.counters["timed_out"] = timedOut ? 1 : 0;
}

void BM_PipelineDefaultAnchors(benchmark::State& state) { RunPipeline(state, LineDiffOptions{}.MaxAnchors); }
BENCHMARK(BM_PipelineDefaultAnchors)->Unit(benchmark::kMillisecond);

// Uses the same bound as BM_LineDiffAllAnchors, so the gap between the two times is mostly
// indexing and rendering.
void BM_PipelineAllAnchors(benchmark::State& state) { RunPipeline(state, 2 * kLines); }
BENCHMARK(BM_PipelineAllAnchors)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
