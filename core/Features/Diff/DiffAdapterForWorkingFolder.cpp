/*
 * Turns a folder walk into diff rows, pulled one at a time through Next(). The first call starts a
 * producer that filters entries into m_work and workers that turn them into rows in m_results,
 * from which the caller pops. When threads are refused, the caller's own thread takes over the
 * hashing (HashHere) or the whole walk (WalkHere). The tasks share the two queues, a cancellation
 * token linked to the caller's, the count of active workers and the first error. Closing a queue
 * tells its reader that nothing more will come, so each way out of a task has to reach its close.
 */
#include "core/Features/Diff/DiffAdapterForWorkingFolder.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Threads/BoundedQueue.h"
#include "core/Common/Threads/KavelOsMemory.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "core/Features/Cas/FileReadStream.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"
#include "core/Features/Diff/DiffPathUtil.h"

namespace kavel {

namespace {

// Holds its own copy of the entry, since a worker reads it after the visitor call that supplied it
// has returned.
struct WorkItem {
    WorkingFolderEntry Entry;
    std::string NormalizedLogicalPath;
};

// Thrown inside the walk's visitor to stop it once another task has failed.
struct StopWalk {};

// Size and time are the ones the walk recorded, while the hash is of the content as it is read
// now.
DiffFile CreateDiffForRegularFile(const WorkingFolderEntry& entry, const std::string& path,
                                  const IHashCalculator& hasher, const CancellationToken& token) {
    std::string hash;
    try {
        // A file replaced by a symbolic link since the walk is not followed, so content from
        // elsewhere is never hashed under this path.
        FileReadStream stream = FileReadStream::Open(entry.PhysicalPath, posix::FollowLinks::No);
        hash = hasher.ComputeHash(stream, token);
    } catch (const IoError& error) {
        // What ran out is said as such; only a file that could not be read is this file's failure.
        if (ResourceFailure::IsResourceFailure(error)) ResourceFailure::RethrowNamed("hashing '" + entry.LogicalPath + "'");
        throw InvalidOperationError("Failed to read file for diff hashing: '" + entry.PhysicalPath + "' (logical: '" +
                                    entry.LogicalPath + "')");
    }
    DiffFile row;
    row.Path = path;
    row.HashAlg = DiffAdapterForWorkingFolder::kHashAlgorithm;
    row.ContentHash = std::move(hash);
    row.Size = entry.Length;
    row.LastWriteTimeUtc = entry.LastWriteTimeUtcTicks;
    row.Kind = DiffEntryKind::RegularFile;
    return row;
}

// Hash algorithm, size and time stay unset, so two folder rows with the same path are equal
// whatever their timestamps.
DiffFile CreateDiffForDirectory(const std::string& path) {
    DiffFile row;
    row.Path = path;
    row.ContentHash = kDiffDirectoryHash;
    row.Kind = DiffEntryKind::Directory;
    return row;
}

DiffFile CreateDiffForSymlink(const WorkingFolderEntry& entry, const std::string& path, const char* linkKind) {
    DiffFile row;
    row.Path = path;
    row.HashAlg = DiffAdapterForWorkingFolder::kHashAlgorithm;
    // An absent target becomes an empty string, which keeps LinkTarget and the hash in step. A
    // "file" link to "../a" gets the hash "L|file|../a"; the link is never opened.
    const std::string target = entry.LinkTarget.value_or("");
    row.ContentHash = MakeSymlinkContentHash(linkKind, target);
    // Zero or negative ticks count as no known time and leave the field unset.
    if (entry.LastWriteTimeUtcTicks > 0) row.LastWriteTimeUtc = entry.LastWriteTimeUtcTicks;
    row.Kind = DiffEntryKind::Symlink;
    row.LinkKind = linkKind;
    row.LinkTarget = target;
    return row;
}

// One enumeration's pipeline. Owned by the stream; its destructor stops and joins every thread.
class Pipeline {
public:
    Pipeline(std::shared_ptr<const IWorkingFolderFileSource> source, std::shared_ptr<const IHashCalculator> hasher,
             int workers, DiffOptions options, CancellationToken token)
        : m_source(std::move(source)), m_hasher(std::move(hasher)), m_workers(workers), m_options(std::move(options)),
          m_callerToken(std::move(token)) {}

