#include "core/Features/Delete/SnapshotDeleteService.h"

#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/RandomHex.h"
#include "core/Common/SafeFs.h"
#include "core/Common/Sqlite.h"
#include "core/Common/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/ManifestDbTripwire.h"
#include "core/Features/Cas/ManifestDb/ManifestRowsCheck.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotKeyLookup.h"

namespace kavel {

// A deletion, in order:
//  1. Check the path and the token; report stage 0.
//  2. Plan the trash root .kavel/tmp/trash/<space>/<id> (or <id>_<32 hex> when taken) and create it
//     without following a link. A failed plan ends the deletion: nothing moved, no manifest change.
//  3. Report stage 2; move the snapshot folder to <trash root>/snapshot-dir (never overwriting).
//     A failed move ends the deletion with the folder in place; a folder on another file system
//     than the trash is refused before anything changes.
//  4. Check the token; report stage 1; in one immediate transaction create snapshot_tombstones if
//     needed, find the row through its key and read it back from the table (an index that gives
//     another row is ManifestDamagedError), copy it there, check the tombstone through every index
//     of snapshot_tombstones, delete the row, check it is gone and, with KAVEL_MANIFESTDB_TRIPWIRE,
//     run the foreign-key check; commit.
//  5. On cancellation or failure after the move: move the folder back, remove the trash root.
//  6. Nothing was staged (no folder): remove the empty trash root. Report stage 3.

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
        std::string parent = KavelPaths::GetDirectoryName(fullPath);
        if (parent.empty()) parent = posix::CurrentDirectory();
        plan.KavelRoot = KavelPaths::Combine(parent, KavelPaths::kKavelFolderName);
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

SnapshotDeleteService::TrashPlan SnapshotDeleteService::BuildTrashPlan(const std::string& fullPath) {
    TrashPlan plan = DescribeTrashPlan(fullPath);
    // The trash folders are made below the workspace without following any link on the way.
    const std::string workspace = KavelPaths::GetDirectoryName(plan.KavelRoot);
    const std::string parentRelative = plan.KavelRoot.substr(workspace.size() + 1) + "/" +
                                       KavelPaths::kTrashBelowKavel + "/" + plan.DbSpace.value_or("_unknown");
    posix::UniqueFd parent = posix::OpenDirectoryBeneath(workspace, parentRelative, true);
    (void)parent;
    if (!posix::MakeDirectory(plan.TrashRoot)) {
        plan.TrashRoot = plan.TrashRootBase + "_" + RandomHex::Create32();
        if (!posix::MakeDirectory(plan.TrashRoot)) throw IoError("Trash folder already exists: '" + plan.TrashRoot + "'.");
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
                       if (posix::RenameNoReplace(path, plan.TrashSnapshotPath, warnings) !=
                           posix::RenameResult::Moved) {
                           throw IoError("The trash target already exists: '" + plan.TrashSnapshotPath + "'.");
                       }
                       staged = KindOf(plan.TrashSnapshotPath).has_value() && !KindOf(path).has_value();
                       if (!staged) throw IoError("The snapshot path did not move: '" + path + "'.");
                   });
    return staged;
}

void SnapshotDeleteService::DeleteManifestDbEntryIfPresent(const TrashPlan& plan, const CancellationToken& token) {
    if (plan.ManifestDbPath.empty() || !plan.DbSpace || !plan.DbSnapshotId || TextUtil::IsBlank(*plan.DbSpace) ||
        TextUtil::IsBlank(*plan.DbSnapshotId)) {
        return;
    }
    if (!posix::Lstat(plan.ManifestDbPath)) return;  // only a missing file means "no database"
    try {
        SqliteConnection connection = SqliteConnection::Open(plan.ManifestDbPath, SqliteOpenMode::ReadWrite);
        connection.Execute("PRAGMA busy_timeout=5000;");
        connection.Execute("PRAGMA foreign_keys=ON;");
        SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
        connection.Execute(ManifestDbSchema::CreateSnapshotTombstonesSql());
        token.ThrowIfCancellationRequested();
        // The row through its key, read back from the table by its seq: a key index that gives
        // another row deletes nothing.
        const auto found = ManifestSnapshotKeyLookup::Find(connection, "snapshots", *plan.DbSpace, *plan.DbSnapshotId);
        if (found.Outcome == ManifestSnapshotKeyLookup::Answer::Disagrees) {
            throw ManifestDamagedError(ManifestRowsCheck::KeyProblem("snapshots", *plan.DbSpace, *plan.DbSnapshotId));
        }
        std::optional<std::int64_t> seq;
        if (found.Outcome == ManifestSnapshotKeyLookup::Answer::Found) seq = found.Seq;
        if (seq && *seq > 0) {
            auto insert = connection.Prepare(
                "INSERT OR IGNORE INTO snapshot_tombstones(seq, space, snapshot_id, version, snapshot_root_rel, "
                "is_windows, case_sensitive, created_utc_ticks, deleted_utc_ticks, root_tree_hash, file_count, "
                "dir_count, symlink_count, total_bytes) SELECT seq, space, snapshot_id, version, snapshot_root_rel, "
                "is_windows, case_sensitive, created_utc_ticks, $deleted, root_tree_hash, file_count, dir_count, "
                "symlink_count, total_bytes FROM snapshots WHERE seq=$seq;");
            insert.Bind("$deleted", posix::UtcNowTicks()).Bind("$seq", *seq);
            insert.Run();
            insert = SqliteStatement();
            // The tombstone as every index of its table answers it (a tombstone of the same key
            // already there leaves none at this seq, as before).
            if (auto problem = ManifestRowsCheck::FindRowProblem(connection, "snapshot_tombstones", *seq)) {
                throw ManifestDamagedError(*problem);
            }
            token.ThrowIfCancellationRequested();
            auto remove = connection.Prepare("DELETE FROM snapshots WHERE seq=$seq;");
            remove.Bind("$seq", *seq);
            remove.Run();
            remove = SqliteStatement();
            auto check = connection.Prepare("SELECT 1 FROM snapshots WHERE seq=$seq LIMIT 1;");
            check.Bind("$seq", *seq);
            if (check.Step()) {
                throw InvalidOperationError("manifest.db delete sanity check failed: snapshot seq " +
                                            std::to_string(*seq) + " still exists in snapshots.");
            }
            check = SqliteStatement();
            if (ManifestDbTripwire::IsEnabled()) ManifestDbTripwire::ThrowIfForeignKeyViolation(connection, token);
        }
        token.ThrowIfCancellationRequested();
        transaction.Commit();
    } catch (const OperationCanceledError&) {
        throw;
    } catch (...) {
        std::throw_with_nested(IoError("Failed to delete manifest-db entry for (" + *plan.DbSpace + "," +
                                       *plan.DbSnapshotId + ") in '" + plan.ManifestDbPath + "'."));
    }
}

