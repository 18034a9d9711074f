#pragma once
// Lays out a snapshot's parity groups. Stored complete groups that still describe chunks of the
// snapshot exactly are taken over (in ascending id, so of two groups sharing a chunk the older
// wins); the remaining chunks, smallest compressed file first (ties by hash), are packed into new
// groups of at most ten: n chunks make n / 10 groups of ten and one of the rest, except that a
// single leftover chunk never stands alone (..., 10, 6, 5). Each new group takes the narrowest
// variant that holds its chunks and a layout sized by its largest chunk file. Reads and writes
// nothing.
//
// Progress (stage Planning, never final, no bytes): "matching reusable RDP groups" (every 64
// groups), "partitioning new RDP groups", "creating new RDP group plan" (every 256 new groups),
// "finalizing RDP repair plan".

#include <span>
#include <string>
#include <vector>

#include "core/Features/Repair/RdpLayout.h"
#include "core/Features/Repair/RdpRepairPlan.h"
#include "core/Features/Repair/RdpVariant.h"
#include "core/Features/Repair/RepairProgress.h"
#include "core/Features/Repair/RepairSource.h"

namespace kavel {

class RdpRepairPlanner {
public:
    // The group key text (stored on disk as its SHA-256): "snapshot_local_rdp_repair_v1|1|<kind>|
    // <shard size>|<segment size>" and per member "|<index>:zero" or "|<index>:<hash>:<source
    // length>:<compressed length>".
    static std::string BuildGroupKey(std::string_view kind, const RdpLayout& layout,
                                     const std::vector<RdpRepairPlanMember>& members);

    RdpRepairPlan CreatePlan(const RepairSourceChunkSet& source, const std::string& sourceFingerprint,
                             const std::vector<RdpExistingGroup>& existingGroups,
                             const RepairProgressSink& progress = {}) const;

    // Sizes of the new groups for n remaining chunks (see above).
    static std::vector<int> PartitionActualCounts(std::int64_t remaining);
    // rdp_2_2 for 1-2 chunks, rdp_4_2 for 3-4, rdp_6_2 for 5-6, rdp_10_2 above. actualCount < 1:
    // ArgumentOutOfRangeError naming actualCount.
    static const RdpVariant& VariantForActualCount(int actualCount);
    // A new group of the chunks, in order. Empty: ArgumentError "RDP repair group must contain at
    // least one actual member." naming actualMembers.
    static RdpRepairPlanGroup CreateNewPlanGroup(std::span<const RepairSourceChunk* const> actualMembers);
    // The largest compressed length among the group's real members (0 when none).
    static std::int64_t MaxCompressedLength(const RdpRepairPlanGroup& group);
};

} // namespace kavel
