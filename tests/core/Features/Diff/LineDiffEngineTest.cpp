/*
 * Tests for the engine that turns two line indexes into an ordered list of Equal, Delete and
 * Insert segments. Small inputs are compared with exact segment lists, while random and large ones
 * go through ExpectPartition, which checks only that the segments cover both sides properly.
 * Setting ExactLines to 1 pushes even tiny blocks onto the anchor path, where a block is split at
 * lines that occur once on each side. Most inputs are in-memory indexes, so no files are needed.
 */
#include "core/Features/Diff/LineDiffEngine.h"

#include <gtest/gtest.h>

#include <random>

#include "core/Common/Base/Errors.h"
#include "core/Features/Diff/LineIndexBuilder.h"
#include "tests/core/Features/Diff/TextDiffTestUtil.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using test::ExpectPartition;
using test::IndexOf;
using K = DiffSegmentKind;
using Lines = std::vector<std::string>;
using Segments = std::vector<DiffSegment>;

LineDiffResult DiffOf(const LineIndex& left, const LineIndex& right, LineDiffOptions options = {},
                   const DiffTextProgressSink& sink = {}) {
    return LineDiffEngine::Diff(left, right, options, sink, CancellationToken::None());
}

struct EngineCase {
    const char* name;
    Lines left;
    Lines right;
    std::int32_t exactLines;
    // Each segment reads kind, left start, left count, right start, right count. An Insert has a
    // left count of 0 and a Delete a right count of 0, but both still carry the current position
    // on the other side.
    Segments expected;
};

TEST(LineDiffEngineTest, KnownShapes) {
    // A changed line is a Delete followed by an Insert, never the reverse. In the anchor case, "c"
    // and "d" are unique on both sides and split the middle, leaving "b" against "x" and "e"
    // against "y" as separate replacements.
    const std::vector<EngineCase> cases = {
        {"identical", {"a", "b", "c"}, {"a", "b", "c"}, 10000, {{K::Equal, 0, 3, 0, 3}}},
        {"both empty", {}, {}, 10000, {}},
        {"empty left", {}, {"x", "y", "z"}, 10000, {{K::Insert, 0, 0, 0, 3}}},
        {"empty right", {"x", "y"}, {}, 10000, {{K::Delete, 0, 2, 0, 0}}},
        {"one line changed",
         {"a", "b", "c"},
         {"a", "B", "c"},
         10000,
         {{K::Equal, 0, 1, 0, 1}, {K::Delete, 1, 1, 1, 0}, {K::Insert, 2, 0, 1, 1}, {K::Equal, 2, 1, 2, 1}}},
        {"swap: tie deletes left first",
         {"a", "b"},
         {"b", "a"},
         10000,
         {{K::Delete, 0, 1, 0, 0}, {K::Equal, 1, 1, 0, 1}, {K::Insert, 2, 0, 1, 1}}},
        {"rotate",
         {"a", "b", "c"},
         {"b", "c", "a"},
         10000,
         {{K::Delete, 0, 1, 0, 0}, {K::Equal, 1, 2, 0, 2}, {K::Insert, 3, 0, 2, 1}}},
        {"anchors split a large block",
         {"a", "b", "c", "d", "e", "f"},
         {"a", "x", "c", "d", "y", "f"},
         1,
         {{K::Equal, 0, 1, 0, 1},
          {K::Delete, 1, 1, 1, 0},
          {K::Insert, 2, 0, 1, 1},
          {K::Equal, 2, 2, 2, 2},
          {K::Delete, 4, 1, 4, 0},
          {K::Insert, 5, 0, 4, 1},
          {K::Equal, 5, 1, 5, 1}}},
    };
    for (const auto& c : cases) {
        LineDiffOptions options;
        options.ExactLines = c.exactLines;
        auto result = DiffOf(IndexOf(c.left), IndexOf(c.right), options);
        EXPECT_EQ(result.Segments, c.expected) << c.name;
        EXPECT_FALSE(result.TimedOut) << c.name;
    }
}

