#include "core/Features/Delete/SnapshotDeleteService.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/PendingFolderSyncs.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/RandomHex.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/ManifestDbTripwire.h"
#include "core/Features/Cas/ManifestDb/ManifestRowsCheck.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotKeyLookup.h"
#include "core/Features/Cas/ManifestDb/ManifestTombstoneWriter.h"

namespace kavel {

// A deletion, in order:
//  1. Check the path and the token; report stage 0.
//  2. Plan the trash root .kavel/tmp/trash/<space>/<id> (or <id>_<32 hex> when taken) and create it
//     without following a link. A failed plan ends the deletion: nothing moved, no manifest change.
//  3. Report stage 2; move the snapshot folder to <trash root>/snapshot-dir (never overwriting).
//     A failed move ends the deletion with the folder in place; a folder on another file system
//     than the trash is refused before anything changes.
//  4. Flush the folders the move changed (the space folder, the trash root and the folders that
//     received the trash folders made): a power loss after the row goes then finds the folder in
//     the trash, never back in its space without a row that lists or removes it. A failed flush
//     fails the deletion (step 6).
//  5. Check the token; report stage 1; in one immediate transaction create snapshot_tombstones if
//     needed, find the row through its key and read it back from the table (an index that gives
//     another row is ManifestDamagedError), copy it there, check the tombstone through every index
//     of snapshot_tombstones, delete the row, check it is gone and, with KAVEL_MANIFESTDB_TRIPWIRE,
//     run the foreign-key check; commit.
//     Each commit is on the disk when it returns (the connection's full flush, checked).
//  6. On cancellation or failure after the move: move the folder back, remove the trash root.
//  7. Nothing was staged (no folder): remove the empty trash root. Report stage 3.
// Many snapshots run steps 2 and 3 for each snapshot of a batch, then steps 4 and 5 for the whole
// batch (one transaction on the run's one connection, its statements and checks prepared once);
// step 6 then puts back every folder of the batch. A deletion of one snapshot is a run of one batch.

namespace {

template <typename Fn>
void CollectWrapped(SnapshotDeleteService::ErrorCollector& errors, const std::string& message, Fn&& fn) {
    try {
        fn();
    } catch (const OperationCanceledError&) {
        throw;
    } catch (...) {
        try {
            std::throw_with_nested(IoError(message));
        } catch (...) {
            errors.Add(std::current_exception());
        }
    }
}

void AddWrapped(SnapshotDeleteService::ErrorCollector& errors, const std::string& message) {
    try {
        std::throw_with_nested(IoError(message));
    } catch (...) {
        errors.Add(std::current_exception());
    }
}

std::vector<std::string_view> Segments(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

std::optional<posix::FileKind> KindOf(const std::string& path) {
    const auto status = posix::Lstat(path);
    if (!status) return std::nullopt;
    return status->kind;
}

// Adds the owner's write permission where it is missing (the read-only attribute of other systems).
void TryAddOwnerWrite(const std::string& path, const char* what, SnapshotDeleteService::ErrorCollector& errors) {
    CollectWrapped(errors, std::string("Failed to clear read-only attribute (") + what + "): '" + path + "'", [&] {
        const auto status = posix::Lstat(path);
        if (!status || status->kind == posix::FileKind::Symlink) return;
        if ((status->mode & 0200) == 0) posix::ChangeMode(path, (status->mode & 07777) | 0200);
    });
}

// Moves from to to (both below the workspace that holds plan's .kavel), never replacing, each
// folder that holds one reached from the workspace root without following a link at any name: a
// folder swapped for a link since the trash was planned is met, never followed. Nothing when to
// was taken; else whether the entry left from and stands at to, judged below the same descriptors
// the move used.
std::optional<bool> MoveBelowWorkspace(const SnapshotDeleteService::TrashPlan& plan, const std::string& from,
                                       const std::string& to, posix::MoveWarnings* warnings) {
    const std::string workspace = PathText::GetDirectoryName(plan.KavelRoot);
    const auto source = posix::TryOpenParentBeneath(workspace, from);
    const auto target = posix::TryOpenParentBeneath(workspace, to);
    if (!source) posix::ThrowErrno(ENOENT, from);
    if (!target) posix::ThrowErrno(ENOENT, PathText::GetDirectoryName(to), true);
    if (posix::RenameNoReplaceAt(source->first.Get(), source->second, target->first.Get(), target->second, to, from,
                                 warnings) != posix::RenameResult::Moved) {
        return std::nullopt;
    }
    return posix::LstatAt(target->first.Get(), target->second, to).has_value() &&
           !posix::LstatAt(source->first.Get(), source->second, from).has_value();
}

} // namespace

void SnapshotDeleteService::ErrorCollector::Add(std::exception_ptr error) {
    if (m_errors.size() < kMaxKept) {
        m_errors.push_back(std::move(error));
    } else {
        ++m_dropped;
    }
}

std::vector<std::exception_ptr> SnapshotDeleteService::ErrorCollector::GetExceptionsForThrow() const {
    std::vector<std::exception_ptr> all = m_errors;
    if (m_dropped > 0) {
        all.push_back(std::make_exception_ptr(IoError("Suppressed " + std::to_string(m_dropped) +
                                                      " additional error(s) to avoid excessive memory usage during "
                                                      "snapshot delete.")));
    }
    return all;
}

std::string SnapshotDeleteService::TryFindKavelRootFromFullPath(const std::string& fullPath) {
    std::size_t start = 0;
    while (start <= fullPath.size()) {
        std::size_t end = fullPath.find('/', start);
        if (end == std::string::npos) end = fullPath.size();
        if (end > start && TextUtil::EqualsOrdinalIgnoreCase(std::string_view(fullPath).substr(start, end - start),
                                                             KavelPaths::kKavelFolderName)) {
            return fullPath.substr(0, end);
        }
        start = end + 1;
    }
    return {};
}

std::optional<std::pair<std::string, std::string>> SnapshotDeleteService::TryExtractSpaceAndIdFromSnapshotPath(
    const std::string& fullPath) {
    const auto segments = Segments(fullPath);
    std::size_t a = segments.size();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (TextUtil::EqualsOrdinalIgnoreCase(segments[i], KavelPaths::kKavelFolderName)) {
            a = i;
            break;
        }
    }
    if (a == segments.size()) return std::nullopt;
    for (std::size_t b = a + 1; b < segments.size(); ++b) {
        if (TextUtil::EqualsOrdinalIgnoreCase(segments[b], "snapshots")) {
            if (b + 2 >= segments.size()) return std::nullopt;
            return std::make_pair(std::string(segments[b + 1]), std::string(segments[b + 2]));
        }
    }
    return std::nullopt;
}

SnapshotDeleteService::TrashPlan SnapshotDeleteService::DescribeTrashPlan(const std::string& fullPath) {
    TrashPlan plan;
    plan.KavelRoot = TryFindKavelRootFromFullPath(fullPath);
    if (TextUtil::IsBlank(plan.KavelRoot)) {
        std::string parent = PathText::GetDirectoryName(fullPath);
        if (parent.empty()) parent = posix::CurrentDirectory();
        plan.KavelRoot = PathText::Combine(parent, KavelPaths::kKavelFolderName);
    }
    if (const auto spaceAndId = TryExtractSpaceAndIdFromSnapshotPath(fullPath)) {
        plan.DbSpace = spaceAndId->first;
        plan.DbSnapshotId = spaceAndId->second;
    }
    plan.TrashRootBase = plan.KavelRoot + "/" + KavelPaths::kTrashBelowKavel + "/" +
                         plan.DbSpace.value_or("_unknown") + "/" + plan.DbSnapshotId.value_or("_unknown");
    plan.TrashRoot = plan.TrashRootBase;
    plan.TrashSnapshotPath = plan.TrashRoot + "/snapshot-dir";
    plan.ManifestDbPath = plan.KavelRoot + "/store/manifests/manifest.db";
    return plan;
}

namespace {

// The manifest side of a run: one read-write connection of manifest.db (never created here), its
// statements and checks prepared once, one immediate transaction a batch. Only a missing file means
// "no database"; a database that exists but cannot be opened or changed fails the batch.
class ManifestEntryRemover {
public:
    using TrashPlan = SnapshotDeleteService::TrashPlan;

