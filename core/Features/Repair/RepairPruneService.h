#pragma once
// Removes repair data that no longer protects anything: repair sets whose snapshot is no longer a
// completed snapshot of manifest.db, sets that never completed, the groups no remaining complete
// set uses, and the parity shard files no remaining group names. With a space only that space's
// sets are considered (other spaces' sets still keep their groups alive). A dry run reports the
// same and changes nothing. Deletion is two-phase (see RepairShardDeletion); a real prune first
// puts back what an interrupted prune or clear left staged.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Repair/RepairDb.h"
#include "core/Features/Repair/RepairProgress.h"
#include "core/Features/Repair/RepairPruneResult.h"

namespace kavel {

struct RepairPruneRequest {
    std::string WorkspaceRoot;
    std::string Space;  // blank: all spaces
    bool DryRun = false;
    bool operator==(const RepairPruneRequest&) const = default;
};

class RepairPruneService {
public:
    // The whole-manifest check that must pass before anything is pruned (gc's reachability check,
    // which raises ManifestDamagedError for a damaged manifest); given by the caller.
    using ManifestCheck = std::function<void(const std::string& workspaceRoot, const CancellationToken& token)>;

    explicit RepairPruneService(ManifestCheck checkManifests) : m_checkManifests(std::move(checkManifests)) {}

    // Errors: blank WorkspaceRoot -> ArgumentError "Workspace root must not be null or empty."
    // naming request; the errors of RepairDb, ManifestDbReader and the deletion phase.
    RepairPruneResult Prune(const RepairPruneRequest& request, const RepairProgressSink& progress,
                            const CancellationToken& token = {}) const;

private:
    static RepairPruneResult PruneWithoutRepairDb(const RepairPruneRequest& request, const RepairProgressSink& progress,
                                                  const CancellationToken& token);

    ManifestCheck m_checkManifests;
};

} // namespace kavel
