/*
 * Writes a stream of manifest file rows out as files, with the calling thread as producer and a
 * group of worker threads as writers. Rows go in batches through an optional in-place check; those
 * still to be written get their chunk lists and enter a bounded work queue, while huge files carry
 * a small channel of their own that is filled as the writer reads it. One Run object holds what
 * both sides share: the queue, the counters, the linked cancellation and the recorded errors. A
 * failure on either side closes the queue and cancels the run, and the error is rethrown only once
 * the workers are joined. When no thread can be started, the producer alternates between queueing
 * and writing.
 */
#include "core/Features/Extract/ExtractPipeline.h"

#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Threads/BoundedQueue.h"
#include "core/Common/Threads/KavelOsMemory.h"
#include "core/Common/Threads/TaskPool.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"

namespace kavel {

// ---- RequestedFileSet ---------------------------------------------------------------------------

std::string RequestedFileSet::Key(const std::string& path) const {
    // Two paths are equal when their keys are equal. Without case sensitivity only the ASCII
    // letters are folded, byte by byte: "Src/A.TXT" gives "src/a.txt", while an accented capital
    // keeps its bytes and stays different from its small form.
    if (m_caseSensitive) return path;
    std::string key = path;
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

// The key decides whether the path is new, but the list keeps the spelling that came first.
// Ignoring case, adding "A.txt" and then "a.txt" leaves one entry, "A.txt", and the second call
// answers false.
bool RequestedFileSet::Add(const std::string& path) {
    if (!m_keys.insert(Key(path)).second) return false;
    m_ordered.push_back(path);
    return true;
}

bool RequestedFileSet::Contains(const std::string& path) const { return m_keys.count(Key(path)) != 0; }

// ---- One run ------------------------------------------------------------------------------------

namespace {

// A file whose chunk list is already known, or an empty one with an empty list; a worker needs
// nothing more from the producer to write it.
struct NormalItem {
    CompactManifestFile File;
};
// A file of kHugeFileBytes or more. It is queued before its chunk rows are read, so the channel is
// shared: one side fills it while the other writes the file, and either may close it with an
// error.
struct HugeItem {
    std::string RelativePath;
    std::int64_t Bytes = 0;
    std::string ContentHash;
    std::shared_ptr<BoundedQueue<ManifestContentChunkRow>> ChunkIds;
};
using WorkItem = std::variant<NormalItem, HugeItem>;

} // namespace

// The state of one ExtractFiles call. It lives on that call's stack and the workers hold a
// reference to it, so they must be joined before it goes.
struct ExtractPipeline::Run {
    Run(const CancellationToken& token, std::string root)
        : linked(CancellationSource::CreateLinked(token)), linkedToken(linked->Token()), work(kWorkQueueCapacity),
          outputRoot(std::move(root)) {}

    // Keeps two firsts because a failure cancels the run, and the cancellations that follow can be
    // recorded before the failure itself. If a cancellation arrives first and a database error
    // second, firstError holds the former and firstRealError the latter, which Error() prefers.
    void RecordError(std::exception_ptr error) {
        std::lock_guard lock(errorMutex);
        if (!firstError) firstError = error;
        if (!firstRealError && !IsCancellation(error)) firstRealError = error;
    }
    std::exception_ptr Error() {
        std::lock_guard lock(errorMutex);
        return firstRealError ? firstRealError : firstError;
    }

    // Must stay declared before linkedToken: members are initialised in declaration order and the
    // token is taken from this source.
    std::shared_ptr<CancellationSource> linked;
    CancellationToken linkedToken;
    BoundedQueue<WorkItem> work;
    std::string outputRoot;
    // The counters are atomic because the producer and the workers advance them at the same time.
    std::atomic<std::int64_t> processedFiles{0};
    std::atomic<std::int64_t> foundFiles{0};
    std::atomic<std::int64_t> processedBytes{0};
    std::atomic<std::int64_t> totalBytes{0};
    std::atomic<std::int64_t> skippedPaths{0};
    // Set before the workers start and not changed afterwards, so Report may read it from any
    // thread without a lock.
    std::int64_t requestedCount = 0;
    std::optional<RequestedFileSet> requested;
    // The paths that came from the row source, present only together with requested. Only the
    // calling thread touches it, so it has no lock.
    std::optional<RequestedFileSet> seen;
    IExtractFilePlacement* placement = nullptr;
    // No worker thread could start: the producer does the work itself, taking turns with it.
    bool workHere = false;

    std::mutex errorMutex;  // guards firstError and firstRealError
    std::exception_ptr firstError;
    std::exception_ptr firstRealError;
};

// ---- Pipeline -----------------------------------------------------------------------------------

ExtractPipeline::ExtractPipeline(ManifestDbReader& reader, const ExtractExecutor& executor,
                                 int maxDegreeOfParallelism, ExtractProgressSink progress)
    : m_reader(reader),
      m_executor(executor),
      m_parallelism(KavelOsMemory::CapWorkersToBudget(maxDegreeOfParallelism, ZstdCasChunkStore::kReadingThreadBytes)),
      m_progress(std::move(progress)) {
    if (maxDegreeOfParallelism < 1) throw ArgumentOutOfRangeError("maxDegreeOfParallelism");
}

// No value means there is nothing to compare with, and the run then reports no skipped paths. It
// does not filter the rows: a row outside this set is still written.
std::optional<RequestedFileSet> ExtractPipeline::BuildRequestedFileSet(const ManifestDbSelection& selection,
                                                                       bool caseSensitive) {
    if (selection.Files().empty()) return std::nullopt;
    RequestedFileSet set(caseSensitive);
    // The selection's paths are normalised already ('\' in them is a name character).
    for (const auto& path : selection.Files()) {
        std::string normalized = ManifestDbPath::NormalizeRelPath(path, BackslashRule::NameCharacter);
        if (!normalized.empty()) set.Add(normalized);
    }
    // Every path normalised to nothing; this counts as no request, the same as an empty selection.
    if (set.Size() == 0) return std::nullopt;
    return set;
}

// The comparison follows the case rule of seen, and the result has the spelling of requested.
// Requested a, b, c with b seen gives a, c.
std::vector<std::string> ExtractPipeline::ComputeMissing(const RequestedFileSet& requested,
                                                         const RequestedFileSet& seen) {
    std::vector<std::string> missing;
    for (const auto& path : requested.Ordered()) {
        if (!seen.Contains(path)) missing.push_back(path);
    }
    return missing;
}

// Runs on the producer and on the workers with no lock, so the sink must cope with calls at the
// same time. The counters are loaded one after another, so a value may mix moments that lie
// slightly apart.
void ExtractPipeline::Report(Run& run, const std::string& current) {
    if (!m_progress) return;
    ExtractProgress value;
    value.CurrentItem = current;
    value.ProcessedFiles = run.processedFiles.load();
    value.FoundFiles = run.foundFiles.load();
    value.ProcessedBytes = run.processedBytes.load();
    value.TotalBytes = run.totalBytes.load();
    value.SkippedPaths = run.skippedPaths.load();
    value.RequestedPaths = run.requestedCount;
    m_progress(value);
}

void ExtractPipeline::ExtractFiles(const RowSource& fileRows, const ManifestDbSelection& selection,
                                   bool caseSensitive, const std::string& outputRoot,
                                   const CancellationToken& token, IExtractFilePlacement* placement) {
    if (!fileRows) throw ArgumentNullError("fileRows");
    if (outputRoot.empty()) throw ArgumentNullError("outputRoot");
    posix::MakeDirectories(outputRoot);

    // Declared before the worker group, so it is destroyed after it.
    Run run(token, outputRoot);
    run.placement = placement;
    run.requested = BuildRequestedFileSet(selection, caseSensitive);
    if (run.requested) {
        run.requestedCount = static_cast<std::int64_t>(run.requested->Size());
        run.seen.emplace(caseSensitive);
    }

    WorkerGroup workers;
    try {
        // Fewer workers when the system refuses more threads; none: the work is done here.
        run.workHere = workers.TryStartUpTo(static_cast<std::size_t>(m_parallelism), [this, &run] { Work(run); }) == 0;
        Produce(run, fileRows);
        // Tells the workers that no more items will come: they drain what is queued and end.
        // Without it they would wait in PopMany and the join below would not return.
        run.work.Close();
        if (run.workHere) Work(run);
    } catch (...) {
        // The error is stored rather than thrown on, since the workers still use run. Cancelling
        // stops work in progress, and closing the queue wakes threads that wait on it.
        run.RecordError(std::current_exception());
        run.linked->Cancel();
        run.work.CloseAndClear(std::current_exception());
    }
    // Errors are looked at only after the join, so that a failure in the last file written is seen
    // too.
    if (auto error = workers.JoinAndTakeError()) run.RecordError(error);
    if (auto error = run.Error()) std::rethrow_exception(error);
}

// Reads the rows on the calling thread and sends each one on one of four ways: empty files
// straight to the queue, files in place only to the counters, huge files to StreamHugeFile, and
// the rest to pending for a shared chunk lookup.
void ExtractPipeline::Produce(Run& run, const RowSource& fileRows) {
    std::vector<ManifestFileRow> pending;
    pending.reserve(kChunkListBatchSize);
    // A whole restore finds most files in place: rows are read a batch at a time, their checks (a
    // stat and a cache lookup each) run on several threads, and the rows are then handled in their
    // order as before.
    std::optional<TaskPool> checks;
    if (run.placement && m_parallelism > 1) checks.emplace(static_cast<std::size_t>(m_parallelism));
    std::vector<ManifestFileRow> batch;
    std::vector<char> inPlace;
    for (;;) {
        batch.clear();
        while (batch.size() < kPlacementCheckBatchSize) {
            // The source may be asked again after its end and must go on answering nothing. With
            // 700 rows the batches are 512 and 188; the second ends on an empty answer, and the
            // next round asks once more before the loop stops.
            auto row = fileRows();
            if (!row) break;
            batch.push_back(std::move(*row));
        }
        if (batch.empty()) break;
        if (run.placement) run.placement->WillCheckInPlace(batch, run.linkedToken);
        CheckInPlace(run, batch, inPlace, checks ? &*checks : nullptr);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            ManifestFileRow& row = batch[i];
            run.linkedToken.ThrowIfCancellationRequested();
            // Noted before the row is sorted into its way, so empty files and files already in
            // place also count as found and are not reported as skipped.
            if (run.seen) run.seen->Add(row.RelativePath);
            run.foundFiles.fetch_add(1);
            // The total grows as rows are read, so until the source has ended it covers only the
            // files met so far.
            if (row.Bytes > 0) run.totalBytes.fetch_add(row.Bytes);
            Report(run, row.RelativePath);

            // Handled before the hash check, so an empty file needs no content hash. It does not
            // wait for pending and may overtake files gathered there: rows a (small), b (empty)
            // and c (huge) are queued as b, a, c.
            if (row.Bytes == 0) {
                NormalItem item{CompactManifestFile{row.RelativePath, 0, row.ContentHash,
                                                    std::make_shared<const std::vector<std::string>>(), nullptr}};
                Queue(run, std::move(item));
                continue;
            }
            if (row.ContentHash.empty()) {
                throw InvalidDataError("Invalid manifest DB state: content_hash is null/empty. RelativePath='" +
                                       row.RelativePath + "'.");
            }
            if (inPlace[i]) {
                // Left as it is, counted as a worker counts a file Prepare finds in place.
                run.processedBytes.fetch_add(row.Bytes);
                run.processedFiles.fetch_add(1);
                Report(run, row.RelativePath);
                continue;
            }
            if (row.Bytes >= kHugeFileBytes) {
                // Streaming holds the producer until nearly all the file's chunk rows are taken,
                // so the smaller files gathered so far are handed over first; otherwise they would
                // wait while workers stand idle.
                FlushPending(run, pending);
                StreamHugeFile(run, row);
                continue;
            }
            pending.push_back(std::move(row));
            if (pending.size() >= kChunkListBatchSize) FlushPending(run, pending);
        }
    }
    // The last group is usually smaller than kChunkListBatchSize and would otherwise never be
    // queued.
    FlushPending(run, pending);

    // Reached only when all rows were read and queued without an error, since a path can be called
    // missing only after the source has ended.
    if (run.requested) {
        auto missing = ComputeMissing(*run.requested, *run.seen);
        std::size_t reported = 0;
        for (const auto& path : missing) {
            if (reported == kMaxSkipReports) break;
            run.skippedPaths.fetch_add(1);
            Report(run, "[skip:not found] " + path);
            ++reported;
        }
        // The rest is counted in one step and reported in one line. With 250 missing paths, 100
        // are named, the last report says +150, and skippedPaths ends at 250.
        if (missing.size() > reported) {
            const auto more = static_cast<std::int64_t>(missing.size() - reported);
            run.skippedPaths.fetch_add(more);
            Report(run, "[skip:not found] (+" + std::to_string(more) + " more paths)");
        }
    }
}

// Answers by position in batch. The rows worth asking about are gathered first and then split into
// ranges, so tasks are of even size even when many rows are empty files.
void ExtractPipeline::CheckInPlace(Run& run, const std::vector<ManifestFileRow>& batch, std::vector<char>& inPlace,
                                   TaskPool* checks) {
    inPlace.assign(batch.size(), 0);
    if (!run.placement) return;
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // Rows left out keep 0. An empty file has its own way in Produce, and a row with bytes but
        // no hash is rejected there.
        if (batch[i].Bytes > 0 && !batch[i].ContentHash.empty()) asked.push_back(i);
    }
    const auto check = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const ManifestFileRow& row = batch[asked[k]];
            // Tasks write to the same vector without a lock, which holds because each index occurs
            // once in asked and chars are separate memory locations; a vector<bool> would pack
            // neighbours together.
            inPlace[asked[k]] = run.placement->IsInPlace(row.RelativePath, row.Bytes, row.ContentHash, run.linkedToken);
        }
    };
    // Fewer than 64 checks would not fill two tasks, so they run on this thread.
    if (!checks || asked.size() < kPlacementChecksPerTask * 2) {
        check(0, asked.size());
        return;
    }
    std::vector<std::future<void>> done;
    // Rounded up: 100 checks make (100 + 31) / 32 = 4 tasks, covering 0-32, 32-64, 64-96 and
    // 96-100.
    done.reserve((asked.size() + kPlacementChecksPerTask - 1) / kPlacementChecksPerTask);
    {
        // Every task queued ends before the batch and check may go, also when queueing the next
        // one fails.
        const WaitForAll waitForQueued(done);
        for (std::size_t begin = 0; begin < asked.size(); begin += kPlacementChecksPerTask) {
            const std::size_t end = std::min(asked.size(), begin + kPlacementChecksPerTask);
            done.push_back(checks->SubmitOrRunHere([&check, begin, end] { check(begin, end); }));
        }
    }
    // The first failure (a cancellation) is then rethrown.
    for (auto& task : done) task.get();
}

