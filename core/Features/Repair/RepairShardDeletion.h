#pragma once
// The two-phase deletion shared by repair prune and repair clear. Shard files are first moved into
// a rollback staging folder, each move registered as an undo; then the rows go in one transaction
// (normalising a repair.db left without sets); only then the undos are dropped and the staged files
// purged. A failure before the commit moves every staged file back.
//
// Rollback staging folder (stored on disk): .kavel/tmp/repair/rollback/<operation>-<32 hex>, shard
// files inside as <h[0..2)>/<h>.<32 hex>.rshard. It is never removed here; after a kill it holds
// the files of an unfinished deletion, which HealInterrupted puts back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Repair/RepairDb.h"
#include "core/Features/Repair/RepairProgress.h"

namespace kavel {

struct RepairShardDeletionResult {
    std::int64_t DeletedRepairSetRows = 0;
    std::int64_t DeletedRepairGroupRows = 0;
    std::int64_t DeletedRepairShardFiles = 0;
    bool operator==(const RepairShardDeletionResult&) const = default;
};

// What HealInterrupted did: the staged files it handled (put back, or dropped as stored again), and
// those it left where they lie because their bytes do not match the hash their name gives.
struct RepairStagedShardHeal {
    std::int64_t Handled = 0;
    std::vector<std::string> Mismatched;  // full paths
};

class RepairShardDeletion {
public:
    static constexpr std::string_view kRollbackFolder = KavelPaths::kRepairRollbackFolder;

    // Creates .kavel/tmp/repair/rollback/<operation>-<32 hex> (and its parents) and returns it.
    static std::string CreateRollbackStagingRoot(const std::string& workspaceRoot, std::string_view operation);

    // Stages every hash's shard file (a file already gone is skipped), then, with db, deletes the
    // sets and groups with normalisation (reporting "deleting repair metadata"; no cancellation
    // once it runs), then commits and purges the staged files (errors ignored). Any failure before
    // the commit puts the staged files back and propagates, or propagates the rollback's error when
    // putting back fails.
    static RepairShardDeletionResult Run(const std::string& workspaceRoot, std::string_view operation,
                                         const std::string& stagingMessage, const std::vector<std::string>& shardHashes,
                                         const RepairDb* db, const std::vector<std::int64_t>& repairSetIds,
                                         const std::vector<std::int64_t>& groupIds, const RepairProgressSink& progress,
                                         const CancellationToken& token);

    // Puts back every shard file left in a rollback staging folder by an interrupted prune or clear:
    // a file whose bytes match the hash its name gives is moved to its place when that is free, else
    // the staged copy is deleted; a file that does not match stays where it is and is listed. A link,
    // or an entry that is no folder, anywhere in the staging folders (the rollback folder itself
    // included) throws the "blocked for safety" IoError before anything moves. Names that are no
    // staged shard file are left alone.
    static RepairStagedShardHeal HealInterrupted(const std::string& workspaceRoot);

    // Reports stage Pruning when a sink is present, total > 0 and current is a multiple of interval
    // or equals total.
    static void ReportProgress(const RepairProgressSink& progress, std::int64_t current, std::int64_t total,
                               std::int64_t currentBytes, std::int64_t totalBytes, const std::string& message,
                               std::int64_t interval);
    // One report of the given stage (Pruning or Completed).
    static void Report(const RepairProgressSink& progress, RepairProgressStage stage, const std::string& message,
                       std::int64_t current = 0, std::int64_t total = 0, std::int64_t currentBytes = 0,
                       std::int64_t totalBytes = 0);
};

} // namespace kavel
