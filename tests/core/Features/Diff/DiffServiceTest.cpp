/*
 * Compares two streams of file rows and checks the counts, path lists, progress reports and
 * temporary files that result. The right side is loaded first, then the left rows are matched
 * against it, and right entries without a partner are reported as right-only. When memory readings
 * are low the right side moves to files, which must not change the result; the tests script those
 * readings through a probe. Lists without a limit also live in files, which last as long as the
 * result that owns them.
 */
#include "core/Features/Diff/DiffService.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "tests/core/Features/Diff/TreeDiffTestUtil.h"

namespace kavel {
namespace {

using test::DirRow;
using test::FileRow;
using test::LinkRow;
using test::StreamOf;
using test::View;

// Takes both sides by value, so a test can compare the same lists again with other options.
// Without a progress vector the sink stays empty.
DiffResult RunDiff(std::vector<DiffFile> left, std::vector<DiffFile> right, DiffOptions options = {},
               std::vector<DiffProgress>* progress = nullptr, const CancellationToken& token = {}) {
    DiffProgressSink sink;
    if (progress) sink = [progress](const DiffProgress& p) { progress->push_back(p); };
    return DiffService().Diff(StreamOf(std::move(left)), StreamOf(std::move(right)), options, sink, token);
}

// Scripts the memory readings and has them checked every 2 rows by default, so that a few hundred
// rows are enough to reach a spill in the middle of loading.
DiffOptions Spilled(DiffOptions options, std::vector<std::int64_t> memory, int checkEvery = 2) {
    options.MemoryProbe = test::ProbeOf(std::move(memory));
    options.SpoolCheckEvery = checkEvery;
    return options;
}

TEST(DiffServiceTest, ClassifiesOnePathPerRule) {
    DiffFile noHashLeft = FileRow("nohash", "", 5);
    noHashLeft.ContentHash.reset();
    DiffFile noSizeRight = FileRow("nosize", "");
    noSizeRight.ContentHash.reset();
    noSizeRight.Size.reset();
    // Neither side has a hash and only the left one has a size, so equality cannot be shown and
    // the pair counts as changed.
    DiffFile noSizeLeft = noSizeRight;
    noSizeLeft.Size = 1;
    struct Case {
        const char* name;
        DiffFile left;
        DiffFile right;
        bool same;
    };
    // Hashes are compared without regard to case or surrounding blanks, whereas link targets must
    // agree to the letter.
    const std::vector<Case> cases = {
        {"equal hash", FileRow("a", "ABC"), FileRow("a", "ABC"), true},
        {"hash case and blanks", FileRow("a", " abc "), FileRow("a", "ABC"), true},
        {"different hash", FileRow("a", "ABC"), FileRow("a", "ABD"), false},
        {"file replaced by folder", FileRow("a", "ABC"), DirRow("a"), false},
        {"folders", DirRow("a"), DirRow("a"), true},
        {"no hash, equal sizes", noHashLeft, FileRow("nohash", "", 5), true},
        {"no hash, a size missing", noSizeLeft, noSizeRight, false},
        {"links alike", LinkRow("l", "file", "t"), LinkRow("l", "file", "t"), true},
        {"link kinds differ", LinkRow("l", "file", "t"), LinkRow("l", "unknown", "t"), false},
        {"link targets differ in case", LinkRow("l", "file", "T"), LinkRow("l", "file", "t"), false},
    };
    for (const auto& c : cases) {
        DiffFile right = c.right;
        // The table gives this right row an empty hash; taking it away leaves both sides without
        // one, so the equal sizes of 5 decide.
        if (c.name == std::string("no hash, equal sizes")) right.ContentHash.reset();
        const DiffResult result = RunDiff({c.left}, {right});
        EXPECT_EQ(result.UnchangedCount, c.same ? 1 : 0) << c.name;
        EXPECT_EQ(result.ChangedCount, c.same ? 0 : 1) << c.name;
        EXPECT_EQ(result.LeftOnlyCount + result.RightOnlyCount, 0) << c.name;
    }
}

TEST(DiffServiceTest, ListsFollowStreamOrderAndSharedLimit) {
    std::vector<DiffFile> left;
    std::vector<DiffFile> right;
    for (int i = 0; i < 150; ++i) left.push_back(FileRow("l" + std::to_string(i), "H"));
    for (int i = 0; i < 100; ++i) {
        left.push_back(FileRow("c" + std::to_string(i), "A"));
        right.push_back(FileRow("c" + std::to_string(i), "B"));
    }
    for (int i = 0; i < 5; ++i) right.push_back(FileRow("r" + std::to_string(i), "H"));
    // All lists share one default limit of 200 paths: 150 left-only paths leave room for 50
    // changed ones, c0 to c49, and none for right-only. The counts go on past the limit.
    const DiffResult result = RunDiff(left, right);
    EXPECT_EQ(result.LeftOnlyPaths().Count(), 150u);
    ASSERT_EQ(result.ChangedPaths().Count(), 50u);
    EXPECT_EQ(result.ChangedPaths().At(49), "c49");
    EXPECT_EQ(result.RightOnlyPaths().Count(), 0u);
    EXPECT_TRUE(result.Truncated);
    EXPECT_EQ(result.LeftOnlyCount, 150);
    EXPECT_EQ(result.ChangedCount, 100);
    EXPECT_EQ(result.RightOnlyCount, 5);

    // Lists that were not asked for are not cut short, so Truncated stays false.
    DiffOptions countsOnly;
    countsOnly.IncludeLists = false;
    const DiffResult counts = RunDiff(left, right, countsOnly);
    EXPECT_EQ(counts.ChangedCount, 100);
    EXPECT_EQ(counts.ChangedPaths().Count(), 0u);
    EXPECT_FALSE(counts.Truncated);

    // Here lists are wanted but have no room, so the result does count as truncated.
    DiffOptions zero;
    zero.ListLimit = 0;
    const DiffResult none = RunDiff(left, right, zero);
    EXPECT_TRUE(none.Truncated);
    EXPECT_EQ(none.LeftOnlyPaths().Count() + none.ChangedPaths().Count(), 0u);
}

TEST(DiffServiceTest, PathRulesPrefixCaseAndRepeats) {
    DiffOptions prefix;
    prefix.PathPrefix = "./src/";
    const DiffResult filtered = RunDiff({FileRow("src", "A"), FileRow("src/a", "A"), FileRow("src2/c", "A")},
                                    {FileRow("SRC/b", "A"), FileRow("src/a", "A")}, prefix);
    // The counts stand in the order right-only, left-only, changed, unchanged, last-write changed.
    // "SRC/b" is right-only, "src" left-only and "src/a" unchanged; "src2/c" lies outside the
    // prefix and is not counted.
    EXPECT_EQ(View(filtered).Counts, (std::vector<std::int32_t>{1, 1, 0, 1, 0}));
    EXPECT_EQ(filtered.RightOnlyPaths().ToVector(), std::vector<std::string>{"SRC/b"});

    // The same pair is two separate paths under the ordinal rule and one unchanged path under the
    // default rule.
    DiffOptions ordinal;
    ordinal.PathComparison = DiffPathComparison::Ordinal;
    EXPECT_EQ(View(RunDiff({FileRow("A.txt", "X")}, {FileRow("a.txt", "X")}, ordinal)).Counts,
              (std::vector<std::int32_t>{1, 1, 0, 0, 0}));
    EXPECT_EQ(View(RunDiff({FileRow("A.txt", "X")}, {FileRow("a.txt", "X")})).Counts,
              (std::vector<std::int32_t>{0, 0, 0, 1, 0}));

    // Ignoring case, right rows A then a are one entry keyed A holding the values of a.
    const DiffResult merged = RunDiff({}, {FileRow("A", "1"), FileRow("a", "2")});
    EXPECT_EQ(merged.RightOnlyPaths().ToVector(), std::vector<std::string>{"A"});
    // The left hash "2" meets the merged entry, which holds the later row's "2"; had the first
    // row's "1" stayed, this would be a change.
    EXPECT_EQ(RunDiff({FileRow("a", "2")}, {FileRow("A", "1"), FileRow("a", "2")}).UnchangedCount, 1);
    // A second left row with the same path finds nothing left.
    EXPECT_EQ(View(RunDiff({FileRow("x", "1"), FileRow("x", "1")}, {FileRow("x", "1")})).Counts,
              (std::vector<std::int32_t>{0, 1, 0, 1, 0}));
}

TEST(DiffServiceTest, DetailSeparatesLastWriteChanges) {
    DiffOptions detail;
    detail.Detail = true;
    const DiffResult result = RunDiff({FileRow("a", "H", 1, 100), FileRow("b", "H", 1, 5)},
                                  {FileRow("a", "H", 1, 200), FileRow("b", "H", 1, 5)}, detail);
    // Both files count as unchanged because their hashes agree, and "a", whose time went from 100
    // to 200, is counted once more in the last column. The last two counts therefore overlap.
    EXPECT_EQ(View(result).Counts, (std::vector<std::int32_t>{0, 0, 0, 2, 1}));
    EXPECT_EQ(result.MtimeChangedPaths().ToVector(), std::vector<std::string>{"a"});
    EXPECT_EQ(result.ChangedPaths().Count(), 0u);
    // Without the detail option the same difference in time goes uncounted.
    EXPECT_EQ(RunDiff({FileRow("a", "H", 1, 100)}, {FileRow("a", "H", 1, 200)}).MtimeChangedCount, 0);
}

TEST(DiffServiceTest, EmptySidesReportEveryPhase) {
    std::vector<DiffProgress> progress;
    const DiffResult result = RunDiff({}, {}, {}, &progress);
    EXPECT_EQ(View(result).Counts, (std::vector<std::int32_t>{0, 0, 0, 0, 0}));
    std::vector<DiffProgressPhase> phases;
    for (const auto& p : progress) phases.push_back(p.Phase);
    // Loading reports twice even when there are no rows, so a listener sees each phase also for
    // empty sides.
    EXPECT_EQ(phases, (std::vector<DiffProgressPhase>{DiffProgressPhase::LoadingRight, DiffProgressPhase::LoadingRight,
                                                       DiffProgressPhase::Comparing, DiffProgressPhase::Finalizing,
                                                       DiffProgressPhase::Done}));
}

// The spilled right side gives the same result, right-only order included, whether it spills from
// the start (no memory reading), in the middle of loading, or never; for both comparers.
TEST(DiffServiceTest, SpilledRightSideGivesTheInMemoryResult) {
    test::PrivateTempFolder temp;
    std::vector<DiffFile> left;
    std::vector<DiffFile> right;
    for (int i = 0; i < 300; ++i) {
        // 37 and 300 have no common factor, so each number from 0 to 299 comes up once, in
        // scrambled order: i = 1 gives 37 and i = 9 gives 333 - 300 = 33. Right-only order thus
        // cannot be mistaken for sorted order.
        const std::string n = std::to_string((i * 37) % 300);
        if (i % 3 != 0) left.push_back(FileRow("p/" + n, i % 5 == 0 ? "OLD" : "SAME"));
        // Rows with an even i are spelled "P/" on the right, so they find their left partner only
        // when case is ignored.
        if (i % 7 != 0) right.push_back(FileRow(i % 2 ? "p/" + n : "P/" + n, "SAME"));
    }
    // "p/1" first appears at i = 73, since 73 * 37 = 2701 = 9 * 300 + 1, with the hash "SAME" on
    // both sides. This later row replaces the right hash and so turns the path into a change.
    right.push_back(FileRow("p/1", "REPEAT"));  // a repeated key keeps its first position
    for (const auto comparison : {DiffPathComparison::Ordinal, DiffPathComparison::OrdinalIgnoreCase}) {
        DiffOptions options;
        options.PathComparison = comparison;
        // No limit, so the views compare whole lists and not just their first 200 paths.
        options.ListLimit = -1;
        options.EnableRightSpool = false;
        // The run that is not allowed to spill is the reference for all the others.
        const test::ResultView expected = View(RunDiff(left, right, options));
        options.EnableRightSpool = true;
        for (const auto& memory : std::vector<std::vector<std::int64_t>>{{0}, {8LL << 30, 8LL << 30, 1}, {8LL << 30}}) {
            const test::ResultView actual = View(RunDiff(left, right, Spilled(options, memory)));
            EXPECT_EQ(actual, expected) << ToString(comparison) << " memory[0]=" << memory[0];
        }
    }
    EXPECT_TRUE(temp.Names().empty());
}

TEST(DiffServiceTest, SpillPolicyFromMemory) {
    DiffOptions options;
    options.MemoryProbe = test::ProbeOf({8LL << 30});
    const auto policy = DiffService::ComputeRightSpoolPolicy(options);
    // 3 * 2^29 bytes are 1.5 GiB. Of the 6.5 GiB above that reserve two thirds, about 4.33 GiB,
    // may be used, which puts the use threshold at about 3.67 GiB.
    const std::int64_t d = 3LL << 29;
    EXPECT_EQ(policy.ReserveThreshold, d);
    EXPECT_EQ(policy.UseThreshold, (8LL << 30) - 2 * ((8LL << 30) - d) / 3);
    EXPECT_EQ(policy.CheckEvery, 4096);
    EXPECT_FALSE(policy.StartSpilled);

    // A reading of 0 counts as no reading and spills from the start, unless spilling is switched
    // off.
    options.MemoryProbe = test::ProbeOf({0});
    EXPECT_TRUE(DiffService::ComputeRightSpoolPolicy(options).StartSpilled);
    options.EnableRightSpool = false;
    EXPECT_FALSE(DiffService::ComputeRightSpoolPolicy(options).StartSpilled);

    DiffOptions odd;
    odd.MemoryProbe = test::ProbeOf({1LL << 30});
    odd.SpoolBedroomBytes = std::numeric_limits<std::int64_t>::max();
    odd.SpoolUseFractionNumerator = 5;
    odd.SpoolCheckEvery = 0;
    const auto saturated = DiffService::ComputeRightSpoolPolicy(odd);
    // The huge reserve stays at the largest 64-bit value instead of wrapping round. Nothing lies
    // above it to use, so the use threshold remains the full 1 GiB reading, and a check interval
    // of 0 falls back to 4096.
    EXPECT_EQ(saturated.ReserveThreshold, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturated.UseThreshold, 1LL << 30);
    EXPECT_EQ(saturated.CheckEvery, 4096);
}

TEST(DiffServiceTest, UnlimitedListsLiveInSpoolFilesOwnedByTheResult) {
    test::PrivateTempFolder temp;
    DiffOptions options;
    options.ListLimit = -1;
    std::vector<DiffFile> right;
    for (int i = 0; i < 2500; ++i) right.push_back(FileRow("r" + std::to_string(i), "H"));
    {
        // The inner scope ends the result's life before the folder is looked at again; its files
        // must exist while it lives and go with it. Nothing changed in this run, yet the changed
        // list has its file too.
        DiffResult result = RunDiff({FileRow("gone", "H")}, right, options);
        EXPECT_FALSE(result.Truncated);
        EXPECT_EQ(result.RightOnlyPaths().Count(), 2500u);
        EXPECT_EQ(result.RightOnlyPaths().At(2499), "r2499");
        EXPECT_EQ(temp.Names().size(), 3u);  // right-only, left-only and changed (no detail list)
    }
    EXPECT_TRUE(temp.Names().empty());
}

TEST(DiffServiceTest, FailuresAndCancellationLeaveNoSpillFiles) {
    test::PrivateTempFolder temp;
    // Spilling from the first row together with unlimited lists brings both kinds of temporary
    // file into play when a run breaks off.
    DiffOptions options = Spilled(DiffOptions(), {0});
    options.ListLimit = -1;
    // The right side yields ten rows and fails on the eleventh, in the middle of loading.
    auto failing = MakeManifestRowStream<DiffFile>([n = 0]() mutable -> std::optional<DiffFile> {
        if (++n > 10) throw IoError("disk went away");
        return FileRow("f" + std::to_string(n), "H");
    });
    EXPECT_THROW(DiffService().Diff(StreamOf({FileRow("a", "H")}), std::move(failing), options, {}, {}), IoError);

    CancellationSource cancel;
    // The left side cancels while handing out its third row, after the right side has been loaded,
    // and still goes on to a normal end after five. The run must therefore notice the token by
    // itself.
    auto cancelling = MakeManifestRowStream<DiffFile>([&cancel, n = 0]() mutable -> std::optional<DiffFile> {
        if (++n == 3) cancel.Cancel();
        if (n > 5) return std::nullopt;
        return FileRow("f" + std::to_string(n), "H");
    });
    EXPECT_THROW(DiffService().Diff(std::move(cancelling), StreamOf({FileRow("a", "H")}), options, {}, cancel.Token()),
                 OperationCanceledError);
    EXPECT_TRUE(temp.Names().empty());
}

} // namespace
} // namespace kavel
