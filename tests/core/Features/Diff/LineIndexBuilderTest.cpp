/*
 * Tests for the builder that scans a file once and records the offset, length and hash of every
 * line. Besides the splitting rules, they cover the two ways a scan ends without an index: a NUL
 * byte, which marks the file as binary, and too many lines. Expected hashes are recomputed here
 * from the line text without its terminator. The remaining tests cover progress reports, a missing
 * file and cancellation.
 */
#include "core/Features/Diff/LineIndexBuilder.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using test::TempDir;
using test::WriteFile;

// Recomputes a line's hash byte by byte; an empty line gives the bare offset basis. The loop
// variable must be unsigned, because a signed char would sign-extend bytes from 0x80 up, such as
// those of the BOM, and change the result.
std::uint64_t Fnv(const std::string& bytes) {
    std::uint64_t h = kFnvOffsetBasis;
    for (unsigned char b : bytes) h = (h ^ b) * kFnvPrime;
    return h;
}

// Rewrites the same file on each call, so one folder can serve several builds in a row. The
// default of 0 sets no line limit.
LineIndexBuildResult BuildBytes(const TempDir& dir, const std::string& bytes, std::int64_t maxLines = 0) {
    const std::string path = dir / "f.txt";
    WriteFile(path, bytes);
    return LineIndexBuilder::Build(path, maxLines, DiffTextProgressPhase::IndexingLeft, {}, CancellationToken::None());
}

struct SplitCase {
    const char* name;
    std::string bytes;
    std::vector<LineInfo> lines;
};

