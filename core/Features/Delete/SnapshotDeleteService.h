#pragma once
// Deletes one snapshot without touching stored content: moves its folder
// .kavel/snapshots/<space>/<id> into .kavel/tmp/trash/<space>/<id>[_<32 hex>]/snapshot-dir, then, in
// one immediate transaction of manifest.db, copies its snapshots row into snapshot_tombstones and
// deletes the row. A failure or cancellation after the move puts the folder back. Chunk files,
// contents, chunk lists and trees are left to garbage collection, which also empties the trash.
//
// Many snapshots go in batches (DeleteMany): the folders of a batch are moved one after another,
// then the rows of the whole batch are replaced in one transaction, on one connection for the run.
//
// Stateless; the caller holds the repository lock. One deletion runs on the caller's thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Posix/MoveWarnings.h"
#include "core/Features/Delete/DeleteProgress.h"

namespace kavel {

class SnapshotDeleteService {
public:
    using ProgressSink = std::function<void(const DeleteProgress&)>;

    // Where one deletion stages the snapshot. Members are empty when unknown.
    struct TrashPlan {
        std::string TrashRoot;          // created for this deletion
        std::string TrashSnapshotPath;  // <TrashRoot>/snapshot-dir
        std::string TrashRootBase;      // <KavelRoot>/tmp/trash/<space>/<id>
        std::string KavelRoot;
        std::optional<std::string> DbSpace;
        std::optional<std::string> DbSnapshotId;
        std::string ManifestDbPath;
        bool operator==(const TrashPlan&) const = default;
    };

    // The errors of one deletion: the first 10,000 kept, the rest counted.
    class ErrorCollector {
    public:
        static constexpr std::size_t kMaxKept = 10000;
        void Add(std::exception_ptr error);
        bool HasAny() const noexcept { return !m_errors.empty() || m_dropped > 0; }
        std::vector<std::exception_ptr> GetExceptionsForThrow() const;

    private:
        std::vector<std::exception_ptr> m_errors;
        std::int32_t m_dropped = 0;
    };

    static constexpr const char* kAggregateMessage = "Snapshot delete encountered one or more errors.";

    // Deletes the snapshot at snapshotIdPath (as a rule <workspace>/.kavel/snapshots/<space>/<id>).
    // ArgumentError "Snapshot id path must not be null or empty." for a blank path; the cancellation
    // error (after putting a staged folder back); otherwise every failure as one AggregateError
    // kAggregateMessage whose inner errors wrap the causes (std::nested_exception). A failed plan or
    // move stops before the manifest step with the folder in place; a manifest.db that exists but
    // cannot be opened or changed fails the deletion; only a missing file means "no database".
    // moveWarnings (may be null): where a deletion that fails, and so puts the folder back, reports
    // what a copy that moved the folder into the trash (a folder the file system will not rename)
    // could not keep of it; a deletion that succeeds reports nothing, the trash being discarded.
    void Delete(const std::string& snapshotIdPath, const ProgressSink& progress, const CancellationToken& token,
                posix::MoveWarnings* moveWarnings = nullptr) const;

    // How many snapshots a batch of DeleteMany holds at most.
    static constexpr std::size_t kBatchSize = 500;
    // Told, once a batch has committed, how many of the paths (counted from the first) are deleted.
    using CommittedSink = std::function<void(std::size_t deleted)>;

    // Deletes the snapshots at snapshotIdPaths (each as Delete takes it, all of one workspace), in
    // their order, in batches of at most batchSize: each folder of a batch is moved into the trash
    // as Delete moves it, then one immediate transaction of manifest.db, on one connection for the
    // whole run whose statements and checks are prepared once, replaces the batch's rows by
    // tombstones with Delete's checks of each row. A batch is whole or not at all: a failed or
    // cancelled transaction moves every folder of its batch back. A folder that cannot be moved
    // ends the run once the batch's earlier snapshots have committed. Cancellation is observed
    // between batches and before each folder is moved (the batch's moved folders then go back).
    // Errors as Delete's; ArgumentError too for paths of more than one workspace. A run killed part
    // way leaves at most one batch of folders in the trash whose rows remain: an interrupted
    // deletion each, which the next delete or gc puts back (SnapshotTrashRecovery).
    void DeleteMany(const std::vector<std::string>& snapshotIdPaths, const ProgressSink& progress,
                    const CommittedSink& committed, const CancellationToken& token,
                    posix::MoveWarnings* moveWarnings = nullptr, std::size_t batchSize = kBatchSize) const;

    // The plan for a full path, without touching the disk.
    static TrashPlan DescribeTrashPlan(const std::string& fullPath);
    // The leading part of the path up to and including its first ".kavel" segment (ASCII case
    // ignored); empty when there is none.
    static std::string TryFindKavelRootFromFullPath(const std::string& fullPath);
    // (space, id) of ".../.kavel/snapshots/<space>/<id>..."; nothing otherwise.
    static std::optional<std::pair<std::string, std::string>> TryExtractSpaceAndIdFromSnapshotPath(
        const std::string& fullPath);

private:
    struct RunState;
    struct Staged;

    static TrashPlan BuildTrashPlan(const std::string& fullPath, RunState& run);
    static bool TryStageSnapshotToTrash(const std::string& path, const TrashPlan& plan, ErrorCollector& errors,
                                        posix::MoveWarnings& warnings);
    static void RollBackBatch(std::vector<Staged>& batch, ErrorCollector& errors);
    static void TryRollbackStage(const std::string& path, const TrashPlan& plan, ErrorCollector& errors);
    static void TryCleanupTrashBestEffort(const TrashPlan& plan, ErrorCollector& errors);
    static void TryCleanupEmptyTrashRootBestEffort(const TrashPlan& plan);
    static bool IsTrashFolderSafeToDelete(const std::string& folder, const std::string& kavelRoot);
};

} // namespace kavel
