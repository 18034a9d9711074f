#pragma once
// Removes repair data on request, whatever it protects: the repair sets of one space (keeping every
// group another space's set still uses, and every shard file such a group names), or all repair
// data of the workspace (every group, every shard file on disk, named or not). Exactly one scope and
// exactly one action (a dry run that counts, or a forced removal). Deletion is two-phase (see
// RepairShardDeletion); a forced clear first puts back what an interrupted prune or clear left staged.

#include <cstdint>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Repair/RepairClearResult.h"
#include "core/Features/Repair/RepairProgress.h"

namespace kavel {

struct RepairClearRequest {
    std::string WorkspaceRoot;
    std::string Space;
    bool AllSpaces = false;
    bool DryRun = false;
    bool Force = false;
    bool operator==(const RepairClearRequest&) const = default;
};

class RepairClearService {
public:
    // Errors, in this order: blank WorkspaceRoot -> ArgumentError "Workspace root must not be null
    // or empty." naming request; not exactly one scope -> ArgumentError "repair clear requires
    // exactly one scope: --space <space> or --all-spaces."; not exactly one action -> "repair clear
    // requires exactly one action: --dry-run or --force."; then the errors of RepairDb and of the
    // deletion phase.
    RepairClearResult Clear(const RepairClearRequest& request, const RepairProgressSink& progress,
                            const CancellationToken& token = {}) const;
};

} // namespace kavel