TEST(LineIndexBuilderTest, SplitsLinesAtEveryTerminatorKind) {
    // Each line reads offset, length, hash. In "a\r\nb\r\n" the second line starts at 3, after "a"
    // and two terminator bytes. Only CR followed by LF counts as one terminator, so LF then CR
    // leaves an empty line between them. A terminator at the end of the file opens no further
    // line.
    const std::vector<SplitCase> cases = {
        {"empty file", "", {}},
        {"single LF", "\n", {{0, 0, kFnvOffsetBasis}}},
        {"CRLF CRLF", "\r\n\r\n", {{0, 0, kFnvOffsetBasis}, {2, 0, kFnvOffsetBasis}}},
        {"a CRLF b CRLF", "a\r\nb\r\n", {{0, 1, Fnv("a")}, {3, 1, Fnv("b")}}},
        {"a LF b", "a\nb", {{0, 1, Fnv("a")}, {2, 1, Fnv("b")}}},
        {"a CR b", "a\rb", {{0, 1, Fnv("a")}, {2, 1, Fnv("b")}}},
        {"a LF CR b", "a\n\rb", {{0, 1, Fnv("a")}, {2, 0, kFnvOffsetBasis}, {3, 1, Fnv("b")}}},
        {"a LF LF", "a\n\n", {{0, 1, Fnv("a")}, {2, 0, kFnvOffsetBasis}}},
        {"BOM stays in the first line", "\xEF\xBB\xBFx\n", {{0, 4, Fnv("\xEF\xBB\xBFx")}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto result = BuildBytes(dir, c.bytes);
        ASSERT_TRUE(result.Index.has_value()) << c.name;
        EXPECT_FALSE(result.IsBinary) << c.name;
        EXPECT_FALSE(result.TooManyLines) << c.name;
        EXPECT_EQ(result.LineCount, static_cast<std::int64_t>(c.lines.size())) << c.name;
        EXPECT_EQ(result.Index->Lines, c.lines) << c.name;
    }
}

TEST(LineIndexBuilderTest, CrLfSplitAcrossTwoReadsIsOneTerminator) {
    TempDir dir;
    // Puts the CR in the last byte of the first read and the LF in the first byte of the second.
    // The next line then starts at (buffer - 1) + 2 = buffer + 1.
    std::string bytes(LineIndexBuilder::kReadBufferBytes - 1, 'x');
    bytes += "\r\nnext\n";
    auto result = BuildBytes(dir, bytes);
    ASSERT_TRUE(result.Index);
    ASSERT_EQ(result.Index->Count(), 2);
    EXPECT_EQ(result.Index->Lines[1].Offset, static_cast<std::int64_t>(LineIndexBuilder::kReadBufferBytes + 1));
    EXPECT_EQ(result.Index->Lines[1].Hash, Fnv("next"));
}

TEST(LineIndexBuilderTest, NulByteMakesTheFileBinaryWherePresent) {
    TempDir dir;
    // The explicit length is needed because a string built from a plain literal would stop at the
    // NUL. Only "a" was complete before it, hence a count of 1.
    auto early = BuildBytes(dir, std::string("a\nb\0c\n", 6));
    EXPECT_TRUE(early.IsBinary);
    EXPECT_FALSE(early.Index);
    EXPECT_EQ(early.LineCount, 1);

    std::string large(3 * LineIndexBuilder::kReadBufferBytes, 'y');
    // The NUL is the very last byte of three full buffers, so checking only the start of a file
    // would miss it.
    large.back() = '\0';
    EXPECT_TRUE(BuildBytes(dir, large).IsBinary);

    // UTF-16 text carries NUL bytes.
    EXPECT_TRUE(BuildBytes(dir, std::string("\xFF\xFE" "a\0b\0", 6)).IsBinary);
}

TEST(LineIndexBuilderTest, LineLimit) {
    struct Case {
        std::string bytes;
        bool tooMany;
        bool binary;
        std::int64_t count;
    };
    // With a limit of 3, exactly three lines pass. The limit trips when a fourth line is
    // completed, by a terminator or by the end of the file, so the count reported is 4.
    const std::vector<Case> cases = {
        {"a\nb\nc\n", false, false, 3},
        {"a\nb\nc", false, false, 3},
        {"a\nb\nc\nd", true, false, 4},
        {"a\nb\nc\nd\n", true, false, 4},
        {std::string("a\nb\nc\nd\n\0", 9), true, false, 4},  // the NUL after the fourth line is never seen
        {std::string("a\nb\nc\nd\0", 8), false, true, 3},    // a NUL inside the fourth line is
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto result = BuildBytes(dir, c.bytes, 3);
        EXPECT_EQ(result.TooManyLines, c.tooMany) << c.bytes;
        EXPECT_EQ(result.IsBinary, c.binary) << c.bytes;
        EXPECT_EQ(result.LineCount, c.count) << c.bytes;
        EXPECT_EQ(result.Index.has_value(), !c.tooMany && !c.binary) << c.bytes;
    }
}

TEST(LineIndexBuilderTest, ReportsFirstAndLastProgressForced) {
    TempDir dir;
    const std::string path = dir / "f.txt";
    WriteFile(path, "one\ntwo\n");
    std::vector<DiffTextProgress> seen;
    LineIndexBuilder::Build(path, 0, DiffTextProgressPhase::IndexingRight,
                            [&](const DiffTextProgress& p) { seen.push_back(p); }, CancellationToken::None());
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().Phase, DiffTextProgressPhase::IndexingRight);
    // Two lines of three letters plus LF make 8 bytes.
    EXPECT_EQ(seen.front().TotalBytes, 8);
    EXPECT_EQ(seen.front().CurrentBytes, 0);
    EXPECT_EQ(seen.back().CurrentBytes, 8);
    EXPECT_EQ(seen.back().Lines, 2);
}

TEST(LineIndexBuilderTest, MissingFileAndCancellationThrow) {
    TempDir dir;
    EXPECT_THROW(LineIndexBuilder::Build(dir / "missing", 0, DiffTextProgressPhase::IndexingLeft, {},
                                         CancellationToken::None()),
                 FileNotFoundError);
    // This file exists, so the throw can come only from the cancelled token.
    WriteFile(dir / "f", "x\n");
    CancellationSource source;
    source.Cancel();
    EXPECT_THROW(LineIndexBuilder::Build(dir / "f", 0, DiffTextProgressPhase::IndexingLeft, {}, source.Token()),
                 OperationCanceledError);
}

} // namespace
} // namespace kavel