TEST(LineDiffEngineTest, AnchorSplitReportsAnchorsTotal) {
    LineDiffOptions options;
    options.ExactLines = 1;
    // Each report overwrites the value, so the last one is checked. The expected 2 stands for "c"
    // and "d"; the matching ends "a" and "f" are not counted.
    std::int32_t anchors = 0;
    DiffOf(IndexOf({"a", "b", "c", "d", "e", "f"}), IndexOf({"a", "x", "c", "d", "y", "f"}), options,
        [&](const DiffTextProgress& p) { anchors = p.Anchors; });
    EXPECT_EQ(anchors, 2);
}

TEST(LineDiffEngineTest, RepeatedLinesAreNeverAnchorsAndNoAnchorsMeansReplacement) {
    LineDiffOptions options;
    options.ExactLines = 1;
    // "m" occurs twice on the left: no anchor, so the middle becomes one replacement block.
    auto result = DiffOf(IndexOf({"s", "m", "p", "m", "e"}), IndexOf({"s", "q", "m", "r", "e"}), options);
    // The ends "s" and "e" still match. Between them all three left lines are deleted and all
    // three right lines inserted, although "m" occurs on both sides.
    EXPECT_EQ(result.Segments, (Segments{{K::Equal, 0, 1, 0, 1},
                                         {K::Delete, 1, 3, 1, 0},
                                         {K::Insert, 4, 0, 1, 3},
                                         {K::Equal, 4, 1, 4, 1}}));

    // Even with no anchors allowed, "a" and "c" stay equal because they adjoin the matching ends.
    // Only "b" against "x" is left to replace.
    options.MaxAnchors = 0;
    auto none = DiffOf(IndexOf({"s", "a", "b", "c", "e"}), IndexOf({"s", "a", "x", "c", "e"}), options);
    EXPECT_EQ(none.Segments, (Segments{{K::Equal, 0, 2, 0, 2},
                                       {K::Delete, 2, 1, 2, 0},
                                       {K::Insert, 3, 0, 2, 1},
                                       {K::Equal, 3, 2, 3, 2}}));
}

TEST(LineDiffEngineTest, LinesDifferingOnlyInTerminatorsAreEqual) {
    test::TempDir dir;
    test::WriteFile(dir / "l", "a\r\nb\r\n");
    test::WriteFile(dir / "r", "a\nb");
    // Dereferencing the index is valid here because the texts hold no NUL byte and a limit of 0
    // means no line limit.
    auto build = [](const std::string& path) {
        return *LineIndexBuilder::Build(path, 0, DiffTextProgressPhase::IndexingLeft, {}, CancellationToken::None())
                    .Index;
    };
    EXPECT_EQ(DiffOf(build(dir / "l"), build(dir / "r")).Segments, (Segments{{K::Equal, 0, 2, 0, 2}}));
}

TEST(LineDiffEngineTest, ExactSolutionBoundary) {
    // 5,000 x 5,000 = 25,000,000 cells is still solved exactly (no anchors available: every line
    // repeats), giving a minimal diff rather than one replacement block.
    Lines left(5000, "x");
    Lines right(5000, "x");
    // Different first and last lines keep the matching-ends step from shrinking the block, so its
    // full size reaches the cell limit.
    left[0] = "L";
    right[4999] = "R";
    // No time budget: a loaded machine must not turn the exact solution into a replacement.
    LineDiffOptions unlimited;
    unlimited.TimeoutMs = 0;
    auto exact = DiffOf(IndexOf(left), IndexOf(right), unlimited);
    ExpectPartition(exact.Segments, IndexOf(left), IndexOf(right));
    EXPECT_EQ(exact.Segments.size(), 3u);  // delete L, equal 4999 x, insert R

    // One line more on each side exceeds the cell limit; with no unique line shared by both sides
    // the block becomes one replacement.
    left.push_back("x");
    right.insert(right.begin(), "x");
    auto replaced = DiffOf(IndexOf(left), IndexOf(right), unlimited);
    ASSERT_EQ(replaced.Segments.size(), 2u);
    EXPECT_EQ(replaced.Segments[0].Kind, K::Delete);
    EXPECT_EQ(replaced.Segments[1].Kind, K::Insert);
}