// Turns the gathered rows into work items with one database lookup, and leaves pending empty for
// the next group.
void ExtractPipeline::FlushPending(Run& run, std::vector<ManifestFileRow>& pending) {
    if (pending.empty()) return;
    std::vector<std::string> hashes;
    std::unordered_set<std::string> distinct;
    for (const auto& row : pending) {
        // Files with the same content are looked up once. Rows with hashes A, B, A ask for A and
        // B, and the first and third items then share one chunk list in memory.
        if (distinct.insert(row.ContentHash).second) hashes.push_back(row.ContentHash);
    }
    auto lists = m_reader.ReadContentChunksByContentHashes(hashes, run.linkedToken);
    struct SharedList {
        std::shared_ptr<const std::vector<std::string>> ids;
        std::shared_ptr<const std::vector<std::int32_t>> lengths;
    };
    std::unordered_map<std::string, SharedList> shared;
    // Handed to the workers together: one hand-over per batch instead of one per file.
    std::vector<WorkItem> items;
    items.reserve(pending.size());
    for (auto& row : pending) {
        run.linkedToken.ThrowIfCancellationRequested();
        auto found = lists.find(row.ContentHash);
        // Rows in pending have bytes, so a missing or empty list means the manifest contradicts
        // itself; writing on would produce a file without its content.
        if (found == lists.end() || found->second.empty()) {
            throw InvalidDataError("Invalid manifest DB state: file has bytes=" + std::to_string(row.Bytes) +
                                   " but no chunks. RelativePath='" + row.RelativePath + "'.");
        }
        auto& list = shared[row.ContentHash];
        if (!list.ids) {
            std::vector<std::string> ids;
            std::vector<std::int32_t> lengths;
            ids.reserve(found->second.size());
            lengths.reserve(found->second.size());
            for (const auto& chunk : found->second) {
                ids.push_back(chunk.ChunkId);
                lengths.push_back(chunk.ChunkLen);
            }
            list.ids = std::make_shared<const std::vector<std::string>>(std::move(ids));
            list.lengths = std::make_shared<const std::vector<std::int32_t>>(std::move(lengths));
        }
        items.emplace_back(NormalItem{
            CompactManifestFile{std::move(row.RelativePath), row.Bytes, row.ContentHash, list.ids, list.lengths}});
    }
    pending.clear();
    // With no workers, pushing many at once could wait for room that nobody makes. Queue writes
    // out what is waiting whenever the queue is full.
    if (run.workHere) {
        for (auto& item : items) Queue(run, std::move(item));
        return;
    }
    // False means the queue was closed without an error, which is treated as a cancellation.
    if (!run.work.PushMany(items, run.linkedToken)) throw OperationCanceledError();
}