    // In one transaction: creates snapshot_tombstones if needed, and for each plan finds the row
    // through its key and reads it back from the table (an index that gives another row is
    // ManifestDamagedError), copies it there, checks the tombstone through every index of
    // snapshot_tombstones, deletes the row, checks it is gone; with KAVEL_MANIFESTDB_TRIPWIRE runs
    // the foreign-key check; commits. A plan without a space and id is skipped. The failure names
    // the (space, id) it met; nothing of the batch is then committed.
    void RemoveBatch(const std::vector<const TrashPlan*>& plans, const CancellationToken& token) {
        std::vector<const TrashPlan*> keyed;
        for (const TrashPlan* plan : plans) {
            if (!plan->ManifestDbPath.empty() && plan->DbSpace && plan->DbSnapshotId &&
                !TextUtil::IsBlank(*plan->DbSpace) && !TextUtil::IsBlank(*plan->DbSnapshotId)) {
                keyed.push_back(plan);
            }
        }
        if (keyed.empty()) return;
        const TrashPlan* current = keyed.front();
        try {
            if (!m_connection.IsOpen()) {
                if (!posix::Lstat(current->ManifestDbPath)) return;
                SqliteConnection connection = SqliteConnection::Open(current->ManifestDbPath, SqliteOpenMode::ReadWrite);
                connection.Execute("PRAGMA busy_timeout=5000;");
                connection.Execute("PRAGMA foreign_keys=ON;");
                m_connection = std::move(connection);
            }
            SqliteTransaction transaction(m_connection, SqliteTransactionKind::Immediate);
            m_connection.Execute(ManifestDbSchema::CreateSnapshotTombstonesSql());
            Prepare();
            for (const TrashPlan* plan : keyed) {
                current = plan;
                token.ThrowIfCancellationRequested();
                RemoveOne(*plan->DbSpace, *plan->DbSnapshotId, token);
            }
            if (ManifestDbTripwire::IsEnabled()) ManifestDbTripwire::ThrowIfForeignKeyViolation(m_connection, token);
            token.ThrowIfCancellationRequested();
            transaction.Commit();
        } catch (const OperationCanceledError&) {
            throw;
        } catch (...) {
            std::throw_with_nested(IoError("Failed to delete manifest-db entry for (" + *current->DbSpace + "," +
                                           *current->DbSnapshotId + ") in '" + current->ManifestDbPath + "'."));
        }
    }

private:
    void Prepare() {
        if (m_writer) return;
        m_find.emplace(m_connection, "snapshots");
        m_tombstones.emplace(m_connection, "snapshot_tombstones");
        m_writer.emplace(m_connection);
    }

