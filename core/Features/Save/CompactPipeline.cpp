#include "core/Features/Save/CompactPipeline.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <thread>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Threads/BoundedQueue.h"
#include "core/Common/Threads/KavelOsMemory.h"
#include "core/Common/Threads/WorkerThreads.h"

namespace kavel {

namespace {

constexpr const char* kDirEnterMarker = WorkingFolderEntry::kDirEnterMarker;
constexpr const char* kDirExitMarker = WorkingFolderEntry::kDirExitMarker;

} // namespace

CompactPipeline::CompactPipeline(CompactPlanner* planner, CompactExecutor* executor, int maxDegreeOfParallelism,
                                 SaveTreeBuilder* treeBuilder)
    : m_planner(planner), m_executor(executor), m_treeBuilder(treeBuilder) {
    if (!m_planner) throw ArgumentNullError("planner");
    if (!m_executor) throw ArgumentNullError("executor");
    if (!m_treeBuilder) throw ArgumentNullError("treeBuilder");
    if (maxDegreeOfParallelism <= 0) throw ArgumentOutOfRangeError("maxDegreeOfParallelism");
    m_parallelism = KavelOsMemory::CapWorkersToBudget(std::min(maxDegreeOfParallelism, posix::ProcessorCount()),
                                                      m_executor->BytesPerWorker());
    m_executor->SetWorkerCount(m_parallelism);
    m_executor->SetFileCompletedCallback([builder = m_treeBuilder](const std::string& path, const std::string& hash,
                                                                   std::int64_t length, std::int64_t ticks) {
        builder->OnFileCompleted(path, hash, length, ticks);
    });
}

std::size_t CompactPipeline::ChannelCapacity() const noexcept {
    return std::max<std::size_t>(kMinChannelCapacity, 2 * static_cast<std::size_t>(m_parallelism));
}

std::map<std::string, std::int32_t> CompactPipeline::SkipCounts() const {
    std::lock_guard lock(m_skipMutex);
    return m_skipCounts;
}

void CompactPipeline::AddSkipCount(const std::string& reason) {
    std::lock_guard lock(m_skipMutex);
    ++m_skipCounts[reason];
}

std::string CompactPipeline::MapSpecialReason(const std::optional<std::string>& marker) {
    if (marker) {
        // Names that are not valid UTF-8 are never stored lossily; they are reported like special files.
        for (const char* known : {WorkingFolderEntry::kFifo, WorkingFolderEntry::kSocket, WorkingFolderEntry::kCharDevice,
                                  WorkingFolderEntry::kBlockDevice, WorkingFolderEntry::kInvalidUtf8Name,
                                  WorkingFolderEntry::kInvalidUtf8LinkTarget})
            if (*marker == known) return known;
    }
    return "special_other";
}

void CompactPipeline::Run(const IWorkingFolderFileSource& source, const SaveProgressSink& progress,
                          const CancellationToken& token) {
    {
        std::lock_guard lock(m_skipMutex);
        m_skipCounts.clear();
    }
    m_totalFiles = m_totalBytes = m_symlinks = m_directories = m_processedFiles = m_processedBytes = 0;
    m_storedBytesDelta = 0;
    m_totalsFinalized = false;

    BoundedQueue<Batch> channel(ChannelCapacity());
    std::mutex errorsMutex;  // guards fileErrors and workerFailure
    std::vector<std::exception_ptr> fileErrors;
    std::exception_ptr workerFailure;  // an error outside per-file work; stops the run
    std::atomic<bool> workerCanceled{false};

    // untilEmpty: only the batches queued now (the producer working on its own thread where no
    // worker could start), never waiting for more.
    auto work = [&](bool untilEmpty) {
        try {
            std::vector<std::string> paths;
            paths.reserve(kBatchSize);
            while (true) {
                std::optional<Batch> next;
                if (untilEmpty) {
                    std::deque<Batch> one;
                    if (channel.TryPopMany(one, 1) == 1) next = std::move(one.front());
                } else {
                    next = channel.Pop(token);
                }
                if (!next) break;  // closed and drained, or (untilEmpty) empty
                const Batch batch = std::move(*next);
                std::optional<std::unordered_map<std::string, FileMetaCacheEntry>> prefetched;
                if (m_planner->SupportsPrefetch()) {
                    paths.clear();
                    for (const auto& item : batch) paths.push_back(item.LogicalPath);
                    try {
                        prefetched = m_planner->Prefetch(paths, token);
                    } catch (const OperationCanceledError&) {
                        throw;
                    } catch (...) {
                        prefetched.reset();  // each file looks itself up
                    }
                }
                // With the cache rows at hand, each file's decision is known before its turn: the
                // files that will be read are announced to the kernel a few files ahead, so that
                // their reads overlap (a cold cache otherwise leaves each worker waiting on one read).
                // Per file: 0 not decided yet, 1 read it, 2 reuse its row (the batch's map holds it).
                std::vector<std::uint8_t> decisions(batch.size(), 0);
                auto rowOf = [&](std::size_t index) -> const FileMetaCacheEntry* {
                    auto it = prefetched->find(batch[index].LogicalPath);
                    return it == prefetched->end() ? nullptr : &it->second;
                };
                auto mustProcess = [&](std::size_t index) {
                    if (decisions[index] == 0) decisions[index] = m_planner->MustProcess(batch[index], rowOf(index)) ? 1 : 2;
                    return decisions[index] == 1;
                };
                auto announce = [&](std::size_t index) {
                    if (index >= batch.size()) return;
                    const auto& item = batch[index];
                    if (item.Length <= 0 || item.Length > kAnnounceMaxBytes) return;
                    try {
                        if (mustProcess(index)) posix::AnnounceRead(item.PhysicalPath);
                    } catch (...) {
                        // The file's own turn reports it.
                    }
                };
                if (prefetched) {
                    for (std::size_t i = 0; i < kAnnounceAhead; ++i) announce(i);
                }
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    const auto& item = batch[i];
                    try {
                        if (prefetched) {
                            announce(i + kAnnounceAhead);
                            const bool process = mustProcess(i);
                            ProcessFile(item, process, process ? nullptr : rowOf(i), progress, token);
                        } else {
                            const auto decision = m_planner->ShouldProcess(item, token);
                            ProcessFile(item, decision.Process, decision.Entry ? &*decision.Entry : nullptr, progress,
                                        token);
                        }
                    } catch (const OperationCanceledError&) {
                        throw;
                    } catch (...) {
                        // What ran out is named with the file it stopped.
                        auto error =
                            ResourceFailure::Named(std::current_exception(), "saving '" + item.LogicalPath + "'");
                        std::lock_guard lock(errorsMutex);
                        fileErrors.push_back(std::move(error));
                    }
                }
            }
        } catch (const OperationCanceledError&) {
            workerCanceled = true;
            channel.CloseAndClear();
        } catch (...) {
            {
                std::lock_guard lock(errorsMutex);
                if (!workerFailure) workerFailure = std::current_exception();
            }
            // Nobody may be left waiting on a channel that no worker drains.
            channel.CloseAndClear();
        }
    };

