#pragma once
// The plan of a snapshot's parity groups: which stored groups are taken over and how the other
// chunks are packed into new groups. Pure data, made by RdpRepairPlanner.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Features/Repair/RepairDbRows.h"
#include "core/Features/Repair/RepairSource.h"

namespace kavel {

struct RdpRepairPlanMember {
    std::int32_t MemberIndex = 0;
    std::optional<std::string> ChunkHash;  // absent for a virtual zero member
    std::int32_t SourceLength = 0;
    std::int64_t CompressedLength = 0;
    bool IsVirtualZero = false;
    bool operator==(const RdpRepairPlanMember&) const = default;
};

struct RdpRepairPlanGroup {
    // A new group's key text, or a reused group's stored key (the hexadecimal digest).
    std::string GroupKey;
    std::string CodingKind;
    std::int32_t DataSlotCount = 0;
    std::int32_t ParitySlotCount = 0;
    std::int32_t ActualDataCount = 0;
    std::int32_t VirtualZeroCount = 0;
    std::int32_t ShardSize = 0;
    std::int32_t SegmentSize = 0;
    std::int64_t SourceCasBytes = 0;
    std::int64_t PaddedDataBytes = 0;
    std::int64_t RepairShardBytes = 0;
    std::int64_t PaddingBytes = 0;
    bool Reused = false;
    std::optional<std::int64_t> ExistingGroupId;
    std::vector<RdpRepairPlanMember> Members;  // one per data slot, by MemberIndex
    bool operator==(const RdpRepairPlanGroup&) const = default;
};

struct RdpRepairPlan {
    RepairSnapshotRef Snapshot;
    std::string SourceFingerprint;
    std::int64_t SourceChunkCount = 0;
    std::int64_t SourceTotalBytes = 0;
    std::int64_t SourceCasPhysicalBytes = 0;
    std::int64_t RepairShardBytes = 0;
    std::int64_t PaddingBytes = 0;
    std::int64_t SegmentPaddingBytes = 0;
    std::int64_t GroupCount = 0;
    std::int64_t ReusedGroupCount = 0;
    std::int64_t NewGroupCount = 0;
    std::int64_t DataShardCount = 0;
    std::int64_t ParityShardCount = 0;
    std::int64_t VirtualZeroCount = 0;
    std::vector<RdpRepairPlanGroup> Groups;  // reused groups first, then new ones
    bool operator==(const RdpRepairPlan&) const = default;

    // The number of groups whose coding kind equals kind exactly.
    std::int64_t Count(std::string_view codingKind) const;
};

// A stored complete group with its member and shard rows, offered to the planner for reuse.
struct RdpExistingGroup {
    RepairGroupRdpRow Group;
    std::vector<RepairGroupMemberRow> Members;
    std::vector<RepairShardRow> Shards;
    bool operator==(const RdpExistingGroup&) const = default;
};

} // namespace kavel