    ~Pipeline() { Stop(); }

    std::optional<DiffFile> Next() {
        if (!m_started) Start();
        if (m_walkedHere) {
            if (m_walkedHere->empty()) return std::nullopt;
            DiffFile row = std::move(m_walkedHere->front());
            m_walkedHere->pop_front();
            return row;
        }
        if (m_hashHere) return HashHere();
        // Waits on the caller's token, not m_token: Record cancels m_token on an error, and the
        // rows queued before it must still reach the reader.
        std::optional<DiffFile> row = m_results->Pop(m_callerToken);
        if (row) return row;
        // Nothing left to pop. The threads are joined before the error is read, so that one
        // recorded late is not missed.
        Stop();
        if (auto error = FirstError()) std::rethrow_exception(error);
        return std::nullopt;
    }

private:
    void Start() {
        // Set before the argument checks, so Stop can also run after a Start that threw halfway;
        // that is why Stop tests each pointer before using it.
        m_started = true;
        if (!m_source) throw ArgumentNullError("source");
        if (!m_hasher) throw ArgumentNullError("hashCalculator");
        if (m_workers < 1) throw ArgumentOutOfRangeError("maxDegreeOfParallelism", "maxDegreeOfParallelism must be > 0.");
        const auto comparer = DiffPathUtil::GetPathComparer(m_options.PathComparison);
        // Must be ready before the producer starts, because that thread reads it without a lock.
        m_filter = DiffPathUtil::CreatePrefixFilter(DiffPathUtil::NormalizePrefix(m_options.PathPrefix, m_options.PathPrefixRule), comparer);
        // The hashing workers hold a read buffer each.
        m_workers = KavelOsMemory::CapWorkersToBudget(m_workers, KavelOsMemory::kLightWorkerBytes);
        const auto workers = static_cast<std::size_t>(m_workers);
        // Sized by the capped worker count: 4 workers allow 128 waiting items and 16 waiting rows.
        // The bounds let a slow reader hold back the workers and, through them, the walk.
        m_work = std::make_unique<BoundedQueue<WorkItem>>(32 * workers);
        m_results = std::make_unique<BoundedQueue<DiffFile>>(4 * workers);
        // Linked one way: the caller's cancellation reaches m_token, but cancelling the pipeline
        // leaves the caller's token untouched.
        m_cancel = CancellationSource::CreateLinked(m_callerToken);
        m_token = m_cancel->Token();
        // Set before any worker starts, since a fast one may count itself out before TryStartUpTo
        // returns.
        m_activeWorkers = m_workers;
        try {
            m_threads.Start([this] { Produce(); });
        } catch (const ThreadStartError&) {
            WalkHere();
            return;
        }
        try {
            // Fewer workers when the system refuses more threads (those that never started count as
            // ended); none: the caller hashes each file as it asks for the next row.
            const std::size_t started = m_threads.TryStartUpTo(workers, [this] { Work(); });
            m_hashHere = started == 0;
            const int missing = m_workers - static_cast<int>(started);
            // fetch_sub returns the count before the subtraction. With 4 wanted and 3 started,
            // missing is 1: if the 3 have already ended, the count is 1 and the queue is closed
            // here, as no worker is left to do it. If one still runs, the count is 2 and that
            // worker closes it later.
            if (!m_hashHere && missing > 0 && m_activeWorkers.fetch_sub(missing) == missing) m_results->Close();
        } catch (...) {
            // The producer is already running and uses this object, so it is joined before the
            // exception leaves.
            Stop();
            throw;
        }
    }