    auto worker = [&work] { work(false); };

    WorkerGroup workers;
    std::exception_ptr producerError;
    bool producerCanceled = false;
    struct DrainHere {
        std::function<void()>& slot;
        ~DrainHere() { slot = nullptr; }
    } drainHere{m_drainHere};
    try {
        // Fewer workers when the system refuses more threads; none: the producer does their work,
        // each time the channel is full and once it is closed.
        if (workers.TryStartUpTo(static_cast<std::size_t>(m_parallelism), worker) == 0) {
            m_drainHere = [&work] { work(true); };
        }
        PendingBatch pending;
        source.EnumerateEntries(
            [&](const WorkingFolderEntry& entry) {
                token.ThrowIfCancellationRequested();
                Dispatch(entry, channel, pending, token);
            },
            token);
        Flush(channel, pending, token);
        channel.Close();
        if (m_drainHere) work(false);
    } catch (const OperationCanceledError&) {
        producerCanceled = true;
        channel.CloseAndClear();
    } catch (...) {
        producerError = std::current_exception();
        channel.Close(producerError);
    }
    if (auto error = workers.JoinAndTakeError()) {
        std::lock_guard lock(errorsMutex);
        if (!workerFailure) workerFailure = error;
    }

    if (workerCanceled || token.IsCancellationRequested()) throw OperationCanceledError();
    if (workerFailure) std::rethrow_exception(workerFailure);
    if (producerCanceled) throw OperationCanceledError();
    if (producerError) std::rethrow_exception(producerError);

    if (m_totalFiles == 0 && m_symlinks == 0 && m_directories == 0)
        throw InvalidOperationError(
            "No eligible entries to compact (workspace is empty or all entries are ignored).");

    // The snapshot's totals count the bytes stored, as its tree and contents do.
    m_totalBytes += m_storedBytesDelta.exchange(0);
    m_totalsFinalized = true;
    if (progress) {
        progress(SaveProgress{m_processedFiles.load(), m_totalFiles.load(), m_processedBytes.load(),
                              m_totalBytes.load(), std::nullopt, true});
        m_processedFiles = m_totalFiles.load();
        m_processedBytes = m_totalBytes.load();
        progress(SaveProgress{m_totalFiles.load(), m_totalFiles.load(), m_totalBytes.load(), m_totalBytes.load(),
                              std::nullopt, true});
    }
    if (!fileErrors.empty())
        throw AggregateError("Compact pipeline encountered one or more errors.", std::move(fileErrors));
}

