#pragma once
// The parallel engine that turns a stream of file rows into written files. The producer (the
// calling thread) reads the rows, drops those a placement finds in place already, looks the chunk
// lists of the others up in batches of 256 files and queues work items (bounded to 2,048); P
// worker threads write them through the executor. Files of 1 GiB
// or more never hold their chunk list: the producer streams its ids through a channel of 128 to the
// worker that writes the file.
//
// No hang: a producer failure cancels the run's linked source and closes the work queue with the
// error; a failed worker closes the chunk-id channel it was reading; when every worker has failed
// the work queue is closed with the first worker error, which the producer then meets on its next
// push. ExtractFiles returns only after every worker thread has been joined.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSelection.h"
#include "core/Features/Extract/ExtractExecutor.h"
#include "core/Features/Extract/ExtractProgress.h"

namespace kavel {

class TaskPool;

// Requested file paths in the order they were first added, with a set of their comparison keys.
class RequestedFileSet {
public:
    explicit RequestedFileSet(bool caseSensitive) : m_caseSensitive(caseSensitive) {}
    // False when an equal path is already present.
    bool Add(const std::string& path);
    bool Contains(const std::string& path) const;
    std::size_t Size() const noexcept { return m_ordered.size(); }
    const std::vector<std::string>& Ordered() const noexcept { return m_ordered; }

private:
    std::string Key(const std::string& path) const;
    bool m_caseSensitive;
    std::vector<std::string> m_ordered;
    std::unordered_set<std::string> m_keys;
};

// What a run that writes into a folder with content of its own (the restore) adds to the pipeline.
class IExtractFilePlacement {
public:
    // One file for PrepareMany.
    struct FileToPrepare {
        std::string RelativePath;
        std::int64_t Bytes = 0;
        std::string ContentHash;
    };

    virtual ~IExtractFilePlacement() = default;
    // Called on a worker before a file is written: where to write it, or nothing when the file at
    // its place already holds this content (it then counts as written and is left as it is).
    virtual std::optional<ExtractExecutor::FileTarget> Prepare(const std::string& relativePath, std::int64_t bytes,
                                                              const std::string& contentHash,
                                                              const CancellationToken& token) = 0;
    // Called on a worker for the files it took together (but those of 1 GiB or more), before any of
    // them is written: what Prepare answers for each, in their order. A placement may do for all of
    // them at once what each needs (the restore makes their records durable with one flush). The
    // default asks Prepare for each.
    virtual std::vector<std::optional<ExtractExecutor::FileTarget>> PrepareMany(const std::vector<FileToPrepare>& files,
                                                                               const CancellationToken& token) {
        std::vector<std::optional<ExtractExecutor::FileTarget>> targets;
        targets.reserve(files.size());
        for (const auto& file : files) targets.push_back(Prepare(file.RelativePath, file.Bytes, file.ContentHash, token));
        return targets;
    }
    // Called before a file's chunk list is read, from several threads at once (for different files):
    // true only when the file at its place surely holds this content already (it then counts as
    // written, and neither its chunk list is read nor Prepare called). False on any doubt: Prepare
    // then decides as usual.
    virtual bool IsInPlace(const std::string& relativePath, std::int64_t bytes, const std::string& contentHash,
                           const CancellationToken& token) {
        (void)relativePath;
        (void)bytes;
        (void)contentHash;
        (void)token;
        return false;
    }
    // Called on the producer before the IsInPlace calls for a batch of rows (and never while they
    // run): what those calls will need may be read here for the whole batch at once.
    virtual void WillCheckInPlace(const std::vector<ManifestFileRow>& batch, const CancellationToken& token) {
        (void)batch;
        (void)token;
    }
};

class ExtractPipeline {
public:
    static constexpr std::size_t kWorkQueueCapacity = 2048;
    static constexpr std::size_t kChunkListBatchSize = 256;
    // Rows read before their placement checks run, and checks per task of the check threads.
    static constexpr std::size_t kPlacementCheckBatchSize = 512;
    static constexpr std::size_t kPlacementChecksPerTask = 32;
    // Files a worker takes off the work queue at once.
    static constexpr std::size_t kWorkerTakeCount = 16;
    static constexpr std::size_t kHugeChunkQueueCapacity = 128;
    static constexpr std::int64_t kHugeFileBytes = 1073741824;  // 1 GiB
    static constexpr std::size_t kMaxSkipReports = 100;

    // The next file row, or nothing at the end. Called only by the producer (the caller's thread).
    using RowSource = std::function<std::optional<ManifestFileRow>()>;

    // reader and executor must outlive the pipeline. maxDegreeOfParallelism > 0, else
    // ArgumentOutOfRangeError("maxDegreeOfParallelism"); P is it lowered to the workers (each a
    // chunk reader) that the memory budget holds (KavelOsMemory::CapWorkersToBudget), at least 1.
    // progress may be empty.
    ExtractPipeline(ManifestDbReader& reader, const ExtractExecutor& executor, int maxDegreeOfParallelism,
                    ExtractProgressSink progress);

    // Writes every file of fileRows below outputRoot (created when missing). Only the selection's
    // file list is used: requested paths that never came are reported as skipped. Blocks until done;
    // throws the first failure (a non-cancellation failure before a cancellation).
    // placement: nothing for a plain extract. Byte counts advance as each chunk is written.
    void ExtractFiles(const RowSource& fileRows, const ManifestDbSelection& selection, bool caseSensitive,
                      const std::string& outputRoot, const CancellationToken& token,
                      IExtractFilePlacement* placement = nullptr);

    // Nothing when the selection names no file (or only paths that normalise to nothing).
    static std::optional<RequestedFileSet> BuildRequestedFileSet(const ManifestDbSelection& selection,
                                                                 bool caseSensitive);
    // The members of requested that seen lacks, in requested's order.
    static std::vector<std::string> ComputeMissing(const RequestedFileSet& requested, const RequestedFileSet& seen);

private:
    struct Run;

    void Produce(Run& run, const RowSource& fileRows);
    // inPlace[i]: the placement's IsInPlace for batch[i] (0 for empty files and without a placement).
    void CheckInPlace(Run& run, const std::vector<ManifestFileRow>& batch, std::vector<char>& inPlace,
                      TaskPool* checks);
    void FlushPending(Run& run, std::vector<ManifestFileRow>& pending);
    void StreamHugeFile(Run& run, const ManifestFileRow& row);
    // A worker: takes work until the queue is closed and drained; untilEmpty: only what is queued
    // now (the producer working on its own thread where no worker could start).
    void Work(Run& run, bool untilEmpty = false);
    void WorkQueued(Run& run);
    void Queue(Run& run, auto&& item);
    void Report(Run& run, const std::string& current);

    ManifestDbReader& m_reader;
    const ExtractExecutor& m_executor;
    int m_parallelism;
    ExtractProgressSink m_progress;
};

} // namespace kavel