    // The system refuses the walk its thread: the walk runs here, at the first row asked for, and
    // keeps its rows (the other side of a diff is held whole as well) for the calls that follow.
    void WalkHere() {
        // Having a value, even an empty deque, is what tells Next that the walk was made here.
        m_walkedHere.emplace();
        m_source->EnumerateEntries(
            [this](const WorkingFolderEntry& entry) {
                m_callerToken.ThrowIfCancellationRequested();
                if (entry.IsBoundary()) return;
                std::string path = DiffPathUtil::NormalizePath(entry.LogicalPath, BackslashRule::NameCharacter);
                if (path.empty() || !m_filter.IsMatch(path)) return;
                if (auto row = DiffAdapterForWorkingFolder::CreateRow(entry, path, *m_hasher, m_callerToken)) {
                    m_walkedHere->push_back(std::move(*row));
                }
            },
            m_callerToken);
    }

    // No worker could start: the next queued file is hashed on the caller's thread.
    std::optional<DiffFile> HashHere() {
        // Loops because an entry may give no row. A failed hash goes straight to the caller
        // without passing through Record, whereas a failed walk surfaces only after the items
        // queued before it.
        while (std::optional<WorkItem> item = m_work->Pop(m_callerToken)) {
            m_callerToken.ThrowIfCancellationRequested();
            if (auto row = DiffAdapterForWorkingFolder::CreateRow(item->Entry, item->NormalizedLogicalPath, *m_hasher,
                                                                  m_callerToken)) {
                return row;
            }
        }
        Stop();
        if (auto error = FirstError()) std::rethrow_exception(error);
        return std::nullopt;
    }

    // Runs in the workers' catch blocks: throws nothing, so that the worker still counts itself out.
    void Record(std::exception_ptr error) noexcept {
        {
            // The error is stored before Cancel is called. In the other order, a task woken by the
            // cancellation could record its own cancellation error first and hide the real cause.
            std::lock_guard lock(m_errorMutex);
            if (!m_firstError) m_firstError = std::move(error);
        }
        try {
            m_cancel->Cancel();
        } catch (...) {
            // a callback's own failure: the first error is kept above
        }
    }

    std::exception_ptr FirstError() {
        std::lock_guard lock(m_errorMutex);
        return m_firstError;
    }

    void Produce() {
        try {
            m_source->EnumerateEntries(
                [this](const WorkingFolderEntry& entry) {
                    m_token.ThrowIfCancellationRequested();
                    if (FirstError()) throw StopWalk();
                    if (entry.IsBoundary()) return;
                    std::string path = DiffPathUtil::NormalizePath(entry.LogicalPath, BackslashRule::NameCharacter);
                    if (path.empty() || !m_filter.IsMatch(path)) return;
                    // A refused push ends the walk quietly: StopWalk is caught below and not
                    // recorded as an error.
                    if (!m_work->Push(WorkItem{entry, std::move(path)}, m_token)) throw StopWalk();
                },
                m_token);
        } catch (const StopWalk&) {
        } catch (...) {
            Record(std::current_exception());
        }
        // Reached after success, stop and failure alike; without it the workers would wait for
        // items forever.
        m_work->Close();
    }

    void Work() {
        try {
            while (true) {
                std::optional<WorkItem> item = m_work->Pop(m_token);
                if (!item) break;
                m_token.ThrowIfCancellationRequested();
                const std::optional<DiffFile> row =
                    DiffAdapterForWorkingFolder::CreateRow(item->Entry, item->NormalizedLogicalPath, *m_hasher, m_token);
                // A kind without a row is skipped and the loop goes on; a refused push means
                // nobody will read more, so the worker ends.
                if (row && !m_results->Push(*row, m_token)) break;
            }
        } catch (...) {
            Record(std::current_exception());
        }
        // The old count is returned, so of three workers the last to leave sees 1 and closes the
        // results. Closing earlier would lose the rows of those still hashing.
        if (m_activeWorkers.fetch_sub(1) == 1) m_results->Close();
    }

