/*
 * Builds a plan from in-memory data: it indexes the source chunks by hash, takes over stored
 * groups that still match, then sorts and packs the chunks that are left. The set of covered
 * hashes links the two halves: a reused group adds its chunks to it, which bars later stored
 * groups from claiming them and keeps them out of new groups. A new group takes its variant from
 * the number of chunks, its layout from the largest one, and its key from both plus the member
 * list. Totals are summed last from the finished groups, so reused and new ones are counted alike.
 */
#include "core/Features/Repair/RdpRepairPlanner.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Repair/RdpCodec.h"
#include "core/Features/Repair/RepairDbSchema.h"

namespace kavel {
namespace {

using SourceIndex = std::unordered_map<std::string_view, const RepairSourceChunk*>;

void Report(const RepairProgressSink& progress, const char* message, std::int64_t current, std::int64_t total) {
    if (!progress) return;
    RepairProgress value;
    value.Stage = RepairProgressStage::Planning;
    value.Current = current;
    value.Total = total;
    value.Message = message;
    progress(value);
}

bool IsBlankHash(const std::optional<std::string>& hash) { return !hash || TextUtil::IsBlank(*hash); }

// A stored group is taken over whole or not at all, so one failing shard or member rejects it. The
// decision rests on the rows and the source index; shard files are not opened here.
bool CanReuse(const RdpExistingGroup& existing, const SourceIndex& sources, const std::set<std::string, std::less<>>& covered) {
    if (existing.Group.Status != RepairDbValues::kStatusComplete) return false;
    // A group with a missing or surplus parity row does not match its own slot count and is
    // planned anew.
    if (static_cast<std::int64_t>(existing.Shards.size()) != existing.Group.ParitySlotCount) return false;
    for (const auto& shard : existing.Shards) {
        if (shard.Status != RepairDbValues::kStatusComplete || TextUtil::IsBlank(shard.ShardHash) || shard.ShardLength <= 0) {
            return false;
        }
    }
    for (const auto& member : existing.Members) {
        // A virtual zero member stands for no chunk, so there is nothing to look up in the
        // snapshot.
        if (member.IsVirtualZero) continue;
        if (IsBlankHash(member.ChunkHash)) return false;
        auto found = sources.find(*member.ChunkHash);
        // The first test rejects a chunk that has left the snapshot, the second one that an
        // earlier accepted group already holds.
        if (found == sources.end() || covered.contains(*member.ChunkHash)) return false;
        // An equal hash is not enough. Shards are sized from compressed lengths, so a chunk whose
        // compressed file now has another length no longer fits the stored group.
        if (found->second->SourceChunkLength != member.SourceLength ||
            found->second->CompressedLength != member.CompressedLength) {
            return false;
        }
    }
    return true;
}

// The sizes are copied from the row, not recomputed, so the plan repeats what was recorded when
// the group was stored. ExistingGroupId is set here and stays empty for new groups.
RdpRepairPlanGroup ToReusedPlanGroup(const RdpExistingGroup& existing) {
    const auto& row = existing.Group;
    RdpRepairPlanGroup group;
    group.GroupKey = row.GroupKey;
    group.CodingKind = row.CodingKind;
    group.DataSlotCount = row.DataSlotCount;
    group.ParitySlotCount = row.ParitySlotCount;
    group.ActualDataCount = row.ActualDataCount;
    group.VirtualZeroCount = row.VirtualZeroCount;
    group.ShardSize = row.ShardSize;
    group.SegmentSize = row.SegmentSize;
    group.SourceCasBytes = row.SourceCasBytes;
    group.PaddedDataBytes = row.PaddedDataBytes;
    group.RepairShardBytes = row.RepairShardBytes;
    group.PaddingBytes = row.PaddingBytes;
    group.Reused = true;
    group.ExistingGroupId = row.Id;
    auto members = existing.Members;
    // The rows may arrive in any order; sorting a copy puts the members in slot order without
    // touching the caller's group.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.MemberIndex < b.MemberIndex; });
    for (const auto& m : members) {
        group.Members.push_back({m.MemberIndex, m.ChunkHash, m.SourceLength, m.CompressedLength, m.IsVirtualZero});
    }
    return group;
}

} // namespace

std::int64_t RdpRepairPlan::Count(std::string_view codingKind) const {
    return std::count_if(Groups.begin(), Groups.end(), [&](const auto& g) { return g.CodingKind == codingKind; });
}

// The text identifies a group, so a change to the field order, the separators or the number format
// would give the same group a different key. A two-slot group with one chunk ends in
// "|0:<hash>:100:40|1:zero" for a source length of 100 and a compressed length of 40.
std::string RdpRepairPlanner::BuildGroupKey(std::string_view kind, const RdpLayout& layout,
                                            const std::vector<RdpRepairPlanMember>& members) {
    std::string key = std::string(RepairDbValues::kAlgorithmId) + "|" + std::to_string(RepairDbValues::kAlgorithmVersion) +
                      "|" + std::string(kind) + "|" + std::to_string(layout.ShardSize) + "|" +
                      std::to_string(layout.SegmentSize);
    // Sorting a copy by slot makes the key independent of the order in which the caller lists the
    // members.
    auto ordered = members;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.MemberIndex < b.MemberIndex; });
    for (const auto& m : ordered) {
        key += "|" + std::to_string(m.MemberIndex);
        if (m.IsVirtualZero) {
            key += ":zero";
        } else {
            key += ":" + m.ChunkHash.value_or("") + ":" + std::to_string(m.SourceLength) + ":" +
                   std::to_string(m.CompressedLength);
        }
    }
    return key;
}

