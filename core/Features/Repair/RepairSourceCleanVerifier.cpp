/*
 * Reads each listed chunk back from the chunk store and checks its length and hash against the
 * recorded ones. Workers draw indexes from a shared counter and hand each chunk to one check,
 * which turns a bad chunk into a count and a sample but lets errors about the machine or a
 * cancellation escape. Such an error stops the other workers and is rethrown after they are
 * joined, so a result is returned only for a complete pass.
 */
#include "core/Features/Repair/RepairSourceCleanVerifier.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "core/Common/Base/CheckErrors.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Threads/KavelOsMemory.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Repair/RepairHashText.h"

namespace kavel {

namespace {

constexpr std::int64_t kReportEvery = 256;

// The two sample lists, each filled in the order found up to the cap.
class SampleLists {
public:
    void AddMissing(std::string sample) { Add(m_missing, std::move(sample)); }
    void AddCorrupted(std::string sample) { Add(m_corrupted, std::move(sample)); }
    // Empties both lists, so it is called once, after the workers have ended.
    void MoveInto(RepairSourceCleanCheckResult& result) {
        std::lock_guard lock(m_mutex);
        result.MissingSamples = std::move(m_missing);
        result.CorruptedSamples = std::move(m_corrupted);
    }

private:
    void Add(std::vector<std::string>& list, std::string sample) {
        std::lock_guard lock(m_mutex);
        // Samples past the cap are dropped while the counters go on: 500 missing chunks give a
        // count of 500 and 20 samples.
        if (list.size() < RepairSourceCleanVerifier::kMaxSamples) list.push_back(std::move(sample));
    }
    std::mutex m_mutex;  // guards both lists
    std::vector<std::string> m_missing;
    std::vector<std::string> m_corrupted;
};

} // namespace

RepairSourceCleanVerifier::RepairSourceCleanVerifier(std::string casRoot) : m_casRoot(std::move(casRoot)) {
    // Tests the member, because the parameter has already been moved from.
    if (TextUtil::IsBlank(m_casRoot)) throw ArgumentError("CAS root must not be null or empty.", "casRoot");
}

RepairSourceCleanCheckResult RepairSourceCleanVerifier::Verify(const std::vector<RepairSourceChunk>& sourceChunks,
                                                               int maxDegreeOfParallelism,
                                                               const RepairProgressSink& progress,
                                                               const CancellationToken& token) const {
    ZstdCasChunkStore store(m_casRoot, 4);
    const auto total = static_cast<std::int64_t>(sourceChunks.size());
    std::int64_t totalBytes = 0;
    for (const auto& chunk : sourceChunks) totalBytes += chunk.SourceChunkLength;
    // Workers call this without a lock, so the sink must accept calls from several threads at
    // once, and reports may arrive out of order.
    auto report = [&](const char* message, std::int64_t current, std::int64_t currentBytes) {
        if (progress) {
            progress(RepairProgress{RepairProgressStage::CheckingSourceChunks, current, total, currentBytes, totalBytes,
                                    std::string(message), false});
        }
    };
    report("checking source chunks", 0, 0);

    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> checked{0};
    std::atomic<std::int64_t> checkedBytes{0};
    std::atomic<std::int64_t> missing{0};
    std::atomic<std::int64_t> corrupted{0};
    std::atomic<bool> stop{false};
    SampleLists samples;
    std::mutex errorMutex;  // guards firstError
    std::exception_ptr firstError;

    auto checkOne = [&](const RepairSourceChunk& chunk) {
        const std::string& id = chunk.SourceChunkHash;
        // Counted when the check starts, whatever its outcome. Each worker gets a distinct number,
        // so with 300 chunks exactly one reports 256 and one reports 300.
        const std::int64_t count = checked.fetch_add(1) + 1;
        const std::int64_t bytes = checkedBytes.fetch_add(chunk.SourceChunkLength) + chunk.SourceChunkLength;
        if (count % kReportEvery == 0 || count == total) report("checking source chunks", count, bytes);

        // An id that is no valid hash cannot name a chunk file, so it counts as missing without a
        // read.
        if (!RepairHashText::IsValid(id)) {
            missing.fetch_add(1);
            samples.AddMissing(id);
            return;
        }
        // A negative recorded length is taken as 0; cast directly, -1 would become the largest
        // 64-bit number and defeat the length limit.
        const auto expected = static_cast<std::uint64_t>(std::max(chunk.SourceChunkLength, 0));
        // Decoded and hashed piece by piece: a worker never holds a whole chunk.
        Blake3HashCalculator::Blake3IncrementalHasher hasher;
        std::uint64_t rawLength = 0;
        try {
            // Chunk files are named in upper case; an id recorded in lower case names the same file.
            rawLength = store.ReadChunkTo(
                TextUtil::ToUpperAscii(id), expected, [&](std::span<const std::uint8_t> piece) { hasher.Append(piece); },
                token);
        } catch (const FileNotFoundError&) {
            missing.fetch_add(1);
            samples.AddMissing(id);
            return;
        } catch (const DirectoryNotFoundError&) {
            missing.fetch_add(1);
            samples.AddMissing(id);
            return;
        } catch (const OperationCanceledError&) {
            // Only a cancellation the caller asked for ends the check; one raised with the token
            // unset is counted against the chunk.
            if (token.IsCancellationRequested()) throw;
            corrupted.fetch_add(1);
            samples.AddCorrupted(id);
            return;
        } catch (const ChunkLengthExceededError& error) {
            // The sample shows the recorded length as stored, for example "<id> (length 70000 !=
            // 65536)". This handler stands above the general one because the first match is taken.
            corrupted.fetch_add(1);
            samples.AddCorrupted(id + " (length " + std::to_string(error.ActualLength()) + " != " +
                                 std::to_string(chunk.SourceChunkLength) + ")");
            return;
        } catch (const std::exception&) {
            // Only a chunk read and found wrong is corrupted; a machine that ran out of memory,
            // descriptors or threads, or a read that permissions refuse, ends the check.
            CheckErrors::RethrowUnlessFinding(token, "checking the source chunk", id);
            corrupted.fetch_add(1);
            samples.AddCorrupted(id);
            return;
        }
        // Reached when decoding ended without an error, so it catches a chunk that came out short.
        // It precedes the hash test so that the sample names the length as the cause.
        if (rawLength != expected) {
            corrupted.fetch_add(1);
            samples.AddCorrupted(id + " (length " + std::to_string(rawLength) + " != " +
                                 std::to_string(chunk.SourceChunkLength) + ")");
            return;
        }
        const std::string actual = hasher.FinalizeHexAndReset();
        // Ids may be recorded in either case, so the comparison ignores it.
        if (!TextUtil::EqualsOrdinalIgnoreCase(actual, id)) {
            corrupted.fetch_add(1);
            samples.AddCorrupted(id + " (actual " + actual + ")");
        }
    };

    auto work = [&] {
        try {
            for (;;) {
                // Polled between chunks: after a failure elsewhere a worker finishes the chunk in
                // hand and takes no more.
                if (stop.load()) return;
                token.ThrowIfCancellationRequested();
                const std::size_t index = next.fetch_add(1);
                // Each worker draws one index past the end before it leaves, so the counter can
                // exceed the size.
                if (index >= sourceChunks.size()) return;
                checkOne(sourceChunks[index]);
            }
        } catch (...) {
            // Set before waiting for the lock, so the others stop as early as possible. Later
            // errors are dropped in favour of the first.
            stop.store(true);
            std::lock_guard lock(errorMutex);
            if (!firstError) firstError = std::current_exception();
        }
    };

    // Each checker reads one chunk at a time.
    const int budgeted =
        KavelOsMemory::CapWorkersToBudget(maxDegreeOfParallelism, ZstdCasChunkStore::kReadingThreadBytes);
    // No more workers than chunks: a budget of 8 with 3 chunks gives 3. An empty list still gives
    // 1, whose loop ends at once.
    const std::size_t degree = std::min<std::size_t>(static_cast<std::size_t>(budgeted),
                                                     std::max<std::size_t>(sourceChunks.size(), 1));
    if (degree == 1) {
        work();
    } else {
        WorkerGroup workers([&] { stop.store(true); });
        // Fewer when the system refuses more threads; none: this one checks alone.
        if (workers.TryStartUpTo(degree, work) == 0) work();
        // The workers must be joined before the counters and samples are read. Since the work
        // function catches its own exceptions, an error taken here comes from the group and yields
        // to one already recorded.
        if (auto error = workers.JoinAndTakeError()) {
            std::lock_guard lock(errorMutex);
            if (!firstError) firstError = error;
        }
    }
    // Counts from a pass that was cut short are discarded with the error.
    if (firstError) std::rethrow_exception(firstError);

    RepairSourceCleanCheckResult result;
    result.CheckedChunks = checked.load();
    result.CheckedBytes = checkedBytes.load();
    result.MissingChunks = missing.load();
    result.CorruptedChunks = corrupted.load();
    samples.MoveInto(result);
    report("source chunks checked", result.CheckedChunks, result.CheckedBytes);
    return result;
}

} // namespace kavel