bool SnapshotDeleteService::IsTrashFolderSafeToDelete(const std::string& folder, const std::string& kavelRoot) {
    try {
        if (TextUtil::IsBlank(kavelRoot)) return false;
        return KavelPaths::IsUnderDirectory(folder, kavelRoot + "/" + KavelPaths::kTrashBelowKavel);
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
        posix::MakeDirectories(KavelPaths::GetDirectoryName(path));
        if (posix::RenameNoReplace(plan.TrashSnapshotPath, path) != posix::RenameResult::Moved) {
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
        if (KindOf(plan.TrashRoot) == posix::FileKind::Directory) {
            TryAddOwnerWrite(plan.TrashRoot, "dir", errors);
            SafeFs::DeleteTreeNoFollowSymlink(plan.TrashRoot);
            if (KindOf(plan.TrashRoot)) {
                AddWrapped(errors, "Failed to delete trash root: '" + plan.TrashRoot + "'");
                return;
            }
        }
        const std::string stop = plan.KavelRoot + "/tmp";
        std::string folder = KavelPaths::GetDirectoryName(plan.TrashRoot);
        while (!folder.empty() && folder != stop && folder.size() > stop.size()) {
            if (KindOf(folder) != posix::FileKind::Directory || !posix::ListDirectory(folder).empty()) break;
            posix::RemoveDirectory(folder);
            folder = KavelPaths::GetDirectoryName(folder);
        }
    } catch (...) {
    }
}

void SnapshotDeleteService::TryCleanupEmptyTrashRootBestEffort(const TrashPlan& plan) {
    try {
        if (!IsTrashFolderSafeToDelete(plan.TrashRoot, plan.KavelRoot)) return;
        if (KindOf(plan.TrashRoot) == posix::FileKind::Directory && posix::ListDirectory(plan.TrashRoot).empty()) {
            posix::RemoveDirectory(plan.TrashRoot);
        }
    } catch (...) {
    }
}

void SnapshotDeleteService::Delete(const std::string& snapshotIdPath, const ProgressSink& progress,
                                   const CancellationToken& token, posix::MoveWarnings* moveWarnings) const {
    if (TextUtil::IsBlank(snapshotIdPath)) {
        throw ArgumentError("Snapshot id path must not be null or empty.", "snapshotIdPath");
    }
    token.ThrowIfCancellationRequested();
    auto report = [&](std::int32_t stage, std::optional<std::string> path) {
        if (progress) progress(DeleteProgress{stage, std::move(path)});
    };
    report(0, std::nullopt);

    ErrorCollector errors;
    const std::string fullPath = KavelPaths::GetFullPath(snapshotIdPath);
    std::optional<TrashPlan> plan;
    CollectWrapped(errors, "Failed to build trash plan.", [&] { plan = BuildTrashPlan(fullPath); });
    if (!plan) throw AggregateError(kAggregateMessage, errors.GetExceptionsForThrow());

    bool staged = false;
    posix::MoveWarnings stageWarnings;
    // What the folder's copy could not keep matters only when it comes back.
    auto keepWarnings = [&] {
        if (!moveWarnings) return;
        for (auto& line : stageWarnings.Take()) moveWarnings->Add(std::move(line));
    };
    try {
        report(2, fullPath);
        staged = TryStageSnapshotToTrash(fullPath, *plan, errors, stageWarnings);
        if (!errors.HasAny()) {
            token.ThrowIfCancellationRequested();
            report(1, plan->ManifestDbPath);
            DeleteManifestDbEntryIfPresent(*plan, token);
        }
    } catch (const OperationCanceledError&) {
        TryRollbackStage(fullPath, *plan, errors);
        keepWarnings();
        throw;
    } catch (...) {
        AddWrapped(errors, "Failed while staging delete to trash.");
        TryRollbackStage(fullPath, *plan, errors);
    }
    if (errors.HasAny()) {
        keepWarnings();
        if (!staged) TryCleanupEmptyTrashRootBestEffort(*plan);
        throw AggregateError(kAggregateMessage, errors.GetExceptionsForThrow());
    }
    if (!staged) TryCleanupEmptyTrashRootBestEffort(*plan);
    report(3, std::nullopt);
}

} // namespace kavel