// The sizes add up to remaining: 10 gives {10}, 11 gives {6, 5}, 21 gives {10, 6, 5} and 23 gives
// {10, 10, 3}. Zero or less gives no groups, and a total of one chunk gives {1}.
std::vector<int> RdpRepairPlanner::PartitionActualCounts(std::int64_t remaining) {
    std::vector<int> sizes;
    if (remaining <= 0) return sizes;
    if (remaining <= 10) return {static_cast<int>(remaining)};
    const std::int64_t q = remaining / 10;
    const int r = static_cast<int>(remaining % 10);
    // One group of ten is given up and its chunks are joined with the leftover one: 11 becomes 6 +
    // 5. More than ten chunks remain at this point, so q is at least 1 and q - 1 cannot go
    // negative.
    if (r == 1) {
        sizes.assign(static_cast<std::size_t>(q - 1), 10);
        sizes.push_back(6);
        sizes.push_back(5);
    } else {
        sizes.assign(static_cast<std::size_t>(q), 10);
        if (r > 0) sizes.push_back(r);
    }
    return sizes;
}

// The limits are the data widths of the variants, so a count between two widths is rounded up and
// the spare slots become virtual zeros. Counts above ten are not rejected here; callers must keep
// to ten, as PartitionActualCounts does.
const RdpVariant& RdpRepairPlanner::VariantForActualCount(int actualCount) {
    if (actualCount <= 0) throw ArgumentOutOfRangeError("actualCount");
    if (actualCount <= 2) return RdpVariant::Rdp2_2;
    if (actualCount <= 4) return RdpVariant::Rdp4_2;
    if (actualCount <= 6) return RdpVariant::Rdp6_2;
    return RdpVariant::Rdp10_2;
}

std::int64_t RdpRepairPlanner::MaxCompressedLength(const RdpRepairPlanGroup& group) {
    std::int64_t max = 0;
    for (const auto& m : group.Members) {
        if (!m.IsVirtualZero) max = std::max(max, m.CompressedLength);
    }
    return max;
}

