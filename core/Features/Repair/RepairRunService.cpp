// A repair run, in order:
//   1. the request; "starting repair [dry-]run";
//   2. manifest.db (must exist), the snapshot, the newest complete repair set of it (none, or no
//      repair.db: a result without a set); the set must be complete and of algorithm
//      "snapshot_local_rdp_repair_v1" version 1;
//   3. the snapshot's unique chunks, each chunk file inspected one after another;
//   4. each damaged chunk: its coverage row in the set, rebuilt from its group, validated, and
//      (unless a dry run) staged in the run folder; problems of one chunk make it unrecoverable;
//   5. the write phase, only when every damaged chunk was staged: each chunk file replaced with a
//      backup in "quarantine" and an undo registered; then the run log rows in one transaction;
//      then commit. A failure undoes every replacement, newest first. No cancellation from here on.
// A run folder is deleted when the run fails before its write phase or finds an unrecoverable
// chunk, and when its write phase fails and is undone with nothing left in its quarantine; a run
// that completed, or whose undo left files in the quarantine, keeps it (the only old copies).
#include "core/Features/Repair/RepairRunService.h"

#include <algorithm>

#include <cerrno>

#include "core/Common/Base/CheckErrors.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Fs/LayoutFolderGuard.h"
#include "core/Common/Fs/PendingFolderSyncs.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/RandomHex.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/FileMetaTimeText.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Repair/CompressedCasObjectStore.h"
#include "core/Features/Repair/RepairFiles.h"
#include "core/Features/Repair/RepairLayout.h"
#include "core/Features/Repair/RepairNormalCasInspector.h"
#include "core/Features/Repair/RepairReconstructionService.h"
#include "core/Features/Repair/RepairServiceSupport.h"
#include "core/Features/Repair/RepairSnapshotResolver.h"
#include "core/Features/Repair/RepairSourceChunkEnumerator.h"

