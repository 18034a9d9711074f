#pragma once
// Rebuilds one damaged compressed chunk object (the chunk file's bytes, never recompressed) from
// its parity group: the group's other member objects and its parity shards are loaded, padded to
// the group's shard size, the codec recovers the absent data shards, and the target's shard is cut
// back to the object's compressed length and proven by decompressing it and comparing raw length
// and chunk id. Writes nothing.
//
// Member objects and parity shards that cannot be used (missing, unreadable, of another length, a
// parity shard whose content does not hash to its name) count as absent; at most the group's
// parity count of shards may be absent. Inconsistent metadata and too many absent shards fail with
// InvalidDataError and the exact texts of the source file.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Repair/CompressedCasObjectStore.h"
#include "core/Features/Repair/RawRepairShardStore.h"
#include "core/Features/Repair/RdpVariant.h"
#include "core/Features/Repair/RepairDb.h"

namespace kavel {

class RepairReconstructionService {
public:
    // Blank root: ArgumentError "Workspace root must not be null or empty." naming workspaceRoot.
    // db must outlive the service.
    RepairReconstructionService(const std::string& workspaceRoot, const RepairDb& db);

    // The rebuilt, validated compressed object of target.ChunkHash. damagedChunkHashes names the
    // objects that must not be read (exact comparison); the run includes the target's id.
    std::vector<std::uint8_t> ReconstructCompressedObject(const RepairSetRow& repairSet, const RepairSetChunkRow& target,
                                                          const std::set<std::string>& damagedChunkHashes,
                                                          const CancellationToken& token = {}) const;

    // A data shard of exactly shardSize bytes, or nothing when the member's object cannot be used.
    std::optional<std::vector<std::uint8_t>> LoadDataShardOrNull(const RepairGroupMemberRow& member,
                                                                 const std::set<std::string>& damagedChunkHashes,
                                                                 std::int32_t shardSize,
                                                                 const CancellationToken& token = {}) const;
    // A parity shard of exactly shardSize bytes, or nothing.
    std::optional<std::vector<std::uint8_t>> LoadParityShardOrNull(const RepairShardRow& shard, std::int32_t shardSize,
                                                                   const CancellationToken& token = {}) const;

    // What the group's rows say against each other about its geometry, if anything: the shard size
    // is the segment size times the variant's rows, holds every real member's compressed object and
    // is the size the planner gives its longest member.
    static std::optional<std::string> GeometryProblem(const RepairGroupRdpRow& group, const RdpVariant& variant,
                                                      std::span<const RepairGroupMemberRow> members);

    // bytes zero-padded to shardSize; longer: InvalidDataError "Compressed object exceeds RDP shard
    // size: actual=<n>, shard=<size>.".
    static std::vector<std::uint8_t> Pad(std::vector<std::uint8_t> bytes, std::int32_t shardSize);
    // The first expectedLength bytes. Errors: "Unsupported recovered compressed object length: <n>."
    // (below 0 or above 2^31 - 1); "Recovered compressed object is shorter than expected: actual=<a>,
    // expected=<e>.".
    static std::vector<std::uint8_t> Truncate(std::span<const std::uint8_t> bytes, std::int64_t expectedLength);

private:
    // The group's geometry against its rows and files, before any shard is read: GeometryProblem,
    // and where parity shard files are there, one has the shard size. Otherwise InvalidDataError "RepairGroup <id> has a shard size that its rows or
    // files contradict (<what>).".
    void CheckGeometry(const RepairGroupRdpRow& group, const RdpVariant& variant,
                       std::span<const RepairGroupMemberRow> members, std::span<const RepairShardRow> shards) const;

    const RepairDb& m_db;
    CompressedCasObjectStore m_objects;
    RawRepairShardStore m_shards;
};

} // namespace kavel