// Three chunks of 10, 20 and 25 compressed bytes take rdp_4_2 with 3 segments: the segment is
// ceil(25 / 3) = 9 bytes and the shard 27. One slot is a virtual zero, the padded data is 4 * 27 =
// 108 bytes, the parity 2 * 27 = 54, and the padding 108 - 55 = 53.
RdpRepairPlanGroup RdpRepairPlanner::CreateNewPlanGroup(std::span<const RepairSourceChunk* const> actualMembers) {
    if (actualMembers.empty()) {
        throw ArgumentError("RDP repair group must contain at least one actual member.", "actualMembers");
    }
    const int k = static_cast<int>(actualMembers.size());
    const RdpVariant& variant = VariantForActualCount(k);
    RdpCodec codec(variant);  // checks the variant
    std::int64_t maxLength = 0;
    std::int64_t casBytes = 0;
    for (const auto* chunk : actualMembers) {
        maxLength = std::max(maxLength, chunk->CompressedLength);
        casBytes += chunk->CompressedLength;
    }
    const RdpLayout layout = RdpLayout::Create(variant, maxLength);

    RdpRepairPlanGroup group;
    // The chunks fill the first slots in the order given and virtual zeros fill the rest, so a
    // member's index equals its position in the list.
    for (int i = 0; i < variant.DataShardCount; ++i) {
        if (i < k) {
            const auto* chunk = actualMembers[static_cast<std::size_t>(i)];
            group.Members.push_back({i, chunk->SourceChunkHash, chunk->SourceChunkLength, chunk->CompressedLength, false});
        } else {
            group.Members.push_back({i, std::nullopt, 0, 0, true});
        }
    }
    // The key covers the layout and the full member list, virtual zeros included, so both must be
    // final before it is built.
    group.GroupKey = BuildGroupKey(variant.Kind, layout, group.Members);
    group.CodingKind = std::string(variant.Kind);
    group.DataSlotCount = variant.DataShardCount;
    group.ParitySlotCount = variant.ParityShardCount;
    group.ActualDataCount = k;
    group.VirtualZeroCount = variant.DataShardCount - k;
    group.ShardSize = layout.ShardSize;
    group.SegmentSize = layout.SegmentSize;
    group.SourceCasBytes = casBytes;
    // Widening before the multiplication matters: a shard may be close to 2^31 bytes, and ten of
    // them do not fit in 32 bits.
    group.PaddedDataBytes = static_cast<std::int64_t>(layout.ShardSize) * variant.DataShardCount;
    group.RepairShardBytes = static_cast<std::int64_t>(layout.ShardSize) * variant.ParityShardCount;
    group.PaddingBytes = std::max<std::int64_t>(0, group.PaddedDataBytes - casBytes);
    group.Reused = false;
    return group;
}

