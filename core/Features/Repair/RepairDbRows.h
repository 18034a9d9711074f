#pragma once
// The rows of repair.db as the repair services see them, one record per table, members in column
// order. Hashes are upper-case hexadecimal texts; a group key read back is the hexadecimal SHA-256
// digest of the key text, never the text itself; times are the stored UTC texts.

#include <cstdint>
#include <optional>
#include <string>

namespace kavel {

// One RepairSet row: the parity protection record of one snapshot.
struct RepairSetRow {
    std::int64_t Id = 0;
    std::string SourceSnapshotId;
    std::string Space;
    std::string SourceFingerprint;
    std::int64_t SourceChunkCount = 0;
    std::int64_t SourceTotalBytes = 0;
    std::int64_t SourceCasPhysicalBytes = 0;
    // The set's totals: 0 while it is building, the plan's once complete.
    std::int64_t RepairShardBytes = 0;
    std::int64_t PaddingBytes = 0;
    std::int64_t SegmentPaddingBytes = 0;
    std::int64_t GroupCount = 0;
    std::int64_t DataShardCount = 0;
    std::int64_t ParityShardCount = 0;
    std::int64_t VirtualZeroCount = 0;
    std::string SourceVerifiedAt;
    std::string SourceState;
    std::string StrategyId;
    std::string AlgorithmId;
    std::int32_t AlgorithmVersion = 0;
    std::string Status;
    std::string CreatedAt;
    std::optional<std::string> CompletedAt;
    bool operator==(const RepairSetRow&) const = default;
};

// What the summary listing returns: the same members as a set row.
using RepairSetSummary = RepairSetRow;

struct RepairGroupRdpRow {
    std::int64_t Id = 0;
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
    std::string Status;
    std::string CreatedAt;
    bool operator==(const RepairGroupRdpRow&) const = default;
};

struct RepairGroupMemberRow {
    std::int64_t Id = 0;
    std::int64_t GroupId = 0;
    std::int32_t MemberIndex = 0;
    std::optional<std::string> ChunkHash;  // absent for a virtual zero member
    std::int32_t SourceLength = 0;
    std::int64_t CompressedLength = 0;
    bool IsVirtualZero = false;
    bool operator==(const RepairGroupMemberRow&) const = default;
};

struct RepairShardRow {
    std::int64_t Id = 0;
    std::int64_t GroupId = 0;
    std::int32_t ShardIndex = 0;
    std::string ShardHash;
    std::int64_t ShardLength = 0;
    std::string Status;
    bool operator==(const RepairShardRow&) const = default;
};

struct RepairSetGroupRow {
    std::int64_t RepairSetId = 0;
    std::int64_t GroupId = 0;
    bool operator==(const RepairSetGroupRow&) const = default;
};

struct RepairSetChunkRow {
    std::int64_t RepairSetId = 0;
    std::string ChunkHash;
    std::int64_t GroupId = 0;
    std::int32_t MemberIndex = 0;
    bool operator==(const RepairSetChunkRow&) const = default;
};

// A parity shard just written to the shard store, handed to the group insert.
struct RepairPreparedShard {
    std::int32_t ShardIndex = 0;  // 0 = P, 1 = Q
    std::string ShardHash;
    std::int64_t ShardLength = 0;
    bool operator==(const RepairPreparedShard&) const = default;
};

// One chunk a repair run rebuilt (a RepairRunLog row without its id).
struct RepairRunLogEntry {
    std::int64_t RepairSetId = 0;
    std::string SourceSnapshotId;
    std::string SourceChunkHash;
    std::int32_t SourceChunkLength = 0;
    std::string OldState;
    std::string Status;
    std::optional<std::string> Reason;  // stored NULL when absent or blank
    std::int64_t RepairedAtTicks = 0;   // UTC ticks (100 ns since 0001-01-01)
    bool operator==(const RepairRunLogEntry&) const = default;
};

// What a delete removed: set rows, group rows (cascaded rows not counted), and whether the database
// was emptied because no set was left.
struct RepairDeleteResult {
    std::int64_t DeletedSets = 0;
    std::int64_t DeletedGroups = 0;
    bool Normalized = false;
    bool operator==(const RepairDeleteResult&) const = default;
};

} // namespace kavel
