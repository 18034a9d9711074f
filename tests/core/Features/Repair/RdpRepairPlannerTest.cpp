/*
 * Checks how a snapshot's chunks are split into repair groups, when a stored group may be used
 * again, and what is reported on the way. Source makes chunks whose hashes and lengths rise with
 * their number, so expected groups can be written down as plain counts. Stored turns a planned
 * group into the form of a stored, complete one, which the reuse test then damages in one place at
 * a time. The plan's totals are compared with sums over its groups.
 */
#include <gtest/gtest.h>

#include "core/Features/Repair/RdpRepairPlanner.h"
#include "tests/core/Features/Repair/RepairTestSupport.h"

namespace kavel {
namespace {

// A 64-digit hash made from a number, so hashes sort like the numbers.
std::string HashOf(int n) {
    // Padding with zeros matters: as plain text "10" would sort before "2", with leading zeros the
    // order is numeric.
    std::string digits = std::to_string(n);
    return std::string(64 - digits.size(), '0') + digits;
}

// n chunks; chunk i has compressed length 1000 + i.
RepairSourceChunkSet Source(int n) {
    RepairSourceChunkSet source;
    source.Snapshot = {1, "main", "snap"};
    for (int i = 0; i < n; ++i) {
        // Source length and compressed length use different bases, 5000 and 1000, so a planner
        // that mixed up the two would give wrong sums.
        source.Chunks.push_back({HashOf(i), 5000 + i, "", "", "", 1000 + i});
        source.SourceTotalBytes += 5000 + i;
    }
    return source;
}

// A stored complete group built from a new plan group over the given chunks.
RdpExistingGroup Stored(std::int64_t id, const RepairSourceChunkSet& source, std::vector<int> indexes) {
    std::vector<const RepairSourceChunk*> members;
    for (int i : indexes) members.push_back(&source.Chunks[static_cast<std::size_t>(i)]);
    // The planner builds the group, so sizes and the virtual zero member fit together just as in a
    // real one. The indexes must lie within source, as they are not checked here.
    const auto plan = RdpRepairPlanner::CreateNewPlanGroup(members);
    RdpExistingGroup group;
    // The key is made from the id and differs from the one the planner builds, so a test can tell
    // a reused group from a new one by its key.
    group.Group = {id, "KEY" + std::to_string(id), plan.CodingKind, plan.DataSlotCount, plan.ParitySlotCount,
                   plan.ActualDataCount, plan.VirtualZeroCount, plan.ShardSize, plan.SegmentSize, plan.SourceCasBytes,
                   plan.PaddedDataBytes, plan.RepairShardBytes, plan.PaddingBytes, "complete", "t"};
    for (const auto& m : plan.Members) {
        group.Members.push_back({0, id, m.MemberIndex, m.ChunkHash, m.SourceLength, m.CompressedLength, m.IsVirtualZero});
    }
    // Both parity shards are needed for a complete group. Their hashes start at 900, clear of the
    // chunk numbers used in these tests.
    for (int s = 0; s < 2; ++s) group.Shards.push_back({0, id, s, HashOf(900 + s), plan.ShardSize, "complete"});
    return group;
}

TEST(RdpRepairPlannerTest, PartitionsChunksIntoGroups) {
    struct Case {
        int chunks;
        std::vector<int> sizes;
        std::vector<std::string> kinds;
        std::int64_t virtualZeros;
    };
    // Eleven chunks split into 6 and 5, not 10 and 1, which would leave a chunk almost alone in
    // its group. Empty slots become virtual zeros: seven chunks take the ten-slot kind with three,
    // while 12 splits evenly into 10 and 2 with none.
    const std::vector<Case> cases = {
        {0, {}, {}, 0},
        {1, {1}, {"rdp_2_2"}, 1},
        {10, {10}, {"rdp_10_2"}, 0},
        {11, {6, 5}, {"rdp_6_2", "rdp_6_2"}, 1},
        {12, {10, 2}, {"rdp_10_2", "rdp_2_2"}, 0},
        {20, {10, 10}, {"rdp_10_2", "rdp_10_2"}, 0},
        {21, {10, 6, 5}, {"rdp_10_2", "rdp_6_2", "rdp_6_2"}, 1},
        {31, {10, 10, 6, 5}, {"rdp_10_2", "rdp_10_2", "rdp_6_2", "rdp_6_2"}, 1},
        {3, {3}, {"rdp_4_2"}, 1},
        {7, {7}, {"rdp_10_2"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks);
        const auto source = Source(c.chunks);
        const auto plan = RdpRepairPlanner().CreatePlan(source, "FP", {});
        std::vector<int> sizes;
        std::vector<std::string> kinds;
        std::int64_t cas = 0;
        int next = 0;
        for (const auto& g : plan.Groups) {
            sizes.push_back(g.ActualDataCount);
            kinds.push_back(g.CodingKind);
            for (int i = 0; i < g.ActualDataCount; ++i) {
                // The counter runs on across groups, so chunks must follow in order without a gap
                // or a repeat from one group to the next.
                EXPECT_EQ(g.Members[static_cast<std::size_t>(i)].ChunkHash, HashOf(next++));  // smallest first
            }
            // Members include the virtual zeros, so their number equals the slots and not the
            // actual chunks.
            EXPECT_EQ(static_cast<int>(g.Members.size()), g.DataSlotCount);
            EXPECT_EQ(g.RepairShardBytes, 2LL * g.ShardSize);
            EXPECT_EQ(g.PaddingBytes, std::max<std::int64_t>(0, g.PaddedDataBytes - g.SourceCasBytes));
            cas += g.SourceCasBytes;
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(plan.VirtualZeroCount, c.virtualZeros);
        EXPECT_EQ(plan.DataShardCount, c.chunks);
        EXPECT_EQ(plan.SourceCasPhysicalBytes, cas);
        EXPECT_EQ(plan.GroupCount, static_cast<std::int64_t>(c.sizes.size()));
        EXPECT_EQ(plan.NewGroupCount, plan.GroupCount);
        EXPECT_EQ(plan.ParityShardCount, 2 * plan.GroupCount);
        EXPECT_EQ(plan.SourceChunkCount, c.chunks);
        // The four counts must add up to all groups, so no group may have a kind outside these
        // four.
        EXPECT_EQ(plan.Count("rdp_6_2") + plan.Count("rdp_10_2") + plan.Count("rdp_4_2") + plan.Count("rdp_2_2"),
                  plan.GroupCount);
    }
}

TEST(RdpRepairPlannerTest, GroupKeyLayoutAndSegmentPadding) {
    RepairSourceChunk chunk{"H", 5000, "", "", "", 1001};
    const RepairSourceChunk* one[] = {&chunk};
    const auto group = RdpRepairPlanner::CreateNewPlanGroup(one);
    // 1001 bytes in two segments round up to 501 each, so the shard has 1002 bytes.
    EXPECT_EQ(group.SegmentSize, 501);
    EXPECT_EQ(group.ShardSize, 1002);
    // The key spells out kind, shard size, segment size and each member with slot, hash and both
    // lengths; the unused slot is written as zero. A change in any of these gives another key.
    EXPECT_EQ(group.GroupKey, "snapshot_local_rdp_repair_v1|1|rdp_2_2|1002|501|0:H:5000:1001|1:zero");

    // A largest member that fills the shard exactly leaves no segment padding.
    RepairSourceChunkSet exact;
    exact.Chunks = {{HashOf(1), 10, "", "", "", 1000}, {HashOf(2), 10, "", "", "", 500}};
    EXPECT_EQ(RdpRepairPlanner().CreatePlan(exact, "FP", {}).SegmentPaddingBytes, 0);
    // At 999 bytes the two segments are still 500 each, so the shard stays at 1000 and is now
    // longer than its largest member.
    exact.Chunks[0].CompressedLength = 999;
    EXPECT_EQ(RdpRepairPlanner().CreatePlan(exact, "FP", {}).SegmentPaddingBytes, 2);

    EXPECT_EQ(test::MessageOfCall([] { RdpRepairPlanner::CreateNewPlanGroup({}); }),
              "RDP repair group must contain at least one actual member.");
    // Zero chunks have no fitting variant, so callers must not ask for one; an empty source gives
    // a plan without groups instead.
    EXPECT_THROW(RdpRepairPlanner::VariantForActualCount(0), ArgumentOutOfRangeError);
}

TEST(RdpRepairPlannerTest, ReusesOnlyExactCompleteGroups) {
    const auto source = Source(12);
    struct Case {
        const char* name;
        std::function<void(RdpExistingGroup&)> change;
        bool reused;
    };
    // Apart from the exact one, each case changes a single thing in a group that would otherwise
    // match, so a refusal can be traced to that change.
    const std::vector<Case> cases = {
        {"exact", [](RdpExistingGroup&) {}, true},
        {"building", [](RdpExistingGroup& g) { g.Group.Status = "building"; }, false},
        {"one shard", [](RdpExistingGroup& g) { g.Shards.pop_back(); }, false},
        {"empty shard", [](RdpExistingGroup& g) { g.Shards[1].ShardLength = 0; }, false},
        {"other length", [](RdpExistingGroup& g) { g.Members[1].CompressedLength += 1; }, false},
        {"not in source", [](RdpExistingGroup& g) { g.Members[0].ChunkHash = HashOf(99); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three chunks from different places in the source form the group, so reuse cannot depend
        // on their being neighbours.
        auto stored = Stored(7, source, {4, 5, 11});
        c.change(stored);
        const auto plan = RdpRepairPlanner().CreatePlan(source, "FP", {stored});
        EXPECT_EQ(plan.ReusedGroupCount, c.reused ? 1 : 0);
        EXPECT_EQ(plan.Groups.front().Reused, c.reused);
        // The count stays at 12 either way: chunks in a reused group are not planned again, and
        // those of a refused group go back among the new ones.
        EXPECT_EQ(plan.DataShardCount, 12);
        if (c.reused) {
            EXPECT_EQ(plan.Groups.front().ExistingGroupId, 7);
            EXPECT_EQ(plan.Groups.front().GroupKey, "KEY7");
            EXPECT_EQ(plan.NewGroupCount, 1);  // the nine others
        }
    }

    // Two stored groups sharing a chunk: the lower id wins.
    const auto plan = RdpRepairPlanner().CreatePlan(source, "FP", {Stored(9, source, {1, 2}), Stored(3, source, {2, 3})});
    ASSERT_EQ(plan.ReusedGroupCount, 1);
    // Group 9 is passed first, so the result follows the id and not the order of the list. Both
    // hold chunk 2, and a chunk may belong to one group only.
    EXPECT_EQ(plan.Groups[0].ExistingGroupId, 3);
}

TEST(RdpRepairPlannerTest, ReportsPlanningProgress) {
    std::vector<std::string> messages;
    RdpRepairPlanner().CreatePlan(Source(11), "FP", {}, [&](const RepairProgress& p) {
        EXPECT_EQ(p.Stage, RepairProgressStage::Planning);
        EXPECT_FALSE(p.IsFinal);
        // The message is read without a check, so each planning report must carry one.
        messages.push_back(*p.Message + " " + std::to_string(p.Current) + "/" + std::to_string(p.Total));
    });
    // The total changes its meaning on the way: 11 counts chunks still to be split, 2 counts the
    // groups they became.
    EXPECT_EQ(messages, (std::vector<std::string>{"matching reusable RDP groups 0/0", "partitioning new RDP groups 0/11",
                                                  "creating new RDP group plan 2/2", "finalizing RDP repair plan 2/2"}));
}

} // namespace
} // namespace kavel