void ExtractPipeline::StreamHugeFile(Run& run, const ManifestFileRow& row) {
    // The small capacity bounds the memory for one file's chunk rows: when the writer falls
    // behind, the producer waits.
    auto chunkIds = std::make_shared<BoundedQueue<ManifestContentChunkRow>>(kHugeChunkQueueCapacity);
    if (run.workHere) {
        // The work is done here: the file's writer reads its chunk rows from the database as it
        // needs them, and is reached before this returns.
        auto stream = std::make_shared<decltype(m_reader.EnumerateContentChunks(row.ContentHash, run.linkedToken))>(
            m_reader.EnumerateContentChunks(row.ContentHash, run.linkedToken));
        // Captures the channel as a plain pointer, because the channel holds this callback and a
        // shared pointer would keep it alive through itself. The count lives on between calls, so
        // zero at the end of the stream means the file had no chunk at all.
        chunkIds->SetRefill([&run, path = row.RelativePath, bytes = row.Bytes, queue = chunkIds.get(), stream,
                             count = std::int64_t{0}]() mutable {
            // Reads at most one channel's worth per call. A file of 300 chunks takes three calls,
            // adding 128, 128 and 44, and the third closes the channel.
            for (std::size_t added = 0; added < queue->Capacity(); ++added) {
                auto chunk = stream->Next();
                if (!chunk) {
                    if (count == 0) {
                        throw InvalidDataError("Invalid manifest DB state: file has bytes=" + std::to_string(bytes) +
                                               " but no chunks. RelativePath='" + path + "'.");
                    }
                    queue->Close();
                    return;
                }
                ++count;
                if (!queue->Push(std::move(*chunk), run.linkedToken)) return;
            }
        });
        Queue(run, HugeItem{row.RelativePath, row.Bytes, row.ContentHash, chunkIds});
        WorkQueued(run);
        return;
    }
    // Queued before its chunks are pushed: a worker must already be able to reach the channel, or
    // a file with more than 128 chunks would block the producer for good.
    Queue(run, HugeItem{row.RelativePath, row.Bytes, row.ContentHash, chunkIds});
    try {
        std::int64_t count = 0;
        auto stream = m_reader.EnumerateContentChunks(row.ContentHash, run.linkedToken);
        while (auto chunk = stream.Next()) {
            run.linkedToken.ThrowIfCancellationRequested();
            ++count;
            // The worker closes the channel with its error when it fails; Push then rethrows it. A
            // channel closed without an error: the file was already in place and is not written.
            if (!chunkIds->Push(std::move(*chunk), run.linkedToken)) return;
        }
        // Checked before Close, so the writer meets this error and not a regular end of an empty
        // list.
        if (count == 0) {
            throw InvalidDataError("Invalid manifest DB state: file has bytes=" + std::to_string(row.Bytes) +
                                   " but no chunks. RelativePath='" + row.RelativePath + "'.");
        }
        chunkIds->Close();
    } catch (...) {
        // Wakes the worker that may be waiting for the next chunk row; the rethrown error then
        // ends the producer.
        chunkIds->CloseAndClear(std::current_exception());
        throw;
    }
}