RdpRepairPlan RdpRepairPlanner::CreatePlan(const RepairSourceChunkSet& source, const std::string& sourceFingerprint,
                                           const std::vector<RdpExistingGroup>& existingGroups,
                                           const RepairProgressSink& progress) const {
    SourceIndex sources;
    sources.reserve(source.Chunks.size());
    // The index borrows its entries from source.Chunks, so that vector must not change during the
    // call. If a hash occurs twice, emplace keeps the first chunk.
    for (const auto& chunk : source.Chunks) sources.emplace(chunk.SourceChunkHash, &chunk);
    std::set<std::string, std::less<>> covered;

    RdpRepairPlan plan;
    plan.Snapshot = source.Snapshot;
    plan.SourceFingerprint = sourceFingerprint;

    // Sorting pointers leaves the caller's list in its order and avoids copying the member and
    // shard rows.
    std::vector<const RdpExistingGroup*> existing;
    for (const auto& group : existingGroups) existing.push_back(&group);
    std::stable_sort(existing.begin(), existing.end(),
                     [](const auto* a, const auto* b) { return a->Group.Id < b->Group.Id; });
    const auto existingTotal = static_cast<std::int64_t>(existing.size());
    Report(progress, "matching reusable RDP groups", 0, existingTotal);
    std::int64_t looked = 0;
    for (const auto* group : existing) {
        if (CanReuse(*group, sources, covered)) {
            plan.Groups.push_back(ToReusedPlanGroup(*group));
            // Hashes are added after the whole group has been accepted, so a rejected group blocks
            // none of its chunks for later groups or for the packing below.
            for (const auto& m : group->Members) {
                if (!m.IsVirtualZero && !IsBlankHash(m.ChunkHash)) covered.insert(*m.ChunkHash);
            }
        }
        ++looked;
        // The second condition reports the end when the count is no multiple of 64: 130 groups
        // report at 64, 128 and 130.
        if (looked % 64 == 0 || looked == existingTotal) {
            Report(progress, "matching reusable RDP groups", looked, existingTotal);
        }
    }

    Report(progress, "partitioning new RDP groups", static_cast<std::int64_t>(covered.size()),
           static_cast<std::int64_t>(source.Chunks.size()));
    std::vector<const RepairSourceChunk*> remaining;
    for (const auto& chunk : source.Chunks) {
        if (!covered.contains(chunk.SourceChunkHash)) remaining.push_back(&chunk);
    }
    // Neighbours in this order have similar lengths, and since the largest chunk sets a group's
    // shard size, this keeps padding low. The hash breaks ties so that the same chunks are packed
    // into the same groups, with the same keys, whatever order the source lists them in.
    std::sort(remaining.begin(), remaining.end(), [](const auto* a, const auto* b) {
        if (a->CompressedLength != b->CompressedLength) return a->CompressedLength < b->CompressedLength;
        return a->SourceChunkHash < b->SourceChunkHash;
    });
    // The sizes sum to remaining.size(), so the consecutive spans below cover the list without gap
    // or overlap. Thirteen chunks give sizes 10 and 3 at offsets 0 and 10.
    const auto sizes = PartitionActualCounts(static_cast<std::int64_t>(remaining.size()));
    std::size_t offset = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto size = static_cast<std::size_t>(sizes[i]);
        plan.Groups.push_back(CreateNewPlanGroup(std::span(remaining).subspan(offset, size)));
        offset += size;
        const auto built = static_cast<std::int64_t>(i + 1);
        if (built % 256 == 0 || built == static_cast<std::int64_t>(sizes.size())) {
            Report(progress, "creating new RDP group plan", built, static_cast<std::int64_t>(sizes.size()));
        }
    }
    Report(progress, "finalizing RDP repair plan", static_cast<std::int64_t>(plan.Groups.size()),
           static_cast<std::int64_t>(plan.Groups.size()));

    plan.SourceChunkCount = static_cast<std::int64_t>(source.Chunks.size());
    plan.SourceTotalBytes = source.SourceTotalBytes;
    for (const auto& chunk : source.Chunks) plan.SourceCasPhysicalBytes += chunk.CompressedLength;
    for (const auto& group : plan.Groups) {
        plan.RepairShardBytes += group.RepairShardBytes;
        plan.PaddingBytes += group.PaddingBytes;
        // This is the part of the padding caused by rounding up to whole segments, counted for
        // each data slot: a 27-byte shard over a largest chunk of 25 bytes adds 2 * 4 = 8 in a
        // group of four slots. PaddingBytes also includes filling shorter chunks and virtual zero
        // slots.
        plan.SegmentPaddingBytes +=
            std::max<std::int64_t>(0, (group.ShardSize - MaxCompressedLength(group)) * group.DataSlotCount);
        ++plan.GroupCount;
        (group.Reused ? plan.ReusedGroupCount : plan.NewGroupCount) += 1;
        // DataShardCount counts slots that hold a chunk; virtual zero slots are summed separately
        // below.
        plan.DataShardCount += group.ActualDataCount;
        plan.ParityShardCount += group.ParitySlotCount;
        plan.VirtualZeroCount += group.VirtualZeroCount;
    }
    return plan;
}

} // namespace kavel
