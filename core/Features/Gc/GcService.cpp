#include "core/Features/Gc/GcService.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Fs/LayoutFolderGuard.h"
#include "core/Common/Fs/ScratchFolder.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Threads/BoundedQueue.h"
#include "core/Common/Threads/KavelOsMemory.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/FileMetaCacheFile.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestTablesCheck.h"
#include "core/Features/Delete/SnapshotTrashRecovery.h"
#include "core/Features/Gc/GcBinaryBucketReader.h"
#include "core/Features/Gc/GcFileWriter.h"
#include "core/Features/Gc/GcManifestCheck.h"
#include "core/Features/Gc/GcProgressHub.h"
#include "core/Features/Gc/GcSnapshotFolderSweep.h"
#include "core/Features/Gc/GcSpillRun.h"
#include "core/Features/Gc/GcTempFolderCleaner.h"

namespace kavel {

// A run, in order:
//  1. Check the options; start the clock; start the progress hub (phase 0).
//  2. Check the snapshot tables against their indexes (ManifestTablesCheck.h); not a dry run:
//     remove what killed saves and fuses left pending (the same check comes first, and the check
//     of every table before any row goes), then heal deletions interrupted between staging and
//     commit (their folders go back from the trash), so that marking sees every live snapshot
//     with its folder.
//  3. Not a dry run: remove the private temporary folders killed runs left in the system
//     temporary folder (ScratchFolder.h). Create the run folder .kavel/tmp/gc/<stamp>_<hex>, or a
//     private one in the system temporary folder where .kavel/tmp is full or short of room for
//     the spill; a spill under .kavel/tmp that meets a full disk before any unlink starts the run
//     again with the run folder there.
//  4. Phase 1, marking: every tree hash and chunk id reachable from a finalized snapshot goes to
//     bucket files; a manifest with neither finalized nor deleted snapshots refuses the run. The
//     marking checks the manifest as it goes (GcManifestCheck.h), every table against its
//     indexes included: a damaged one ends the run with ManifestDamagedError before anything
//     else is removed, in a dry run too (saying "nothing more was removed" once the clean-up of
//     step 2 or a later step removed something).
//  5. Not a dry run: move the snapshot folders that no manifest row names into the trash and
//     remove killed note writes' temporary files (GcSnapshotFolderSweep.h); then clear
//     .kavel/tmp, keeping recovery data, live trash and this run's folder. Only now, so a
//     refused or failed marking destroys nothing.
//  6. With CleanCas: sweep unreachable trees rows; phase 2, spill every chunk file to buckets;
//     phase 3, compare bucket by bucket and write the garbage buckets.
//  7. Not a dry run, garbage found: write deleted_ids.txt, purge those ids from the file-metadata
//     cache in one transaction (a failure stops the run before any unlink), then phase 4: delete
//     the garbage with P deleters, counting real unlinks only; any failed unlink fails the run.
//  8. Sweep unreachable tree-object files and damaged chunk files; then the chunk, tree-object and
//     repair-shard files that a killed writer left under their temporary names (found by the
//     walks of steps 6 and 8, and one of the shard folders; the repository lock keeps every live
//     writer out, so each is a leftover).
//  9. With CleanCacheDb: phase 5, maintain the cache database.
// 10. Phase 6; stop the hub; remove the run folder (also on failure).

namespace {

constexpr std::size_t kDeleteQueueCapacity = 4096;

// Whether the file system of folder has (next to) no room left: the disk is full.
bool IsDiskFull(const std::string& folder) {
    constexpr std::uint64_t kNearlyFull = 1024 * 1024;
    const auto free = posix::FreeSpaceBytes(folder);
    return free && *free < kNearlyFull;
}

} // namespace

void GcService::GuardLayout(const std::string& workspaceRoot) {
    // The fixed folders of .kavel/tmp that the collection clears or keeps.
    static constexpr const char* kTempFolders[] = {
        ".kavel/tmp", ".kavel/tmp/gc", ".kavel/tmp/trash", ".kavel/tmp/repair",
        ".kavel/tmp/repair-run", ".kavel/tmp/restore-stash", ".kavel/tmp/restore-moved",
    };
    LayoutFolderGuard::EnsureSafe(workspaceRoot, {LayoutFolder::Kavel, LayoutFolder::Store, LayoutFolder::Cas,
                                                  LayoutFolder::Trees, LayoutFolder::Repair, LayoutFolder::Manifests,
                                                  LayoutFolder::Snapshots});
    LayoutFolderGuard::EnsureFanOutSafe(workspaceRoot, {LayoutFolder::Cas, LayoutFolder::Trees, LayoutFolder::Repair});
    for (const char* folder : kTempFolders) LayoutFolderGuard::EnsureFolderSafe(workspaceRoot, folder);
}

GcService::GcService(std::shared_ptr<IGcManifestSource> manifestSource, std::shared_ptr<IGcCasStore> casStore,
                     std::shared_ptr<IGcCacheDbMaintenance> cacheDb)
    : m_manifestSource(std::move(manifestSource)), m_casStore(std::move(casStore)), m_cacheDb(std::move(cacheDb)) {
    if (!m_manifestSource) throw ArgumentNullError("manifestSource");
    if (!m_casStore) throw ArgumentNullError("casStore");
    if (!m_cacheDb) throw ArgumentNullError("cacheDb");
}

GcReport GcService::Run(const GcOptions& requested, const ProgressSink& progress, const CancellationToken& token) {
    GcOptions options = requested;
    if (options.MaxDegreeOfParallelism >= 1) {
        options.MaxDegreeOfParallelism =
            KavelOsMemory::CapWorkersToBudget(options.MaxDegreeOfParallelism, kBytesPerWorker);
    }
    if (TextUtil::IsBlank(options.WorkspaceRoot)) throw ArgumentError("WorkspaceRoot is required.", "options");
    if (options.MaxDegreeOfParallelism < 1) throw ArgumentOutOfRangeError("MaxDegreeOfParallelism");
    if (options.BucketPrefixLength < 1 || options.BucketPrefixLength > 4) {
        throw ArgumentOutOfRangeError("BucketPrefixLength", "BucketPrefixLength must be between 1 and 4.");
    }
    if (!options.DryRun) ScratchFolder::RemoveAbandoned();
    // A run whose spill under .kavel/tmp meets a full disk starts again with its spill in the
    // system temporary folder: no chunk was unlinked yet, and every step before may run again.
    Attempt attempt;
    try {
        return Run(options, progress, ScratchFolder::Place::Workspace, attempt, token);
    } catch (const IoError& error) {
        const bool full = error.ErrorNumber() == ENOSPC || error.ErrorNumber() == EDQUOT;
        if (!full || !attempt.SpillInWorkspace || attempt.Deleting) throw;
    }
    attempt.SpillInWorkspace = false;
    return Run(options, progress, ScratchFolder::Place::System, attempt, token);
}

GcReport GcService::Run(const GcOptions& options, const ProgressSink& progress, ScratchFolder::Place place,
                        Attempt& attempt, const CancellationToken& token) {
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<GcProgressHub> hub;
    if (progress) {
        hub = std::make_unique<GcProgressHub>(progress);
        hub->SetPhase(0);
    }
    auto setPhase = [&](std::int32_t phase) {
        if (hub) hub->SetPhase(phase);
    };
    auto request = [&] {
        if (hub) hub->RequestReport();
    };

    GcReport report;
    std::unique_ptr<GcSpillRun> run;
    // Whether the run may have removed something yet: a damaged manifest found afterwards must not
    // say that nothing was removed.
    bool& removing = attempt.Removing;
    try {
        // Before anything is removed: the snapshot tables are checked against their indexes, and
        // what killed saves and fuses left pending goes (only the check in a dry run).
        const std::string manifest = KavelPaths::GetManifestDbPath(options.WorkspaceRoot);
        if (options.DryRun) {
            ManifestTablesCheck::Require(manifest, ManifestTableSet::Snapshots, token);
        } else {
            removing = ManifestDb::CleanupIncompleteSnapshots(manifest, token) > 0 || removing;
        }
        std::vector<std::string> liveTrash;
        if (!options.DryRun) {
            liveTrash = GcManifestCheck::RethrowingDamage(
                [&] { return SnapshotTrashRecovery::HealInterruptedDeletes(options.WorkspaceRoot,
                                                                  SnapshotTrashRecovery::Names::All)
                                  .LiveTrashRoots; });
        }
        token.ThrowIfCancellationRequested();
        run = GcSpillRun::Create(options.WorkspaceRoot, options.BucketPrefixLength, options.MaxDegreeOfParallelism,
                                 place);
        attempt.SpillInWorkspace = run->InWorkspace();

        setPhase(1);
        if (hub) {
            hub->ManifestsScanned.store(0);
            hub->SetManifestScanCounters(0, 0, 0);
        }
        const std::int64_t manifests = GcManifestCheck::RethrowingDamage(
            [&] { return SpillReachableIds(options, *run, hub.get(), Evidence::Required, token); });

        removing = removing || !options.DryRun;
        if (!options.DryRun) GcSnapshotFolderSweep::Run(options.WorkspaceRoot, token);
        if (!options.DryRun && options.CleanTemp) {
            GcTempFolderCleaner::Clear(options.WorkspaceRoot, run->RunFolder().Id(), liveTrash, token);
            token.ThrowIfCancellationRequested();
        }

        if (options.CleanCas) {
            // A full disk has no room for the log of the rows' removal: they go once the unlinks
            // made room.
            bool treeRowsLater = false;
            try {
                std::tie(report.ManifestTreeGarbageRows, report.ManifestTreeDeletedRows) =
                    SweepManifestTreeGarbage(options.WorkspaceRoot, *run, !options.DryRun, token);
            } catch (const SqliteError& error) {
                if (options.DryRun || !error.IsDiskFull()) throw;
                treeRowsLater = true;
            }

            std::vector<GcCasEntry> damaged, leftovers;
            setPhase(2);
            if (hub) hub->ManifestsScanned.store(manifests);
            std::tie(report.CasTotalObjects, report.CasTotalBytes) =
                SpillCasEntries(options, *run, hub.get(), damaged, leftovers, token);

            setPhase(3);
            if (hub) {
                hub->CasObjectsScanned.store(report.CasTotalObjects);
                hub->CasBytesScanned.store(report.CasTotalBytes);
            }
            std::tie(report.CasGarbageObjects, report.CasGarbageBytes) = ComputeGarbage(*run, !options.DryRun, token);
            if (hub) {
                hub->GarbageObjects.store(report.CasGarbageObjects);
                hub->GarbageBytes.store(report.CasGarbageBytes);
            }
            request();

            if (!options.DryRun && report.CasGarbageObjects > 0) {
                // The cache must never name a deleted chunk (a save reuses cached chunk lists
                // without reading the file), so its rows go first, in one transaction.
                WriteGarbageIds(*run, token);
                // A full disk has no room for the purge's log, and only the unlinks make room: a
                // cache that is gone names no chunk either. Where that cannot be done, a purge
                // that met a full disk says so.
                const std::string cache = KavelPaths::GetFileMetaDbPath(options.WorkspaceRoot);
                const auto removeOnFullDisk = [&] {
                    token.ThrowIfCancellationRequested();
                    if (!IsDiskFull(PathText::GetDirectoryName(cache)) || !FileMetaCacheFile::Remove(cache)) return false;
                    report.CacheDbRemoved = true;
                    return true;
                };
                bool purged = false;
                try {
                    purged = m_cacheDb->PurgeDeletedCasFromFile(options.WorkspaceRoot, run->RunFolder(),
                                                                std::string(GcSpillRun::kDeletedIdsName), token);
                } catch (const std::exception& error) {
                    if (ResourceFailure::KindOf(error) != ResourceFailure::Kind::DiskFull) throw;
                    if (!removeOnFullDisk()) ResourceFailure::RethrowNamed("purging the file-metadata cache '" + cache + "'");
                    purged = true;
                }
                if (!purged && !removeOnFullDisk()) throw IoError(kCachePurgeFailedMessage);
                setPhase(4);
                if (hub) {
                    hub->DeletedObjects.store(0);
                    hub->DeletedBytes.store(0);
                }
                attempt.Deleting = true;
                std::tie(report.CasDeletedObjects, report.CasDeletedBytes) = DeleteGarbage(options, *run, hub.get(), token);
                if (hub) {
                    hub->DeletedObjects.store(report.CasDeletedObjects);
                    hub->DeletedBytes.store(report.CasDeletedBytes);
                }
                request();
            }

            if (treeRowsLater) {
                // Still no room (nothing was unlinked): unreachable rows harm nothing, and the
                // next run removes them.
                try {
                    std::tie(report.ManifestTreeGarbageRows, report.ManifestTreeDeletedRows) =
                        SweepManifestTreeGarbage(options.WorkspaceRoot, *run, true, token);
                } catch (const SqliteError& error) {
                    if (!error.IsDiskFull()) throw;
                }
            }
            std::tie(report.TreeStoreGarbageFiles, report.TreeStoreDeletedFiles) =
                SweepTreeStoreGarbage(options.WorkspaceRoot, *run, !options.DryRun, leftovers, token);
            run->DiscardFilesOf(run->TreeReachableFolder());
            const FileSweep bad = PurgeFiles(damaged, !options.DryRun, token);
            report.CasBadFilesFound = bad.FilesFound;
            report.CasBadBytesFound = bad.BytesFound;
            report.CasBadFilesDeleted = bad.FilesDeleted;
            report.CasBadBytesDeleted = bad.BytesDeleted;
            CollectShardLeftovers(options.WorkspaceRoot, leftovers, token);
            const FileSweep temporary = PurgeFiles(leftovers, !options.DryRun, token);
            report.TempFilesFound = temporary.FilesFound;
            report.TempBytesFound = temporary.BytesFound;
            report.TempFilesDeleted = temporary.FilesDeleted;
            report.TempBytesDeleted = temporary.BytesDeleted;
            token.ThrowIfCancellationRequested();
        }

        if (options.CleanCacheDb) {
            setPhase(5);
            std::tie(report.CacheDbOptimized, report.CacheDbVacuumed) =
                m_cacheDb->Maintain(options.WorkspaceRoot, options.VacuumCacheDb, token);
        }

        report.Elapsed = std::chrono::steady_clock::now() - started;
        if (hub) {
            hub->ManifestsScanned.store(manifests);
            hub->CasObjectsScanned.store(report.CasTotalObjects);
            hub->CasBytesScanned.store(report.CasTotalBytes);
            hub->GarbageObjects.store(report.CasGarbageObjects);
            hub->GarbageBytes.store(report.CasGarbageBytes);
            hub->DeletedObjects.store(report.CasDeletedObjects);
            hub->DeletedBytes.store(report.CasDeletedBytes);
            hub->SetPhase(6);
        }
    } catch (...) {
        if (hub) hub->Dispose();
        run.reset();
        if (!removing) throw;
        try {
            throw;
        } catch (const ManifestDamagedError& error) {
            throw ManifestDamagedError(error.FirstProblem(), ManifestDamagedError::Before::SomethingRemoved);
        }
    }
    if (hub) hub->Dispose();
    run.reset();
    return report;
}

void GcService::CheckManifests(const std::string& workspaceRoot, std::int32_t parallelism,
                               const CancellationToken& token) {
    GcOptions options;
    options.WorkspaceRoot = workspaceRoot;
    options.MaxDegreeOfParallelism = std::max<std::int32_t>(parallelism, 1);
    auto run = GcSpillRun::Create(workspaceRoot, options.BucketPrefixLength, options.MaxDegreeOfParallelism);
    GcManifestCheck::RethrowingDamage([&] {
        ManifestTablesCheck::Require(KavelPaths::GetManifestDbPath(workspaceRoot), ManifestTableSet::Snapshots, token);
        return SpillReachableIds(options, *run, nullptr, Evidence::NotRequired, token);
    });
}

// ---- Deletion ----------------------------------------------------------------------------------

void GcService::WriteGarbageIds(GcSpillRun& run, const CancellationToken& token) {
    GcFileWriter ids(run.RunFolder(), std::string(GcSpillRun::kDeletedIdsName), GcFileWriter::Mode::Truncate, 64 * 1024);
    for (const std::int32_t bucket : run.GarbageBuckets()) {
        token.ThrowIfCancellationRequested();
        const std::string name = run.GarbageName(bucket);
        if (!run.GarbageFolder().Status(name)) continue;
        GcBinaryBucketReader reader(run.GarbageFolder(), name);
        std::string_view id;
        std::int64_t size = 0;
        std::int32_t pathLength = 0;
        while (reader.TryReadRecordHeader(id, size, pathLength)) {
            ids.Write(id.data(), id.size());
            ids.Write("\n", 1);
            reader.SkipPath(pathLength);
        }
    }
    ids.Close();
}

std::pair<std::int64_t, std::int64_t> GcService::DeleteGarbage(const GcOptions& options, GcSpillRun& run,
                                                               GcProgressHub* hub, const CancellationToken& token) {
    auto linked = CancellationSource::CreateLinked(token);
    const CancellationToken inner = linked->Token();
    BoundedQueue<GcCasEntry> queue(kDeleteQueueCapacity);
    std::atomic<std::int64_t> deleted{0}, deletedBytes{0}, failed{0};
    std::mutex errorMutex;  // guards firstError, firstFailurePath, firstFailureReason
    std::exception_ptr firstError;
    std::string firstFailurePath, firstFailureReason;
    auto keepError = [&](std::exception_ptr error) {
        {
            std::lock_guard lock(errorMutex);
            if (!firstError) firstError = error;
        }
        linked->Cancel();
        queue.Close(error);
    };

    {
        // Made before the workers start: stopping them must not need memory.
        const auto cancelled = std::make_exception_ptr(OperationCanceledError());
        WorkerGroup workers([&] {
            linked->Cancel();
            queue.Close(cancelled);
        });
        const auto produce = [&] {
            try {
                for (const std::int32_t bucket : run.GarbageBuckets()) {
                    inner.ThrowIfCancellationRequested();
                    std::string name = run.GarbageName(bucket);
                    if (!run.GarbageFolder().Status(name)) continue;
                    GcBinaryBucketReader reader(run.GarbageFolder(), name);
                    std::string_view id;
                    std::int64_t size = 0;
                    std::int32_t pathLength = 0;
                    while (reader.TryReadRecordHeader(id, size, pathLength)) {
                        GcCasEntry entry{std::string(id), std::string(reader.ReadPath(pathLength)), size};
                        if (!queue.Push(std::move(entry), inner)) return;
                    }
                    run.Discard(run.GarbageFolder(), std::move(name));
                }
                queue.Close();
            } catch (...) {
                keepError(std::current_exception());
            }
        };
        // untilEmpty: only the objects queued now, never waiting (the producer deleting on its own
        // thread where no deleter could start).
        const auto deleteQueued = [&](bool untilEmpty) {
            try {
                while (auto entry = untilEmpty ? queue.TryPop() : queue.Pop(inner)) {
                    const GcDeleteOutcome outcome = m_casStore->Delete(options.WorkspaceRoot, *entry, inner);
                    if (outcome.Result == GcDeleteOutcome::Kind::Deleted) {
                        deleted.fetch_add(1);
                        deletedBytes.fetch_add(entry->SizeBytes);
                        if (hub) {
                            hub->DeletedObjects.fetch_add(1);
                            hub->DeletedBytes.fetch_add(entry->SizeBytes);
                        }
                    } else if (outcome.Result == GcDeleteOutcome::Kind::Failed) {
                        if (failed.fetch_add(1) == 0) {
                            std::lock_guard lock(errorMutex);
                            firstFailurePath = entry->FilePath;
                            firstFailureReason = outcome.Reason;
                        }
                    }
                }
            } catch (...) {
                keepError(std::current_exception());
            }
        };
        // Fewer deleters when the system refuses more threads; none: whoever fills the queue
        // deletes what it holds, and the rest is deleted here once it is closed.
        const bool deleteHere = workers.TryStartUpTo(static_cast<std::size_t>(std::max(1, options.MaxDegreeOfParallelism)),
                                                     [&deleteQueued] { deleteQueued(false); }) == 0;
        if (deleteHere) queue.SetDrain([&deleteQueued] { deleteQueued(true); });
        // The reading of the garbage lists has a thread of its own; where it is refused, it runs here.
        try {
            workers.Start(produce);
        } catch (const ThreadStartError&) {
            produce();
        }
        if (deleteHere) deleteQueued(false);
        if (auto error = workers.JoinAndTakeError()) keepError(error);
    }  // every worker joined here

    if (firstError) {
        token.ThrowIfCancellationRequested();
        std::rethrow_exception(firstError);
    }
    if (failed.load() > 0) {
        throw IoError("Failed to delete " + std::to_string(failed.load()) + " garbage CAS object(s). First: '" +
                      firstFailurePath + "' (" + firstFailureReason + ")");
    }
    return {deleted.load(), deletedBytes.load()};
}

} // namespace kavel
