// Rebuilding one compressed object, in order:
//   1. the arguments; the target row must belong to the set;
//   2. the group: present, "complete", its coding kind naming a variant whose data and parity
//      counts equal the stored slot counts;
//   3. its members: exactly DataSlotCount, each index in range (a later duplicate replaces an
//      earlier one); the target's slot holds a real member with the target's chunk id;
//   3a. its geometry, before any shard is read (CheckGeometry), so that a damaged row never makes
//      the run allocate what no shard of the group holds;
//   4. one data shard per slot (virtual zero members are zero shards; damaged, unreadable or
//      wrong-length objects are absent) and one parity shard per shard row (absent unless
//      "complete", of the shard size and the stored length, and hashing to its name);
//   5. at most ParitySlotCount absent shards; the codec recovers the data shards;
//   6. the target's shard cut to its compressed length, then validated against the chunk id.
#include "core/Features/Repair/RepairReconstructionService.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/Common/Base/CheckErrors.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Repair/RdpCodec.h"
#include "core/Features/Repair/RdpLayout.h"

namespace kavel {

RepairReconstructionService::RepairReconstructionService(const std::string& workspaceRoot, const RepairDb& db)
    : m_db(db),
      m_objects(TextUtil::IsBlank(workspaceRoot)
                    ? throw ArgumentError("Workspace root must not be null or empty.", "workspaceRoot")
                    : workspaceRoot),
      m_shards(workspaceRoot) {}

std::vector<std::uint8_t> RepairReconstructionService::ReconstructCompressedObject(
    const RepairSetRow& repairSet, const RepairSetChunkRow& target, const std::set<std::string>& damagedChunkHashes,
    const CancellationToken& token) const {
    if (target.RepairSetId != repairSet.Id) {
        throw InvalidDataError("RepairSetChunk does not belong to the selected RepairSet.");
    }
    const auto group = m_db.GetRdpGroupById(target.GroupId, token);
    if (!group) throw InvalidDataError("RepairGroup " + std::to_string(target.GroupId) + " was not found.");
    const std::string groupText = "RepairGroup " + std::to_string(group->Id);
    if (group->Status != "complete") throw InvalidDataError(groupText + " is not complete.");

    const RdpVariant& variant = RdpVariant::FromKind(group->CodingKind);
    if (variant.DataShardCount != group->DataSlotCount || variant.ParityShardCount != group->ParitySlotCount) {
        throw InvalidDataError(groupText + " coding metadata does not match " + group->CodingKind + ".");
    }
    const RdpLayout layout{variant.SegmentCount, group->SegmentSize, group->ShardSize};
    const RdpCodec codec(variant);

    const auto members = m_db.ListRdpGroupMembers(group->Id, token);
    if (static_cast<std::int64_t>(members.size()) != group->DataSlotCount) {
        throw InvalidDataError(groupText + " has " + std::to_string(members.size()) + " members; expected " +
                               std::to_string(group->DataSlotCount) + ".");
    }
    std::vector<std::optional<RepairGroupMemberRow>> slots(static_cast<std::size_t>(group->DataSlotCount));
    for (const auto& member : members) {
        if (member.MemberIndex < 0 || member.MemberIndex >= group->DataSlotCount) {
            throw InvalidDataError(groupText + " has out-of-range member index " + std::to_string(member.MemberIndex) +
                                   ".");
        }
        slots[static_cast<std::size_t>(member.MemberIndex)] = member;
    }

    const std::int32_t targetIndex = target.MemberIndex;
    if (targetIndex < 0 || targetIndex >= group->DataSlotCount) {
        throw InvalidDataError("RepairSetChunk member index is out of range: " + std::to_string(targetIndex) + ".");
    }
    const auto& targetSlot = slots[static_cast<std::size_t>(targetIndex)];
    if (!targetSlot) {
        throw InvalidDataError(groupText + " is missing target member index " + std::to_string(targetIndex) + ".");
    }
    if (targetSlot->IsVirtualZero || targetSlot->ChunkHash.value_or("") != target.ChunkHash) {
        throw InvalidDataError("RepairSetChunk does not match its RepairGroupMember.");
    }

    const auto shardRows = m_db.ListRepairShardsByGroup(group->Id, token);
    CheckGeometry(*group, variant, members, shardRows);

    std::vector<std::optional<RdpShard>> dataShards(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        token.ThrowIfCancellationRequested();
        if (!slots[i]) throw InvalidDataError(groupText + " is missing member index " + std::to_string(i) + ".");
        dataShards[i] = LoadDataShardOrNull(*slots[i], damagedChunkHashes, group->ShardSize, token);
    }

    std::vector<std::optional<RdpShard>> parityShards(static_cast<std::size_t>(group->ParitySlotCount));
    for (const auto& shard : shardRows) {
        if (shard.ShardIndex < 0 || shard.ShardIndex >= group->ParitySlotCount) {
            throw InvalidDataError(groupText + " has out-of-range parity shard index " +
                                   std::to_string(shard.ShardIndex) + ".");
        }
        parityShards[static_cast<std::size_t>(shard.ShardIndex)] = LoadParityShardOrNull(shard, group->ShardSize, token);
    }

    std::int64_t absentData = 0;
    std::int64_t absentParity = 0;
    for (const auto& shard : dataShards) absentData += shard ? 0 : 1;
    for (const auto& shard : parityShards) absentParity += shard ? 0 : 1;
    if (absentData + absentParity > group->ParitySlotCount) {
        throw InvalidDataError("RDP group " + std::to_string(group->Id) + " has too many missing shards: data=" +
                               std::to_string(absentData) + ", parity=" + std::to_string(absentParity) +
                               ", capacity=" + std::to_string(group->ParitySlotCount) + ".");
    }

    auto recovered = codec.Recover(std::move(dataShards), std::move(parityShards), layout);
    auto bytes = Truncate(recovered.DataShards[static_cast<std::size_t>(targetIndex)], targetSlot->CompressedLength);
    CompressedCasObjectStore::ValidateCompressedObject(target.ChunkHash, bytes, targetSlot->SourceLength);
    return bytes;
}

std::optional<std::string> RepairReconstructionService::GeometryProblem(const RepairGroupRdpRow& group,
                                                                      const RdpVariant& variant,
                                                                      std::span<const RepairGroupMemberRow> members) {
    if (group.SegmentSize <= 0 ||
        static_cast<std::int64_t>(group.ShardSize) != static_cast<std::int64_t>(group.SegmentSize) * variant.SegmentCount) {
        return "shard size " + std::to_string(group.ShardSize) + ", segment size " + std::to_string(group.SegmentSize);
    }
    std::int64_t longest = 0;
    for (const auto& member : members) {
        if (member.IsVirtualZero) continue;
        if (member.CompressedLength < 0 || member.CompressedLength > group.ShardSize) {
            return "member " + std::to_string(member.MemberIndex) + " of " + std::to_string(member.CompressedLength) +
                   " bytes, shard size " + std::to_string(group.ShardSize);
        }
        longest = std::max(longest, member.CompressedLength);
    }
    // The planner sizes a group's shards for its longest member: a larger shard size was not written
    // by it.
    if (group.ShardSize != RdpLayout::Create(variant, longest).ShardSize) {
        return "shard size " + std::to_string(group.ShardSize) + " for a longest member of " + std::to_string(longest) +
               " bytes";
    }
    return std::nullopt;
}

void RepairReconstructionService::CheckGeometry(const RepairGroupRdpRow& group, const RdpVariant& variant,
                                                std::span<const RepairGroupMemberRow> members,
                                                std::span<const RepairShardRow> shards) const {
    const auto fail = [&](const std::string& why) {
        throw InvalidDataError("RepairGroup " + std::to_string(group.Id) +
                               " has a shard size that its rows or files contradict (" + why + ").");
    };
    if (auto problem = GeometryProblem(group, variant, members)) fail(*problem);
    // The parity shards were written at the shard size: where some are there but none has that
    // size, the rows are not those of these files. A missing or cut one alone is a shard to rebuild
    // without.
    bool anyPresent = false;
    for (const auto& shard : shards) {
        std::int64_t length = 0;
        try {
            length = m_shards.GetShardLength(shard.ShardHash);
        } catch (const FileNotFoundError&) {
            continue;
        } catch (const InvalidDataError&) {
            continue;  // not a shard name: the shard is absent
        } catch (const ArgumentError&) {
            continue;
        }
        if (length == group.ShardSize) return;
        anyPresent = true;
    }
    if (anyPresent) fail("no parity shard file is " + std::to_string(group.ShardSize) + " bytes");
}

std::optional<std::vector<std::uint8_t>> RepairReconstructionService::LoadDataShardOrNull(
    const RepairGroupMemberRow& member, const std::set<std::string>& damagedChunkHashes, std::int32_t shardSize,
    const CancellationToken& token) const {
    if (member.IsVirtualZero) return std::vector<std::uint8_t>(static_cast<std::size_t>(std::max(shardSize, 0)));
    if (!member.ChunkHash || TextUtil::IsBlank(*member.ChunkHash)) {
        throw InvalidDataError("Non-virtual RDP member has no chunk hash.");
    }
    if (damagedChunkHashes.count(*member.ChunkHash) != 0) return std::nullopt;
    try {
        // Reading stops beyond the recorded length: a longer object is unusable anyway.
        const std::int64_t cap = std::max<std::int64_t>(member.CompressedLength, 0);
        auto bytes = m_objects.LoadCompressedObject(*member.ChunkHash, token, cap);
        if (static_cast<std::int64_t>(bytes.size()) != member.CompressedLength) return std::nullopt;
        return Pad(std::move(bytes), shardSize);
    } catch (const OperationCanceledError&) {
        if (token.IsCancellationRequested()) throw;
        return std::nullopt;
    } catch (const std::exception&) {
        // Only an object read and found wrong (or not there) is absent; a machine that ran out of
        // something, or a read that permissions refuse, ends the rebuild with its cause.
        CheckErrors::RethrowUnlessFinding(token, "reading the chunk", *member.ChunkHash);
        return std::nullopt;
    }
}

std::optional<std::vector<std::uint8_t>> RepairReconstructionService::LoadParityShardOrNull(
    const RepairShardRow& shard, std::int32_t shardSize, const CancellationToken& token) const {
    if (shard.Status != "complete") return std::nullopt;
    try {
        auto bytes = m_shards.LoadShard(shard.ShardHash, token, std::max<std::int64_t>(shardSize, 0));
        if (static_cast<std::int64_t>(bytes.size()) != shardSize ||
            static_cast<std::int64_t>(bytes.size()) != shard.ShardLength) {
            return std::nullopt;
        }
        // A shard whose content does not hash to its name is damaged: using it would make a
        // chunk that the other parity could rebuild unrecoverable.
        if (!TextUtil::EqualsOrdinalIgnoreCase(RawRepairShardStore::ComputeHash(bytes), shard.ShardHash)) {
            return std::nullopt;
        }
        return bytes;
    } catch (const OperationCanceledError&) {
        if (token.IsCancellationRequested()) throw;
        return std::nullopt;
    } catch (const std::exception&) {
        // Only an object read and found wrong (or not there) is absent; a machine that ran out of
        // something, or a read that permissions refuse, ends the rebuild with its cause.
        CheckErrors::RethrowUnlessFinding(token, "reading the parity shard", shard.ShardHash);
        return std::nullopt;
    }
}

std::vector<std::uint8_t> RepairReconstructionService::Pad(std::vector<std::uint8_t> bytes, std::int32_t shardSize) {
    if (static_cast<std::int64_t>(bytes.size()) > shardSize) {
        throw InvalidDataError("Compressed object exceeds RDP shard size: actual=" + std::to_string(bytes.size()) +
                               ", shard=" + std::to_string(shardSize) + ".");
    }
    bytes.resize(static_cast<std::size_t>(shardSize), 0);
    return bytes;
}

std::vector<std::uint8_t> RepairReconstructionService::Truncate(std::span<const std::uint8_t> bytes,
                                                                std::int64_t expectedLength) {
    if (expectedLength < 0 || expectedLength > std::numeric_limits<std::int32_t>::max()) {
        throw InvalidDataError("Unsupported recovered compressed object length: " + std::to_string(expectedLength) + ".");
    }
    if (static_cast<std::int64_t>(bytes.size()) < expectedLength) {
        throw InvalidDataError("Recovered compressed object is shorter than expected: actual=" +
                               std::to_string(bytes.size()) + ", expected=" + std::to_string(expectedLength) + ".");
    }
    return {bytes.begin(), bytes.begin() + expectedLength};
}

} // namespace kavel