// Draws lines from "l0" up to the alphabet size minus one, so a small alphabet gives many repeats.
// The alphabet must be positive because it is used as a divisor.
Lines RandomLines(std::mt19937& rng, std::size_t count, int alphabet) {
    Lines lines;
    for (std::size_t i = 0; i < count; ++i) lines.push_back("l" + std::to_string(rng() % alphabet));
    return lines;
}

TEST(LineDiffEngineTest, RandomInputsAlwaysPartitionBothFiles) {
    // The fixed seed gives the same inputs on every run, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        // Every third round uses only four distinct lines, which leaves few or no unique lines to
        // anchor on.
        const int alphabet = round % 3 == 0 ? 4 : 1000;
        Lines left = RandomLines(rng, rng() % 200, alphabet);
        Lines right = left;
        // Up to ten edits are made to a copy of the left side. The loop stops once the copy is
        // empty, because the position is taken modulo its size. Inserted lines start with "n" and
        // so never equal an original line.
        for (int e = 0; e < 10 && !right.empty(); ++e) {
            const std::size_t at = rng() % right.size();
            if (rng() % 2) right.erase(right.begin() + static_cast<std::ptrdiff_t>(at));
            else right.insert(right.begin() + static_cast<std::ptrdiff_t>(at), "n" + std::to_string(rng() % 50));
        }
        LineDiffOptions options;
        // Odd rounds force the anchor path, even rounds allow exact solving.
        options.ExactLines = round % 2 ? 1 : 10000;
        auto l = IndexOf(left);
        auto r = IndexOf(right);
        ExpectPartition(DiffOf(l, r, options).Segments, l, r);
    }
}

TEST(LineDiffEngineTest, TimeBudget) {
    std::mt19937 rng(11);
    Lines left = RandomLines(rng, 200000, 1000000);
    Lines right = RandomLines(rng, 200000, 1000000);
    auto l = IndexOf(left);
    auto r = IndexOf(right);
    LineDiffOptions tight;
    // One millisecond is far too little for 200,000 unrelated lines a side. Running out of time
    // must still give a complete partition, only a coarser one.
    tight.TimeoutMs = 1;
    auto timedOut = DiffOf(l, r, tight);
    EXPECT_TRUE(timedOut.TimedOut);
    ExpectPartition(timedOut.Segments, l, r);

    LineDiffOptions unlimited;
    // Zero turns the time limit off.
    unlimited.TimeoutMs = 0;
    Lines small = {"a", "b", "c"};
    EXPECT_FALSE(DiffOf(IndexOf(small), IndexOf({"a", "c"}), unlimited).TimedOut);
}

TEST(LineDiffEngineTest, CancellationPropagates) {
    CancellationSource source;
    // Cancelled before the call, so the engine has to notice it even on one-line inputs.
    source.Cancel();
    EXPECT_THROW(LineDiffEngine::Diff(IndexOf({"a"}), IndexOf({"b"}), {}, {}, source.Token()),
                 OperationCanceledError);
}

TEST(LineDiffEngineTest, FinalProgressIsForcedDiffingValue) {
    std::vector<DiffTextProgress> seen;
    DiffOf(IndexOf({"a"}), IndexOf({"b"}), {}, [&](const DiffTextProgress& p) { seen.push_back(p); });
    // Stops the test here if nothing was reported, since back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Phase, DiffTextProgressPhase::Diffing);
    EXPECT_GE(seen.back().Ranges, 1);
}

} // namespace
} // namespace kavel