    void RemoveOne(const std::string& space, const std::string& id, const CancellationToken& token) {
        // The row through its key, read back from the table by its seq: a key index that gives
        // another row deletes nothing.
        const auto found = m_find->Find(space, id);
        if (found.Outcome == ManifestSnapshotKeyLookup::Answer::Disagrees) {
            throw ManifestDamagedError(ManifestRowsCheck::KeyProblem("snapshots", space, id));
        }
        if (found.Outcome != ManifestSnapshotKeyLookup::Answer::Found || found.Seq <= 0) return;
        const std::int64_t seq = found.Seq;
        m_writer->CopyToTombstone(seq, posix::UtcNowTicks());
        // The tombstone as every index of its table answers it (a tombstone of the same key
        // already there leaves none at this seq, as before).
        if (auto problem = m_tombstones->FindProblem(seq)) throw ManifestDamagedError(*problem);
        token.ThrowIfCancellationRequested();
        m_writer->RemoveRow(seq);
        if (m_writer->HoldsRow(seq)) {
            throw InvalidOperationError("manifest.db delete sanity check failed: snapshot seq " + std::to_string(seq) +
                                        " still exists in snapshots.");
        }
    }

    SqliteConnection m_connection;
    std::optional<ManifestSnapshotKeyLookup::Finder> m_find;
    std::optional<ManifestRowsCheck::RowChecker> m_tombstones;
    std::optional<ManifestTombstoneWriter> m_writer;
};

} // namespace

// What a run keeps from batch to batch.
struct SnapshotDeleteService::RunState {
    std::set<std::string> TrashParentsMade;  // .kavel/tmp/trash/<space>, relative to the workspace
    // The folders that may have received a trash folder of the run (.kavel, .kavel/tmp,
    // .kavel/tmp/trash, .kavel/tmp/trash/<space>): flushed with each batch's moves.
    std::set<std::string> TrashHolders;
    ManifestEntryRemover Manifest;
};

// One snapshot of a batch: its plan, and whether its folder (or file) now lies in the trash.
struct SnapshotDeleteService::Staged {
    std::string Path;
    TrashPlan Plan;
    bool Moved = false;
};

SnapshotDeleteService::TrashPlan SnapshotDeleteService::BuildTrashPlan(const std::string& fullPath, RunState& run) {
    TrashPlan plan = DescribeTrashPlan(fullPath);
    // The trash folders are made below the workspace without following any link on the way, once
    // a run for each space (the run holds the repository lock).
    const std::string workspace = PathText::GetDirectoryName(plan.KavelRoot);
    const std::string parentRelative = plan.KavelRoot.substr(workspace.size() + 1) + "/" +
                                       KavelPaths::kTrashBelowKavel + "/" + plan.DbSpace.value_or("_unknown");
    if (!run.TrashParentsMade.contains(parentRelative)) {
        posix::UniqueFd parent = posix::OpenDirectoryBeneath(workspace, parentRelative, true);
        (void)parent;
        run.TrashParentsMade.insert(parentRelative);
        const std::string trash = plan.KavelRoot + "/" + KavelPaths::kTrashBelowKavel;
        for (const std::string& holder :
             {plan.KavelRoot, PathText::GetDirectoryName(trash), trash, workspace + "/" + parentRelative}) {
            run.TrashHolders.insert(holder);
        }
    }
    // The trash root is made in that folder, reached again the same way.
    auto made = [&workspace](const std::string& trashRoot) {
        const auto parent = posix::TryOpenParentBeneath(workspace, trashRoot);
        if (!parent) posix::ThrowErrno(ENOENT, PathText::GetDirectoryName(trashRoot), true);
        return posix::MakeDirectoryAt(parent->first.Get(), parent->second, 0755, trashRoot);
    };
    if (!made(plan.TrashRoot)) {
        plan.TrashRoot = plan.TrashRootBase + "_" + RandomHex::Create32();
        if (!made(plan.TrashRoot)) throw IoError("Trash folder already exists: '" + plan.TrashRoot + "'.");
    }
    plan.TrashSnapshotPath = plan.TrashRoot + "/snapshot-dir";
    return plan;
}

bool SnapshotDeleteService::TryStageSnapshotToTrash(const std::string& path, const TrashPlan& plan,
                                                    ErrorCollector& errors, posix::MoveWarnings& warnings) {
    bool staged = false;
    CollectWrapped(errors, "Failed to stage snapshot path to trash: '" + path + "' -> '" + plan.TrashSnapshotPath + "'",
                   [&] {
                       const auto kind = KindOf(path);
                       if (!kind) return;
                       // A folder cannot move to another file system: refused before anything changes.
                       if (*kind == posix::FileKind::Directory) {
                           posix::ThrowIfOnOtherFileSystem(path, plan.TrashSnapshotPath);
                       }
                       TryAddOwnerWrite(path, *kind == posix::FileKind::Directory ? "dir" : "file", errors);
                       const auto moved = MoveBelowWorkspace(plan, path, plan.TrashSnapshotPath, &warnings);
                       if (!moved) {
                           throw IoError("The trash target already exists: '" + plan.TrashSnapshotPath + "'.");
                       }
                       staged = *moved;
                       if (!staged) throw IoError("The snapshot path did not move: '" + path + "'.");
                   });
    return staged;
}

bool SnapshotDeleteService::IsTrashFolderSafeToDelete(const std::string& folder, const std::string& kavelRoot) {
    try {
        if (TextUtil::IsBlank(kavelRoot)) return false;
        return PathText::IsUnderDirectory(folder, kavelRoot + "/" + KavelPaths::kTrashBelowKavel);
    } catch (...) {
        return false;
    }
}

void SnapshotDeleteService::TryRollbackStage(const std::string& path, const TrashPlan& plan, ErrorCollector& errors) {
    bool stillStaged = false;
    CollectWrapped(errors, "Rollback failed for snapshot path: '" + plan.TrashSnapshotPath + "' -> '" + path + "'", [&] {
        if (KindOf(path)) {
            stillStaged = KindOf(plan.TrashSnapshotPath).has_value();
            return;
        }
        if (!KindOf(plan.TrashSnapshotPath)) return;
        posix::MakeDirectories(PathText::GetDirectoryName(path));
        if (!MoveBelowWorkspace(plan, plan.TrashSnapshotPath, path, nullptr)) {
            stillStaged = true;
            throw IoError("The snapshot path is taken: '" + path + "'.");
        }
    });
    // A trash root that still holds the snapshot stays for the next delete or gc to put back.
    if (!stillStaged && !KindOf(plan.TrashSnapshotPath)) TryCleanupTrashBestEffort(plan, errors);
}

void SnapshotDeleteService::TryCleanupTrashBestEffort(const TrashPlan& plan, ErrorCollector& errors) {
    try {
        if (!IsTrashFolderSafeToDelete(plan.TrashRoot, plan.KavelRoot)) return;
        // Removed below the workspace without following a link on the way: the trash's folders may
        // have been swapped for links since the move.
        const std::string workspace = PathText::GetDirectoryName(plan.KavelRoot);
        if (KindOf(plan.TrashRoot) == posix::FileKind::Directory) {
            TryAddOwnerWrite(plan.TrashRoot, "dir", errors);
            SafeFs::DeleteTreeBelow(workspace, plan.TrashRoot);
            if (KindOf(plan.TrashRoot)) {
                AddWrapped(errors, "Failed to delete trash root: '" + plan.TrashRoot + "'");
                return;
            }
        }
        const std::string stop = plan.KavelRoot + "/tmp";
        std::string folder = PathText::GetDirectoryName(plan.TrashRoot);
        while (!folder.empty() && folder != stop && folder.size() > stop.size()) {
            if (KindOf(folder) != posix::FileKind::Directory || !SafeFs::RemoveEmptyFolderBelow(workspace, folder)) break;
            folder = PathText::GetDirectoryName(folder);
        }
    } catch (...) {
        // the trash stays for the next delete or gc
    }
}

void SnapshotDeleteService::TryCleanupEmptyTrashRootBestEffort(const TrashPlan& plan) {
    try {
        if (!IsTrashFolderSafeToDelete(plan.TrashRoot, plan.KavelRoot)) return;
        if (KindOf(plan.TrashRoot) == posix::FileKind::Directory) {
            SafeFs::RemoveEmptyFolderBelow(PathText::GetDirectoryName(plan.KavelRoot), plan.TrashRoot);
        }
    } catch (...) {
        // an empty trash root that stays is taken by the next delete or gc
    }
}

void SnapshotDeleteService::RollBackBatch(std::vector<Staged>& batch, ErrorCollector& errors) {
    for (auto& item : batch) {
        if (item.Moved) {
            TryRollbackStage(item.Path, item.Plan, errors);
        } else {
            TryCleanupEmptyTrashRootBestEffort(item.Plan);
        }
    }
}

void SnapshotDeleteService::Delete(const std::string& snapshotIdPath, const ProgressSink& progress,
                                   const CancellationToken& token, posix::MoveWarnings* moveWarnings) const {
    DeleteMany({snapshotIdPath}, progress, {}, token, moveWarnings, 1);
}

void SnapshotDeleteService::DeleteMany(const std::vector<std::string>& snapshotIdPaths, const ProgressSink& progress,
                                       const CommittedSink& committed, const CancellationToken& token,
                                       posix::MoveWarnings* moveWarnings, std::size_t batchSize) const {
    std::vector<std::string> fullPaths;
    fullPaths.reserve(snapshotIdPaths.size());
    for (const auto& path : snapshotIdPaths) {
        if (TextUtil::IsBlank(path)) throw ArgumentError("Snapshot id path must not be null or empty.", "snapshotIdPath");
        fullPaths.push_back(PathText::GetFullPath(path));
        if (DescribeTrashPlan(fullPaths.back()).KavelRoot != DescribeTrashPlan(fullPaths.front()).KavelRoot) {
            throw ArgumentError("Snapshot id paths must all be of one workspace.", "snapshotIdPaths");
        }
    }
    token.ThrowIfCancellationRequested();
    auto report = [&](std::int32_t stage, std::optional<std::string> path) {
        if (progress) progress(DeleteProgress{stage, std::move(path)});
    };
    report(0, std::nullopt);
    if (batchSize == 0) batchSize = 1;

    RunState run;
    std::size_t done = 0;
    while (done < fullPaths.size()) {
        token.ThrowIfCancellationRequested();
        const std::size_t end = std::min(fullPaths.size(), done + batchSize);
        std::vector<Staged> batch;
        batch.reserve(end - done);
        // What the copies that moved folders into the trash could not keep matters only when they
        // come back: the batch's, and that of the snapshot that failed.
        posix::MoveWarnings batchWarnings;
        posix::MoveWarnings failedWarnings;
        auto keepWarnings = [&](posix::MoveWarnings& warnings) {
            if (!moveWarnings) return;
            for (auto& line : warnings.Take()) moveWarnings->Add(std::move(line));
        };
        // The errors of the snapshot whose plan or move failed; the batch stops before it.
        ErrorCollector failure;
        try {
            for (std::size_t i = done; i < end; ++i) {
                token.ThrowIfCancellationRequested();
                std::optional<TrashPlan> plan;
                CollectWrapped(failure, "Failed to build trash plan.", [&] { plan = BuildTrashPlan(fullPaths[i], run); });
                if (!plan) break;
                report(2, fullPaths[i]);
                Staged item{fullPaths[i], std::move(*plan), false};
                item.Moved = TryStageSnapshotToTrash(item.Path, item.Plan, failure, failedWarnings);
                if (failure.HasAny()) {
                    if (item.Moved) {
                        TryRollbackStage(item.Path, item.Plan, failure);
                    } else {
                        TryCleanupEmptyTrashRootBestEffort(item.Plan);
                    }
                    break;
                }
                for (auto& line : failedWarnings.Take()) batchWarnings.Add(std::move(line));
                batch.push_back(std::move(item));
            }
            token.ThrowIfCancellationRequested();
            if (!batch.empty()) {
                PendingFolderSyncs moves;
                for (const std::string& holder : run.TrashHolders) moves.Add(holder);
                for (const auto& item : batch) {
                    moves.Add(PathText::GetDirectoryName(item.Path));
                    moves.Add(item.Plan.TrashRoot);
                }
                moves.Sync();
                token.ThrowIfCancellationRequested();
                report(1, batch.front().Plan.ManifestDbPath);
                std::vector<const TrashPlan*> plans;
                plans.reserve(batch.size());
                for (const auto& item : batch) plans.push_back(&item.Plan);
                run.Manifest.RemoveBatch(plans, token);
            }
        } catch (const OperationCanceledError&) {
            ErrorCollector ignored;
            RollBackBatch(batch, ignored);
            keepWarnings(batchWarnings);
            keepWarnings(failedWarnings);
            throw;
        } catch (...) {
            ErrorCollector errors;
            AddWrapped(errors, "Failed while staging delete to trash.");
            RollBackBatch(batch, errors);
            keepWarnings(batchWarnings);
            keepWarnings(failedWarnings);
            for (const auto& error : failure.GetExceptionsForThrow()) errors.Add(error);
            throw AggregateError(kAggregateMessage, errors.GetExceptionsForThrow());
        }
        // Committed: the trash holds the moved folders until gc; a root that received nothing goes.
        for (const auto& item : batch) {
            if (!item.Moved) TryCleanupEmptyTrashRootBestEffort(item.Plan);
        }
        (void)batchWarnings.Take();
        done += batch.size();
        if (committed && !batch.empty()) committed(done);
        if (failure.HasAny()) {
            keepWarnings(failedWarnings);
            throw AggregateError(kAggregateMessage, failure.GetExceptionsForThrow());
        }
    }
    report(3, std::nullopt);
}

} // namespace kavel
