// The keep policy's choice where no end-to-end run reaches it: snapshots without a creation time,
// which a days policy keeps and counts, and a count policy drops like any other.
#include <gtest/gtest.h>

#include "core/Features/Delete/SnapshotDeletePlanner.h"

namespace kavel::test {
namespace {

TEST(SnapshotDeletePlannerTest, ADaysPolicyKeepsAndCountsSnapshotsWithoutACreationTime) {
    constexpr std::int64_t kDay = 864000000000LL;
    const std::int64_t now = 800 * kDay;
    auto item = [](std::int32_t index, std::optional<std::int64_t> created) {
        HistoryItem i;
        i.Index = index;
        i.SnapshotId = "s" + std::to_string(index);
        i.CreatedUtc = created;
        return i;
    };
    // Listed out of the "@N" order on purpose.
    const std::vector<HistoryItem> items{item(3, now - 10 * kDay), item(0, now), item(2, std::nullopt),
                                         item(1, now - 3 * kDay), item(4, std::nullopt)};
    auto ids = [](const DeleteKeepTargets& keep) {
        std::string text;
        for (const auto& target : keep.Targets) text += target.SnapshotId + " ";
        return text;
    };

    const DeleteKeepPolicy days{DeleteKeepKind::Days, 2};
    const auto cutoff = SnapshotDeletePlanner::CutoffTicks(days, now);
    ASSERT_EQ(cutoff, now - 2 * kDay);
    const DeleteKeepTargets byDays = SnapshotDeletePlanner::ResolveKeepTargets(items, days, cutoff);
    EXPECT_EQ(ids(byDays), "s1 s3 ");
    EXPECT_EQ(byDays.UnknownTimeCount, 2);

    const DeleteKeepPolicy count{DeleteKeepKind::Count, 2};
    EXPECT_EQ(SnapshotDeletePlanner::CutoffTicks(count, now), std::nullopt);
    const DeleteKeepTargets byCount = SnapshotDeletePlanner::ResolveKeepTargets(items, count, std::nullopt);
    EXPECT_EQ(ids(byCount), "s2 s3 s4 ");
    EXPECT_EQ(byCount.UnknownTimeCount, 0);
}

} // namespace
} // namespace kavel::test