void CompactPipeline::Flush(BoundedQueue<Batch>& channel, PendingBatch& pending, const CancellationToken& token) {
    if (pending.items.empty()) return;
    Batch batch = std::move(pending.items);
    pending.items = Batch();
    pending.items.reserve(kBatchSize);
    pending.bytes = 0;
    // Working here: the channel is emptied before it is full, so the push never waits.
    if (m_drainHere && channel.Size() >= channel.Capacity()) m_drainHere();
    if (!channel.Push(std::move(batch), token)) {
        // The channel was closed because the workers stopped; their error ends the run.
        throw OperationCanceledError();
    }
}

void CompactPipeline::Dispatch(const WorkingFolderEntry& entry, BoundedQueue<Batch>& channel, PendingBatch& pending,
                               const CancellationToken& token) {
    switch (entry.Kind) {
        case WorkingFolderEntryKind::RealDirectory:
            if (entry.SpecialKind && *entry.SpecialKind == kDirEnterMarker) {
                m_treeBuilder->OnDirectoryEnter(entry.LogicalPath);
            } else if (entry.SpecialKind && *entry.SpecialKind == kDirExitMarker) {
                m_treeBuilder->OnDirectoryExit(entry.LogicalPath);
            } else {
                ++m_directories;
                m_treeBuilder->OnDirectoryListed(entry.LogicalPath);
            }
            return;
        case WorkingFolderEntryKind::SymlinkFile:
        case WorkingFolderEntryKind::SymlinkDirectory:
        case WorkingFolderEntryKind::SymlinkUnknown: {
            ++m_symlinks;
            const char* linkKind = entry.Kind == WorkingFolderEntryKind::SymlinkFile        ? "file"
                                   : entry.Kind == WorkingFolderEntryKind::SymlinkDirectory ? "directory"
                                                                                            : "unknown";
            if (!entry.LinkTarget)
                throw IoError("Symlink target is missing. Path='" + entry.PhysicalPath + "'");
            m_treeBuilder->OnSymlinkListed(entry.LogicalPath, linkKind, *entry.LinkTarget);
            return;
        }
        case WorkingFolderEntryKind::SpecialFile:
            AddSkipCount(MapSpecialReason(entry.SpecialKind));
            return;
        case WorkingFolderEntryKind::Hardlink:
            AddSkipCount("hardlink_detected");
            [[fallthrough]];
        case WorkingFolderEntryKind::RegularFile: {
            WorkingFolderFileItem item{entry.LogicalPath, entry.PhysicalPath, entry.Length, entry.LastWriteTimeUtcTicks,
                                       entry.Inode, entry.ChangeTimeUtcTicks};
            m_treeBuilder->OnFileDiscovered(entry.LogicalPath);
            ++m_totalFiles;
            m_totalBytes += entry.Length;
            // A batch ends once it holds kBatchBytes of file content, so that large files go to
            // different workers instead of queuing behind each other in one batch.
            // A smaller batch goes at once while no batch waits, so that idle workers get work.
            pending.bytes += item.Length;
            pending.items.push_back(std::move(item));
            if (pending.items.size() >= kBatchSize || pending.bytes >= kBatchBytes ||
                ((pending.items.size() >= kEagerBatchFiles || pending.bytes >= kEagerBatchBytes) && channel.Size() == 0)) {
                Flush(channel, pending, token);
            }
            return;
        }
    }
    throw IoError("Unknown entry kind '" + std::to_string(static_cast<int>(entry.Kind)) + "'. Path='" +
                  entry.PhysicalPath + "'");
}

void CompactPipeline::ProcessFile(const WorkingFolderFileItem& item, bool process, const FileMetaCacheEntry* entry,
                                  const SaveProgressSink& progress, const CancellationToken& token) {
    // Bytes advance with every chunk read, so a large file shows its progress while it is read; the
    // file's length is counted in full once it is done.
    std::int64_t counted = 0;
    std::function<void(std::int64_t)> onBytesRead;
    if (progress && item.Length >= kChunkProgressMinFileBytes) {
        onBytesRead = [&](std::int64_t bytes) {
            if (counted + bytes > item.Length) return;
            counted += bytes;
            const std::int64_t total = (m_processedBytes += bytes);
            progress(SaveProgress{m_processedFiles.load(), m_totalFiles.load(), total, m_totalBytes.load(),
                                  item.LogicalPath, m_totalsFinalized.load()});
        };
    }
    const auto stored =
        m_executor->ProcessFile(item, process, entry, token, onBytesRead);
    if (stored.Length != item.Length) m_storedBytesDelta += stored.Length - item.Length;
    if (progress) {
        const std::int64_t done = ++m_processedFiles;
        const std::int64_t bytes = (m_processedBytes += item.Length - counted);
        progress(SaveProgress{done, m_totalFiles.load(), bytes, m_totalBytes.load(), item.LogicalPath,
                              m_totalsFinalized.load()});
    }
}

} // namespace kavel
