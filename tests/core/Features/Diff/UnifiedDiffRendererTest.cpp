#include "core/Features/Diff/UnifiedDiffRenderer.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Features/Diff/LineIndexBuilder.h"
#include "tests/core/Features/Diff/TextDiffTestUtil.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using Lines = std::vector<std::string>;

// Two files on disk, their indexes and the line diff between them.
struct Fixture {
    test::TempDir dir;
    LineIndex left;
    LineIndex right;
    std::vector<DiffSegment> segments;

    Fixture(const std::string& leftText, const std::string& rightText) {
        test::WriteFile(dir / "left.txt", leftText);
        test::WriteFile(dir / "right.txt", rightText);
        left = Build(dir / "left.txt");
        right = Build(dir / "right.txt");
        segments = LineDiffEngine::Diff(left, right, {}, {}, CancellationToken::None()).Segments;
    }

    static LineIndex Build(const std::string& path) {
        return *LineIndexBuilder::Build(path, 0, DiffTextProgressPhase::IndexingLeft, {}, CancellationToken::None()).Index;
    }

    UnifiedDiffRenderResult Render(UnifiedDiffOptions options = {}, const DiffTextProgressSink& sink = {}) const {
        return UnifiedDiffRenderer::Render(left, right, segments, options, sink, CancellationToken::None());
    }
};

Lines Numbers(int count) {
    Lines lines;
    for (int i = 1; i <= count; ++i) lines.push_back(std::to_string(i));
    return lines;
}

Lines TwoChanges() {
    Lines right = Numbers(20);
    right[2] = "three";
    right[15] = "sixteen";
    return right;
}

std::vector<std::string> HunkHeaders(const std::string& text) {
    std::vector<std::string> headers;
    std::size_t pos = 0;
    while ((pos = text.find("@@ ", pos)) != std::string::npos) {
        const std::size_t end = text.find('\n', pos);
        headers.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return headers;
}

TEST(UnifiedDiffRendererTest, OneChangedLine) {
    Fixture f("a\nb\nc\n", "a\nB\nc\n");
    auto result = f.Render();
    EXPECT_EQ(result.Text, "--- left\n+++ right\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
    EXPECT_FALSE(result.OutputTruncated);
    EXPECT_FALSE(result.MaxHunksReached);
    EXPECT_FALSE(result.MaxOutputLinesReached);
}

TEST(UnifiedDiffRendererTest, MaxOutputLinesCutsAfterTheHunkHeader) {
    Fixture f("a\nb\nc\n", "a\nB\nc\n");
    UnifiedDiffOptions options;
    options.MaxOutputLines = 3;
    auto result = f.Render(options);
    EXPECT_EQ(result.Text,
              "--- left\n+++ right\n@@ -1,3 +1,3 @@\n"
              "... output truncated: max output lines reached (3). Use --max-output-lines 0 to print all.\n");
    EXPECT_TRUE(result.MaxOutputLinesReached);
    EXPECT_TRUE(result.OutputTruncated);
    EXPECT_FALSE(result.MaxHunksReached);
}

TEST(UnifiedDiffRendererTest, HunkSplittingFollowsTwiceTheContext) {
    struct Case {
        std::int32_t context;
        std::vector<std::string> headers;
    };
    const std::vector<Case> cases = {
        {1, {"@@ -2,3 +2,3 @@", "@@ -15,3 +15,3 @@"}},
        {3, {"@@ -1,6 +1,6 @@", "@@ -13,8 +13,8 @@"}},
        {6, {"@@ -1,20 +1,20 @@"}},
        {-5, {"@@ -3,1 +3,1 @@", "@@ -16,1 +16,1 @@"}},  // negative counts as 0
    };
    Fixture f(test::JoinLf(Numbers(20)), test::JoinLf(TwoChanges()));
    for (const auto& c : cases) {
        UnifiedDiffOptions options;
        options.ContextLines = c.context;
        EXPECT_EQ(HunkHeaders(f.Render(options).Text), c.headers) << "context " << c.context;
    }
}

TEST(UnifiedDiffRendererTest, MaxHunksWritesTheFirstAndCountsTheRefused) {
    Fixture f(test::JoinLf(Numbers(20)), test::JoinLf(TwoChanges()));
    UnifiedDiffOptions options;
    options.ContextLines = 1;
    options.MaxHunks = 1;
    std::vector<DiffTextProgress> seen;
    auto result = f.Render(options, [&](const DiffTextProgress& p) { seen.push_back(p); });
    EXPECT_EQ(result.Text,
              "--- left\n+++ right\n@@ -2,3 +2,3 @@\n 2\n-3\n+three\n 4\n"
              "... output truncated: max hunks reached (1). Use --max-hunks 0 to print all.\n");
    EXPECT_TRUE(result.MaxHunksReached);
    EXPECT_TRUE(result.OutputTruncated);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Hunks, 2);
    EXPECT_TRUE(seen.back().OutputTruncated);
}

TEST(UnifiedDiffRendererTest, InsertionWithoutContextAndEqualLinesFromTheLeft) {
    Fixture insert("a\nb\n", "x\na\nb\n");
    UnifiedDiffOptions none;
    none.ContextLines = 0;
    EXPECT_EQ(insert.Render(none).Text, "--- left\n+++ right\n@@ -0,0 +1,1 @@\n+x\n");

    // Equal by hash, different bytes: a context line shows the left file's text.
    Fixture crlf("a\r\nb\nc\n", "a\nb\nC\n");
    EXPECT_EQ(crlf.Render().Text, "--- left\n+++ right\n@@ -1,3 +1,3 @@\n a\n b\n-c\n+C\n");

    Fixture same("a\nb\n", "a\nb");
    EXPECT_EQ(same.Render().Text, "--- left\n+++ right\n");
}

TEST(UnifiedDiffRendererTest, InvalidUtf8BecomesReplacementCharacter) {
    Fixture f("ok\n", "bad\xFFhere\n");
    EXPECT_EQ(f.Render().Text, "--- left\n+++ right\n@@ -1,1 +1,1 @@\n-ok\n+bad\xEF\xBF\xBDhere\n");
}

TEST(UnifiedDiffRendererTest, ShortenedFileAndMissingFile) {
    Fixture f("a\nb\n", "a\nlonger line\n");
    test::WriteFile(f.dir / "right.txt", "a\nlong");
    EXPECT_EQ(f.Render().Text, "--- left\n+++ right\n@@ -1,2 +1,2 @@\n a\n-b\n+long\n");
    test::RemoveTree(f.dir / "right.txt");
    EXPECT_THROW(f.Render(), FileNotFoundError);
}

} // namespace
} // namespace kavel
