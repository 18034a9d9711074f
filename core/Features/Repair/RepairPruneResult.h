#pragma once
// What a repair prune removed (or, as a dry run, would remove).

#include <cstdint>
#include <string>
#include <vector>

#include "core/Features/Repair/RepairDbRows.h"

namespace kavel {

struct RepairPruneResult {
    bool DryRun = false;
    std::vector<RepairSetRow> DeletedSnapshotSets;  // sets whose snapshot is gone
    std::vector<RepairSetRow> IncompleteSets;       // sets that never completed
    std::vector<std::int64_t> OrphanRepairGroupIds;
    std::vector<std::string> OrphanRepairChunks;    // shard hashes no group names
    std::int64_t OrphanRepairBytes = 0;
    std::int64_t DeletedRepairSetRows = 0;
    std::int64_t DeletedRepairGroupRows = 0;
    std::int64_t DeletedRepairShardFiles = 0;
    // Files an interrupted deletion left staged whose bytes do not match their hash: left where
    // they lie instead of being put back (full paths).
    std::vector<std::string> StagedShardsLeft;
    bool operator==(const RepairPruneResult&) const = default;
};

} // namespace kavel