namespace kavel {

namespace {

constexpr const char* kAlgorithmId = "snapshot_local_rdp_repair_v1";  // stored on disk
constexpr std::int32_t kAlgorithmVersion = 1;                          // stored on disk
constexpr std::int64_t kReportEvery = 16;

// The shared reporter, keeping its default arguments.
template <typename... Args>
void Report(Args&&... args) {
    RepairServiceSupport::Report(std::forward<Args>(args)...);
}

void WriteFileDurable(const std::string& path, std::span<const std::uint8_t> bytes) {
    auto fd = posix::OpenFile(path, posix::OpenMode::CreateOrTruncate, 0644, posix::FollowLinks::No);
    posix::WriteAll(fd.Get(), bytes.data(), bytes.size(), path);
    posix::Fsync(fd.Get(), path);
}

// True when path is a folder without entries (a link is never followed); false on any error.
bool IsEmptyFolder(const std::string& path) noexcept {
    try {
        const auto status = posix::Lstat(path);
        return status && status->kind == posix::FileKind::Directory && posix::ListDirectory(path).empty();
    } catch (...) {
        return false;
    }
}

// The folder paths of one run that is not a dry run.
struct RunFolder {
    std::string RunId;
    std::string Root;
    std::string Reconstructed;
    std::string Quarantine;
};

} // namespace

RepairRunResult RepairRunService::Run(const RepairRunRequest& request, const RepairProgressSink& progress,
                                      const CancellationToken& token) const {
    RepairServiceSupport::ValidateRequest(request.WorkspaceRoot, request.Space, request.Selector);
    token.ThrowIfCancellationRequested();
    const std::string& root = request.WorkspaceRoot;
    const bool dryRun = request.DryRun;
    Report(progress, RepairProgressStage::Starting, dryRun ? "starting repair dry-run" : "starting repair run");

    const auto manifest = RepairServiceSupport::OpenManifest(root);
    ManifestDbReader& reader = *manifest;

    Report(progress, RepairProgressStage::ResolvingSnapshot, "resolving snapshot");
    const RepairSnapshotRef snapshot = RepairSnapshotResolver::Resolve(reader, request.Space, request.Selector, token);

    Report(progress, RepairProgressStage::CheckingRepairMetadata, "selecting RepairSet");
    auto notFound = [&] {
        Report(progress, RepairProgressStage::Completed, "RepairSet not found", 0, 0, 0, 0, true);
        return CreateResult(std::nullopt, snapshot, dryRun, 0, {}, std::nullopt, std::nullopt);
    };
    if (!RepairDb::Exists(root)) return notFound();
    // A damaged index of repair.db must not stop a run from rebuilding: the rows are read from the
    // tables themselves then.
    const RepairDb db(root, dryRun ? RepairDbOpenMode::ReadOnly : RepairDbOpenMode::ReadWrite,
                      RepairDbIndexDamage::ReadTable);
    const auto set = db.FindLatestCompleteRepairSet(request.Space, snapshot.SnapshotId, token);
    if (!set) return notFound();
    const std::string setText = "RepairSet " + std::to_string(set->Id);
    if (set->Status != "complete") throw InvalidDataError(setText + " is not complete: " + set->Status + ".");
    if (set->AlgorithmId != kAlgorithmId || set->AlgorithmVersion != kAlgorithmVersion) {
        throw InvalidDataError(setText + " algorithm is not supported by this repair run implementation.");
    }

    Report(progress, RepairProgressStage::EnumeratingSourceChunks, "enumerating source chunks");
    const RepairSourceChunkSet source = RepairSourceChunkEnumerator::Enumerate(reader, snapshot, progress, token);
    const auto chunkCount = static_cast<std::int64_t>(source.Chunks.size());
    Report(progress, RepairProgressStage::EnumeratingSourceChunks, "source chunks enumerated", chunkCount, chunkCount,
           source.SourceTotalBytes, source.SourceTotalBytes);

    const auto checks =
        RepairNormalCasInspector(KavelPaths::GetCasStoreRoot(root)).Inspect(source.Chunks, progress, token);
    std::vector<const RepairNormalCasChunkCheck*> damaged;
    std::set<std::string> damagedIds;
    for (const auto& check : checks) {
        if (!check.IsDamaged()) continue;
        damaged.push_back(&check);
        damagedIds.insert(check.SourceChunk.SourceChunkHash);
    }
    const auto d = static_cast<std::int64_t>(damaged.size());
    Report(progress, RepairProgressStage::ReconstructingDamagedChunks, "damaged chunks found: " + std::to_string(d), 0,
           d);

    const RepairReconstructionService reconstruction(root, db);
    CompressedCasObjectStore objects(root);
    std::vector<RepairRunChunkResult> results;
    std::vector<PendingRepairChunk> pending;
    results.reserve(damaged.size());
    pending.reserve(damaged.size());
    std::optional<RunFolder> folder;
    // The folders that received the run folder's folders: flushed before the write phase, so that
    // its marker and quarantine are found after a power loss.
    PendingFolderSyncs madeFolders;
    std::int64_t processed = 0;

    try {
        if (!dryRun && d > 0) {
            // Rebuilt chunks are written into the chunk store's fan-out folders: a planted link
            // there refuses the run before anything is written.
            LayoutFolderGuard::EnsureFanOutSafe(root, {LayoutFolder::Cas});
            RepairLayout::Ensure(root);
            RunFolder made;
            made.RunId = CreateRunId();
            made.Root = PathText::Combine(KavelPaths::GetRepairRunTempRoot(root), made.RunId);
            made.Reconstructed = PathText::Combine(made.Root, kReconstructedFolder);
            made.Quarantine = PathText::Combine(made.Root, kQuarantineFolder);
            folder = made;
            posix::MakeDirectories(made.Reconstructed, 0755, madeFolders.RecordNewEntries());
            posix::MakeDirectories(made.Quarantine, 0755, madeFolders.RecordNewEntries());
        }
        for (const auto* check : damaged) {
            const RepairSourceChunk& chunk = check->SourceChunk;
            token.ThrowIfCancellationRequested();
            Report(progress, RepairProgressStage::ReconstructingDamagedChunks, "looking up repair coverage", processed,
                   d);
            const auto coverage = db.FindRdpSetChunk(set->Id, chunk.SourceChunkHash, token);
            if (!coverage) {
                results.push_back({chunk.SourceChunkHash, check->State, "source chunk is not covered by selected RepairSet",
                                   false, false});
                ++processed;
                continue;
            }
            Report(progress, RepairProgressStage::ReconstructingDamagedChunks, "reconstructing damaged chunks",
                   processed, d);
            std::vector<std::uint8_t> bytes;
            try {
                bytes = reconstruction.ReconstructCompressedObject(*set, *coverage, damagedIds, token);
                CompressedCasObjectStore::ValidateCompressedObject(chunk.SourceChunkHash, bytes,
                                                                   chunk.SourceChunkLength);
            } catch (const OperationCanceledError&) {
                if (token.IsCancellationRequested()) throw;
                results.push_back({chunk.SourceChunkHash, check->State, OperationCanceledError().what(), false, false});
                ++processed;
                continue;
            } catch (const std::exception& error) {
                // Unrecoverable only when the data cannot be rebuilt: a machine that ran out of
                // something, or a read refused, ends the run with its cause and no verdict.
                CheckErrors::RethrowUnlessFinding(token, "rebuilding the chunk", chunk.SourceChunkHash);
                results.push_back({chunk.SourceChunkHash, check->State, error.what(), false, false});
                ++processed;
                continue;
            }
            if (dryRun) {
                results.push_back({chunk.SourceChunkHash, check->State, {}, true, false});
            } else {
                if (!folder) throw InvalidOperationError("Repair run temp directory was not initialized.");
                const std::string staged =
                    PathText::Combine(folder->Reconstructed, chunk.SourceChunkHash + ".zst");
                EnsureInsideDirectory(staged, folder->Reconstructed,
                                      "reconstructed compressed chunk path is outside repair-run temp directory");
                token.ThrowIfCancellationRequested();
                auto fd = posix::OpenFile(staged, posix::OpenMode::CreateOrTruncate, 0644, posix::FollowLinks::No);
                posix::WriteAll(fd.Get(), bytes.data(), bytes.size(), staged);
                pending.push_back({chunk, check->State, staged});
            }
            ++processed;
            if (processed % kReportEvery == 0 || processed == d) {
                Report(progress, RepairProgressStage::ReconstructingDamagedChunks, "reconstructing damaged chunks",
                       processed, d);
            }
        }
    } catch (...) {
        if (folder) TryDeleteDirectory(root, folder->Root);
        throw;
    }

    const bool anyUnrecoverable =
        std::any_of(results.begin(), results.end(), [](const auto& r) { return !r.Recoverable; });
    if (dryRun || anyUnrecoverable || pending.empty()) {
        if (!dryRun) {
            for (const auto& p : pending) {
                results.push_back({p.SourceChunk.SourceChunkHash, p.OldState, {}, true, false});
            }
            if (anyUnrecoverable && folder) {
                TryDeleteDirectory(root, folder->Root);
                folder.reset();
            }
        }
        Report(progress, RepairProgressStage::Completed, dryRun ? "repair dry-run complete" : "repair run complete",
               processed, d, 0, 0, true);
        return CreateResult(*set, snapshot, dryRun, d, std::move(results),
                            folder ? std::optional(folder->RunId) : std::nullopt,
                            folder ? std::optional(folder->Root) : std::nullopt);
    }

    // Write phase: the last point at which the run can be cancelled.
    token.ThrowIfCancellationRequested();
    if (!folder) throw InvalidOperationError("Repair run quarantine directory was not initialized.");
    const auto p = static_cast<std::int64_t>(pending.size());
    const std::string marker = PathText::Combine(folder->Root, kWritePhaseMarker);
    madeFolders.Sync();
    WriteFileDurable(marker, {});
    posix::FsyncDirectory(folder->Root);

    std::vector<RepairRunLogEntry> logs;
    logs.reserve(pending.size());
    std::exception_ptr phaseError;
    {
        RepairMutationRollbackScope scope;
        try {
            std::int64_t written = 0;
            for (const auto& item : pending) {
                const RepairSourceChunk& chunk = item.SourceChunk;
                Report(progress, RepairProgressStage::WritingRepairedChunks, "writing repaired chunks", written, p);
                const auto staged = RepairFiles::ReadWholeFile(item.ReconstructedPath);
                const auto backup = objects.RepairCompressedObjectWithBackup(chunk.SourceChunkHash, staged,
                                                                             chunk.SourceChunkLength, folder->Quarantine);
                scope.RegisterRollback([&objects, backup] { objects.RestoreCompressedObjectBackup(backup); });
                results.push_back({chunk.SourceChunkHash, item.OldState, {}, true, true});
                logs.push_back({set->Id, snapshot.SnapshotId, chunk.SourceChunkHash, chunk.SourceChunkLength,
                                item.OldState, "repaired", std::nullopt, posix::UtcNowTicks()});
                ++written;
                if (written % kReportEvery == 0 || written == p) {
                    Report(progress, RepairProgressStage::WritingRepairedChunks, "writing repaired chunks", written, p);
                }
            }
            db.InsertRunLogsAtomic(logs);
            scope.Commit();
        } catch (...) {
            phaseError = std::current_exception();
        }
        if (phaseError) AbortOrThrowCombined(scope, phaseError);
    }
    // Committed, or every replacement undone: the quarantine no longer holds the only copies.
    SafeFs::TryDeleteFile(marker);
    if (phaseError) {
        // Undone: the run leaves nothing behind but what it rebuilt itself, unless a replaced file
        // is still in its quarantine.
        if (IsEmptyFolder(folder->Quarantine)) TryDeleteDirectory(root, folder->Root);
        try {
            std::rethrow_exception(phaseError);
        } catch (const IoError& error) {
            // A machine that ran out of something is said as such, not as a refusal for safety.
            if (ResourceFailure::IsResourceFailure(error)) ResourceFailure::RethrowNamed("writing the repaired chunks");
            std::throw_with_nested(InvalidOperationError("SafetyBlocked: " + std::string(error.what())));
        }
    }
    Report(progress, RepairProgressStage::Completed, "repair run complete", p, d, 0, 0, true);
    return CreateResult(*set, snapshot, dryRun, d, std::move(results), folder->RunId, folder->Root);
}

RepairRunResult RepairRunService::CreateResult(std::optional<RepairSetRow> repairSet,
                                               std::optional<RepairSnapshotRef> snapshot, bool dryRun, std::int64_t damaged,
                                               std::vector<RepairRunChunkResult> results,
                                               std::optional<std::string> runId,
                                               std::optional<std::string> runTempRoot) {
    RepairRunResult result;
    result.RepairSet = std::move(repairSet);
    result.Snapshot = std::move(snapshot);
    result.DryRun = dryRun;
    result.DamagedNormalChunks = damaged;
    for (const auto& r : results) {
        (r.Recoverable ? result.RecoverableChunks : result.UnrecoverableChunks) += 1;
        if (r.Repaired) ++result.RepairedChunks;
    }
    result.Results = std::move(results);
    result.RunId = std::move(runId);
    result.RunTempRoot = std::move(runTempRoot);
    return result;
}

void RepairRunService::AbortOrThrowCombined(RepairMutationRollbackScope& scope, std::exception_ptr phaseError) {
    try {
        scope.Abort();
    } catch (...) {
        throw AggregateError("Repair mutation failed and rollback also failed.",
                             {std::move(phaseError), std::current_exception()});
    }
}

void RepairRunService::TryDeleteDirectory(const std::string& root, const std::string& path) noexcept {
    SafeFs::DeleteTreeBelow(root, path);
}

void RepairRunService::EnsureInsideDirectory(const std::string& path, const std::string& folder,
                                             const std::string& message) {
    const std::string fullPath = PathText::GetFullPath(path);
    std::string fullFolder = PathText::GetFullPath(folder);
    while (!fullFolder.empty() && fullFolder.back() == '/') fullFolder.pop_back();
    fullFolder += '/';
    if (fullPath.compare(0, fullFolder.size(), fullFolder) != 0) {
        throw IoError(message + ": " + fullPath, EACCES);
    }
}

std::string RepairRunService::CreateRunId() {
    std::string id;
    for (char c : FileMetaTimeText::Format(posix::UtcNowTicks())) {
        if (c >= '0' && c <= '9') id += c;
    }
    return id + "-" + RandomHex::Create32().substr(0, 8);
}

} // namespace kavel
