// The unified diff must apply with GNU patch to the left text and give the right text exactly.

#include <gtest/gtest.h>

#include <random>

#include "core/Features/Diff/LineIndexBuilder.h"
#include "core/Features/Diff/UnifiedDiffRenderer.h"
#include "tests/core/Features/Diff/TextDiffTestUtil.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using Lines = std::vector<std::string>;

struct PatchCase {
    std::string name;
    Lines left;
    Lines right;
    std::int32_t exactLines = 10000;  // small values force the anchor split
    std::int32_t timeoutMs = 10000;
};

Lines Numbered(int count, const std::string& prefix = "line ") {
    Lines lines;
    for (int i = 1; i <= count; ++i) lines.push_back(prefix + std::to_string(i));
    return lines;
}

Lines With(Lines lines, std::size_t at, const std::string& text) {
    lines[at] = text;
    return lines;
}

Lines Inserted(Lines lines, std::size_t at, const Lines& added) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
    return lines;
}

Lines Erased(Lines lines, std::size_t at, std::size_t count) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.begin() + static_cast<std::ptrdiff_t>(at + count));
    return lines;
}

Lines RandomEdits(std::uint32_t seed, int size, int edits, int alphabet) {
    std::mt19937 rng(seed);
    Lines lines;
    for (int i = 0; i < size; ++i) lines.push_back("w" + std::to_string(rng() % alphabet));
    for (int e = 0; e < edits; ++e) {
        const std::size_t at = lines.empty() ? 0 : rng() % lines.size();
        switch (rng() % 3) {
        case 0: if (!lines.empty()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at)); break;
        case 1: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), "new" + std::to_string(e)); break;
        default: if (!lines.empty()) lines[at] = "changed" + std::to_string(e); break;
        }
    }
    return lines;
}

std::vector<PatchCase> Cases() {
    const Lines base = Numbered(40);
    std::vector<PatchCase> cases = {
        {"insert at start", base, Inserted(base, 0, {"first", "second"})},
        {"insert at end", base, Inserted(base, base.size(), {"tail 1", "tail 2"})},
        {"delete everything", base, {}},
        {"from nothing", {}, base},
        {"delete first line", base, Erased(base, 0, 1)},
        {"delete last line", base, Erased(base, 39, 1)},
        {"replace every line", base, Numbered(40, "other ")},
        {"single line to another", {"only"}, {"changed"}},
        {"changes six lines apart join one hunk", base, With(With(base, 10, "x"), 17, "y")},
        {"changes seven lines apart split", base, With(With(base, 10, "x"), 18, "y")},
        {"changes far apart", base, With(With(base, 2, "x"), 37, "y")},
        {"repeated lines, insert in the middle", Lines(30, "same"), Inserted(Lines(30, "same"), 15, {"odd"})},
        {"repeated lines, delete some", Lines(30, "same"), Lines(21, "same")},
        {"repeated blocks", Lines{"a", "b", "a", "b", "a", "b"}, Lines{"b", "a", "b", "a", "c", "a", "b"}},
        {"empty lines", Lines{"", "", "x", "", ""}, Lines{"", "x", "", "", "", "y"}},
        {"swap halves", base, [&] {
             Lines swapped(base.begin() + 20, base.end());
             swapped.insert(swapped.end(), base.begin(), base.begin() + 20);
             return swapped;
         }()},
        {"anchor split with changes", base, With(With(With(base, 5, "a"), 20, "b"), 33, "c"), 2},
        {"anchor split, moved block", base, Inserted(Erased(base, 10, 5), 30, {"line 11", "line 12", "line 13"}), 2},
        {"deep anchors with insertions and deletions", Numbered(300), RandomEdits(0, 0, 0, 1), 1},
        {"non-ASCII UTF-8", Lines{"größe", "日本語", "emoji 🙂"}, Lines{"größe", "日本", "emoji 🙂", "ñ"}},
        {"lines with leading diff markers", Lines{"-minus", "+plus", " space", "@@ at"},
         Lines{"-minus", "+plus changed", " space", "@@ at", "--- x"}},
    };
    cases[18].right = Inserted(Erased(Numbered(300), 100, 50), 10, {"i1", "i2", "i3"});
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        const int alphabet = seed % 3 == 0 ? 5 : 10000;
        std::mt19937 rng(seed * 977u);
        Lines left;
        for (int i = 0; i < 150; ++i) left.push_back("w" + std::to_string(rng() % alphabet));
        Lines right = left;
        for (int e = 0; e < 12; ++e) {
            const std::size_t at = right.empty() ? 0 : rng() % right.size();
            switch (rng() % 3) {
            case 0: if (!right.empty()) right.erase(right.begin() + static_cast<std::ptrdiff_t>(at)); break;
            case 1: right.insert(right.begin() + static_cast<std::ptrdiff_t>(at), "ins" + std::to_string(e)); break;
            default: if (!right.empty()) right[at] = "chg" + std::to_string(e); break;
            }
        }
        cases.push_back({"random edits seed " + std::to_string(seed), left, right, seed % 2 ? 3 : 10000});
    }
    // A run that ran out of time still describes both files completely.
    cases.push_back({"timed out", RandomEdits(5, 20000, 0, 1000000), RandomEdits(6, 20000, 0, 1000000), 10000, 1});
    return cases;
}

TEST(UnifiedDiffPatchInteropTest, GnuPatchTurnsLeftIntoRight) {
    for (const PatchCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string leftText = test::JoinLf(c.left);
        const std::string rightText = test::JoinLf(c.right);
        test::WriteFile(dir / "left.txt", leftText);
        test::WriteFile(dir / "right.txt", rightText);
        auto build = [](const std::string& path) {
            return *LineIndexBuilder::Build(path, 0, DiffTextProgressPhase::IndexingLeft, {}, CancellationToken::None())
                        .Index;
        };
        const LineIndex left = build(dir / "left.txt");
        const LineIndex right = build(dir / "right.txt");
        LineDiffOptions lineOptions;
        lineOptions.ExactLines = c.exactLines;
        lineOptions.TimeoutMs = c.timeoutMs;
        const auto diff = LineDiffEngine::Diff(left, right, lineOptions, {}, CancellationToken::None());
        test::ExpectPartition(diff.Segments, left, right);
        UnifiedDiffOptions options;
        options.MaxHunks = 0;
        options.MaxOutputLines = 0;
        options.LeftLabel = "left:@0/a.txt";
        options.RightLabel = "right:./a.txt";
        const auto rendered = UnifiedDiffRenderer::Render(left, right, diff.Segments, options, {}, CancellationToken::None());
        EXPECT_FALSE(rendered.OutputTruncated);
        if (leftText == rightText) continue;
        test::WriteFile(dir / "change.diff", rendered.Text);
        const auto run = test::RunShell("patch --quiet --fuzz=0 --force -o out.txt left.txt change.diff", dir.Path());
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err << rendered.Text;
        EXPECT_EQ(test::ReadFile(dir / "out.txt"), rightText);
    }
}

} // namespace
} // namespace kavel
