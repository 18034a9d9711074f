#pragma once
// The parallel engine of a save. The calling thread is the producer: it walks a working-folder
// source, tells the tree builder about every directory and link, counts what it skips, and queues
// the regular files on a small bounded channel (max(16, 2 x P) places) in batches of up to 512
// files or 16 MiB (smaller while workers wait for work), one channel place per batch, so that a
// file costs no hand-over of its own. P
// worker threads take one batch at a time, look its cache rows up in one batch read, ask the
// planner whether each file can be reused, and hand it to the executor. Per-file errors are
// collected without stopping the others and reported together at the end.
//
// Run never returns while a worker runs: on success, failure or cancellation the channel is closed
// and every worker is joined before Run leaves.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Threads/BoundedQueue.h"
#include "core/Common/WorkingFolder/IWorkingFolderFileSource.h"
#include "core/Features/Save/CompactExecutor.h"
#include "core/Features/Save/CompactPlanner.h"
#include "core/Features/Save/SaveProgress.h"
#include "core/Features/Save/SaveTreeBuilder.h"

namespace kavel {

class CompactPipeline {
public:
    // Files from this length on report their bytes chunk by chunk while they are read.
    static constexpr std::int64_t kChunkProgressMinFileBytes = 8 * 1024 * 1024;

    // Channel places (each holding one batch).
    static constexpr std::size_t kMinChannelCapacity = 16;
    static constexpr std::size_t kBatchSize = 512;
    static constexpr std::int64_t kBatchBytes = 16LL * 1024 * 1024;
    // A batch of at least this many files or bytes is queued early while no batch waits.
    static constexpr std::size_t kEagerBatchFiles = 64;
    static constexpr std::int64_t kEagerBatchBytes = 1024 * 1024;
    // Files to be read are announced this many files ahead; larger files are left to the kernel's
    // own read-ahead.
    static constexpr std::size_t kAnnounceAhead = 8;
    static constexpr std::int64_t kAnnounceMaxBytes = 4LL * 1024 * 1024;

    // Borrowed collaborators. Points the executor's file-completed callback at the tree builder.
    // P is maxDegreeOfParallelism capped at the processor count and at the workers whose buffers
    // (the executor's BytesPerWorker) the memory budget holds (KavelOsMemory::CapWorkersToBudget),
    // at least 1; the executor is told P.
    // Throws ArgumentNullError "planner" / "executor" / "treeBuilder"; ArgumentOutOfRangeError
    // "maxDegreeOfParallelism" for a value below 1.
    CompactPipeline(CompactPlanner* planner, CompactExecutor* executor, int maxDegreeOfParallelism,
                    SaveTreeBuilder* treeBuilder);

    // Runs one save over source. Throws OperationCanceledError, the walk's error, InvalidOperationError
    // "No eligible entries to compact (workspace is empty or all entries are ignored).", or
    // AggregateError "Compact pipeline encountered one or more errors." with every per-file error.
    void Run(const IWorkingFolderFileSource& source, const SaveProgressSink& progress, const CancellationToken& token);

    int EffectiveParallelism() const noexcept { return m_parallelism; }
    std::size_t ChannelCapacity() const noexcept;
    std::int64_t TotalFiles() const noexcept { return m_totalFiles.load(); }
    // After a run: the bytes stored for the queued files (a file that changed after the walk counts
    // with what was read of it). During a run: the listed lengths.
    std::int64_t TotalBytes() const noexcept { return m_totalBytes.load(); }
    std::int64_t SymlinkCount() const noexcept { return m_symlinks.load(); }
    std::int64_t DirectoryCount() const noexcept { return m_directories.load(); }
    // Skip reasons and counts, in ordinal order of the reason.
    std::map<std::string, std::int32_t> SkipCounts() const;

    void AddSkipCount(const std::string& reason);
    static std::string MapSpecialReason(const std::optional<std::string>& marker);

private:
    using Batch = std::vector<WorkingFolderFileItem>;
    // The files queued so far that have not gone to the channel yet, and their bytes.
    struct PendingBatch {
        Batch items;
        std::int64_t bytes = 0;
    };
    void Dispatch(const WorkingFolderEntry& entry, BoundedQueue<Batch>& channel, PendingBatch& pending,
                  const CancellationToken& token);
    void Flush(BoundedQueue<Batch>& channel, PendingBatch& pending, const CancellationToken& token);
    // entry: the cache row to reuse when process is false.
    void ProcessFile(const WorkingFolderFileItem& item, bool process, const FileMetaCacheEntry* entry,
                     const SaveProgressSink& progress, const CancellationToken& token);

    CompactPlanner* m_planner;
    CompactExecutor* m_executor;
    SaveTreeBuilder* m_treeBuilder;
    int m_parallelism;

    mutable std::mutex m_skipMutex;  // guards m_skipCounts
    std::map<std::string, std::int32_t> m_skipCounts;
    std::atomic<std::int64_t> m_totalFiles{0};
    std::atomic<std::int64_t> m_totalBytes{0};
    std::atomic<std::int64_t> m_symlinks{0};
    std::atomic<std::int64_t> m_directories{0};
    std::atomic<std::int64_t> m_processedFiles{0};
    std::atomic<std::int64_t> m_processedBytes{0};
    // Stored minus listed bytes of the files read so far; folded into m_totalBytes at the end.
    std::atomic<std::int64_t> m_storedBytesDelta{0};
    std::atomic<bool> m_totalsFinalized{false};
    // Set during Run where no worker could start: the producer does the queued work (see Flush).
    std::function<void()> m_drainHere;
};

} // namespace kavel