    // Cancels the pipeline, drops queued items and waits for every thread. Runs once.
    void Stop() noexcept {
        if (m_stopped || !m_started) return;
        m_stopped = true;
        if (m_cancel) {
            // Only a caller-side stop: a finished pipeline's token is cancelled harmlessly.
            m_cancel->Cancel();
        }
        // Both queues are closed before the join, because a worker blocked on a full result queue,
        // or a producer on a full work queue, might otherwise never end.
        if (m_work) m_work->CloseAndClear();
        if (m_results) m_results->CloseAndClear();
        if (auto error = m_threads.JoinAndTakeError()) {
            std::lock_guard lock(m_errorMutex);
            // Kept only when no task has recorded an error of its own.
            if (!m_firstError) m_firstError = std::move(error);
        }
    }

    std::shared_ptr<const IWorkingFolderFileSource> m_source;
    std::shared_ptr<const IHashCalculator> m_hasher;
    int m_workers;
    DiffOptions m_options;
    CancellationToken m_callerToken;

    // These flags and m_walkedHere are touched only by the thread that calls Next or destroys the
    // pipeline, so they need no lock.
    bool m_started = false;
    bool m_stopped = false;
    std::optional<std::deque<DiffFile>> m_walkedHere;  // the rows of a walk made on the caller's thread
    bool m_hashHere = false;                            // no worker: the caller hashes
    DiffPathUtil::PrefixFilter m_filter;
    std::unique_ptr<BoundedQueue<WorkItem>> m_work;
    std::unique_ptr<BoundedQueue<DiffFile>> m_results;
    std::shared_ptr<CancellationSource> m_cancel;
    CancellationToken m_token;
    std::atomic<int> m_activeWorkers{0};
    // Guards m_firstError, which the producer, the workers and the caller all access.
    std::mutex m_errorMutex;
    std::exception_ptr m_firstError;
    WorkerGroup m_threads;  // last: joined by Stop before the members they use go
};

} // namespace

// Keeps no state of its own, so the workers call it at the same time on one shared hasher. A hard
// link is hashed like any other file, once for each path it appears under.
std::optional<DiffFile> DiffAdapterForWorkingFolder::CreateRow(const WorkingFolderEntry& entry,
                                                               const std::string& normalizedPath,
                                                               const IHashCalculator& hashCalculator,
                                                               const CancellationToken& token) {
    switch (entry.Kind) {
    case WorkingFolderEntryKind::RegularFile:
    case WorkingFolderEntryKind::Hardlink:
        return CreateDiffForRegularFile(entry, normalizedPath, hashCalculator, token);
    case WorkingFolderEntryKind::RealDirectory: return CreateDiffForDirectory(normalizedPath);
    case WorkingFolderEntryKind::SymlinkFile: return CreateDiffForSymlink(entry, normalizedPath, "file");
    case WorkingFolderEntryKind::SymlinkDirectory: return CreateDiffForSymlink(entry, normalizedPath, "directory");
    case WorkingFolderEntryKind::SymlinkUnknown: return CreateDiffForSymlink(entry, normalizedPath, "unknown");
    default: return std::nullopt;
    }
}

DiffFileStream DiffAdapterForWorkingFolder::ToDiffFiles(std::shared_ptr<const IWorkingFolderFileSource> source,
                                                        std::shared_ptr<const IHashCalculator> hashCalculator,
                                                        int maxDegreeOfParallelism, DiffOptions options,
                                                        CancellationToken token) {
    // The stream's function owns the pipeline, so releasing its last copy runs the destructor,
    // which stops the threads.
    auto pipeline = std::make_shared<Pipeline>(std::move(source), std::move(hashCalculator), maxDegreeOfParallelism,
                                               std::move(options), std::move(token));
    return MakeManifestRowStream<DiffFile>([pipeline]() { return pipeline->Next(); });
}

} // namespace kavel
