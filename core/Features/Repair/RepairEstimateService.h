#pragma once
// What protecting one snapshot with parity would take, without writing anything.
//
// Steps: check the request; open manifest.db; resolve the snapshot; list its unique chunks; check
// every chunk file (in parallel); when the source is not clean, stop with the empty plan; else read
// the chunk files' lengths, compute the source fingerprint, load the stored groups that may be taken
// over and let the planner lay out the groups.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Repair/RdpRepairPlan.h"
#include "core/Features/Repair/RepairProgress.h"
#include "core/Features/Repair/RepairSource.h"

namespace kavel {

struct RepairEstimateRequest {
    std::string WorkspaceRoot;
    std::string Space;
    std::string Selector;
    std::int32_t MaxDegreeOfParallelism = 1;  // of the clean check
    bool operator==(const RepairEstimateRequest&) const = default;
};

struct RepairEstimateResult {
    RepairSnapshotRef Snapshot;
    // With the chunk files' lengths when the source is clean; as enumerated (lengths 0) otherwise.
    RepairSourceChunkSet Source;
    RepairSourceCleanCheckResult CleanCheck;
    RdpRepairPlan Plan;  // the empty plan when the source is not clean
    bool operator==(const RepairEstimateResult&) const = default;
};

class RepairEstimateService {
public:
    // Errors: the request check; FileNotFoundError "ManifestDB not found."; the resolver's and
    // enumerator's errors; a repair.db of another version; cancellation. A source that is not clean
    // is no error. Refuses a linked repair folder before reading anything of it.
    RepairEstimateResult Estimate(const RepairEstimateRequest& request, const RepairProgressSink& progress,
                                  const CancellationToken& token = {}) const;

    // A copy of source whose chunks carry the lengths of their chunk files (a missing one:
    // FileNotFoundError). Progress "loading compressed CAS lengths" every 256 chunks and at the end.
    // With unmeasured, a chunk whose file is missing or cannot be read is listed there, in source
    // order, and keeps length 0 instead.
    static RepairSourceChunkSet AddCompressedLengths(const std::string& workspaceRoot, const RepairSourceChunkSet& source,
                                                     const RepairProgressSink& progress, const CancellationToken& token = {},
                                                     std::vector<std::string>* unmeasured = nullptr);
    // The stored complete groups, ascending id, whose parity shard rows are all there and whose
    // shard files exist with their recorded lengths; empty without repair.db.
    static std::vector<RdpExistingGroup> LoadReusableGroups(const std::string& workspaceRoot,
                                                            const RepairProgressSink& progress,
                                                            const CancellationToken& token = {});
    static RdpRepairPlan CreateEmptyPlan(const RepairSourceChunkSet& source);
};

} // namespace kavel