void ExtractPipeline::Queue(Run& run, auto&& item) {
    // Working here: the queue is emptied before it is full, so the push never waits.
    if (run.workHere && run.work.Size() >= run.work.Capacity()) WorkQueued(run);
    if (!run.work.Push(WorkItem(std::forward<decltype(item)>(item)), run.linkedToken)) throw OperationCanceledError();
}

void ExtractPipeline::WorkQueued(Run& run) { Work(run, true); }

// The loop of a worker, also used on the producer's thread. It does not let a failure out: the
// error goes into run, and callers learn of it through the closed queue, the cancelled token or
// the final check in ExtractFiles.
void ExtractPipeline::Work(Run& run, bool untilEmpty) {
    // Made inside the handling below: the catch block must not need memory it may not get.
    std::optional<std::deque<WorkItem>> taken;
    try {
        // Bytes advance with every chunk written, so a large file shows its progress as it is written.
        const ExtractExecutor::BytesWritten onBytes = [this, &run](std::int64_t bytes) {
            if (bytes <= 0) return;
            run.processedBytes.fetch_add(bytes);
            Report(run, {});
        };
        taken.emplace();
        while (true) {
            // Drops the finished items before the next take, so the handler below sees only the
            // current group.
            taken->clear();
            // Working on the producer's thread: only what is queued, never waiting for more.
            const std::size_t count = untilEmpty ? run.work.TryPopMany(*taken, kWorkerTakeCount)
                                                 : run.work.PopMany(*taken, kWorkerTakeCount, run.linkedToken);
            if (count == 0) break;  // closed and drained, or (untilEmpty) empty
            // A placement prepares the files taken together (but the huge ones) before any is written.
            std::vector<std::optional<ExtractExecutor::FileTarget>> targets;
            if (run.placement) {
                std::vector<IExtractFilePlacement::FileToPrepare> files;
                files.reserve(taken->size());
                for (const auto& next : *taken) {
                    if (const auto* normal = std::get_if<NormalItem>(&next)) {
                        files.push_back({normal->File.RelativePath, normal->File.Bytes, normal->File.ContentHash});
                    }
                }
                run.linkedToken.ThrowIfCancellationRequested();
                if (!files.empty()) targets = run.placement->PrepareMany(files, run.linkedToken);
            }
            // Counts normal items only, since targets has no entry for huge ones. With a normal, a
            // huge and a normal item taken, the two normal ones use targets[0] and targets[1].
            std::size_t prepared = 0;
            for (auto& next : *taken) {
                WorkItem* item = &next;
                run.linkedToken.ThrowIfCancellationRequested();
                std::string relativePath;
                if (auto* normal = std::get_if<NormalItem>(&*item)) {
                    const auto& file = normal->File;
                    relativePath = file.RelativePath;
                    if (!run.placement) {
                        m_executor.ExecuteOneFile(file, run.outputRoot, run.linkedToken, onBytes);
                    } else if (const auto& target = targets[prepared++]) {
                        m_executor.WriteFile(file, *target, run.linkedToken, onBytes);
                    } else if (file.Bytes > 0) {
                        // Nothing is written, so onBytes is not called and the size is added here
                        // to let processedBytes reach the total.
                        run.processedBytes.fetch_add(file.Bytes);
                    }
                } else {
                    // Prepare is asked only when the file's turn comes, and not together with the
                    // group.
                    auto& huge = std::get<HugeItem>(*item);
                    relativePath = huge.RelativePath;
                    try {
                        if (!run.placement) {
                            m_executor.ExecuteOneHugeFile(huge.RelativePath, huge.Bytes, *huge.ChunkIds, run.outputRoot,
                                                          run.linkedToken, onBytes);
                        } else if (auto target = run.placement->Prepare(huge.RelativePath, huge.Bytes,
                                                                        huge.ContentHash, run.linkedToken)) {
                            m_executor.WriteHugeFile(huge.RelativePath, huge.Bytes, *huge.ChunkIds, *target, run.linkedToken,
                                                     onBytes);
                        } else {
                            // Left as it is: the producer's chunk rows are drained unread.
                            huge.ChunkIds->CloseAndClear(nullptr);
                            run.processedBytes.fetch_add(huge.Bytes);
                        }
                    } catch (...) {
                        // The producer may be blocked pushing to this channel; closing it with the
                        // error wakes it before the outer handler deals with the whole run.
                        huge.ChunkIds->CloseAndClear(std::current_exception());
                        throw;
                    }
                }
                // Counts files written and files left in place alike.
                run.processedFiles.fetch_add(1);
                Report(run, relativePath);
            }
        }
    } catch (...) {
        // Nothing here takes memory or throws.
        auto error = std::current_exception();
        run.RecordError(error);
        // A large file taken but not reached: its chunk rows must not wait for this worker.
        if (taken) {
            for (auto& rest : *taken) {
                if (auto* huge = std::get_if<HugeItem>(&rest)) huge->ChunkIds->CloseAndClear(error);
            }
        }
        // The run fails: the producer and the other workers stop instead of waiting for this one.
        run.work.CloseAndClear(error);
        // Cancelling reaches threads busy or waiting elsewhere than on the work queue. It comes
        // last, after the error is recorded and the queues are closed, so a throwing callback
        // cannot prevent those steps.
        try {
            run.linked->Cancel();
        } catch (...) {
            // a callback's own failure: the run's error is the one above
        }
    }
}

} // namespace kavel
