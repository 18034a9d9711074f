#pragma once
// What a repair clear removed (or, as a dry run, would remove).

#include <cstdint>
#include <string>
#include <vector>

namespace kavel {

struct RepairClearResult {
    std::string Scope;  // "all spaces" or "space '<space>'"
    bool DryRun = false;
    std::int64_t RepairSetRows = 0;
    std::int64_t RepairGroupRows = 0;
    std::int64_t RepairShardRows = 0;
    std::int64_t RepairShardFiles = 0;
    std::int64_t RepairShardBytes = 0;
    std::int64_t DeletedRepairSetRows = 0;
    std::int64_t DeletedRepairGroupRows = 0;
    std::int64_t DeletedRepairShardFiles = 0;
    // Files an interrupted deletion left staged whose bytes do not match their hash: left where
    // they lie instead of being put back (full paths).
    std::vector<std::string> StagedShardsLeft;
    bool operator==(const RepairClearResult&) const = default;
};

} // namespace kavel
