// The worker half of a text diff load: the non-text sniff, decoding, links, the refusals and the
// rows with their numbers, colours, cuts and counts.
#include <gtest/gtest.h>

#include <QFile>
#include <unistd.h>

#include "core/Common/Base/Errors.h"
#include "gui/Views/TextDiff/DiffOverviewBar.h"
#include "gui/Views/TextDiff/TextDiffLoader.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {
namespace {

using kavel::test::WriteFile;
using Sniff = TextDiffLoader::Sniff;

QString Q(const std::string& path) { return QString::fromStdString(path); }

// Writes each character as two bytes, low byte first and without a mark: "hi" becomes h, 0, i, 0.
// The high byte is always zero, so this is right for ASCII only.
std::string Utf16Le(const std::string& ascii) {
    std::string bytes;
    for (char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

TEST(TextDiffLoaderTest, SniffsTextBinaryAndUtf16WithoutAMark) {
    struct Case {
        std::string Bytes;
        Sniff Expected;
    };
    std::string ascii100(100, 'x');
    for (std::size_t i = 0; i < ascii100.size(); ++i) ascii100[i] = static_cast<char>('a' + i % 26);
    // 50 letters become 100 bytes, enough for the sniff to give a UTF-16 verdict.
    std::string be = Utf16Le(ascii100.substr(0, 50));
    // A zero put in front and the last zero dropped turn a, 0, b, 0 into 0, a, 0, b, which is the
    // same text with the high byte first.
    be = std::string(1, '\0') + be.substr(0, be.size() - 1);
    // The lengths are given because a literal with zero bytes would otherwise end at the first
    // one. A byte-order mark decides before the zeros do: the three marked inputs contain zeros
    // and are still text, while "abcd", a zero and "efghi" is binary.
    const Case cases[] = {
        {"", Sniff::Text},
        {std::string("abcd\0efghi", 10), Sniff::Binary},
        {std::string("\xFF\xFE\0\0\0\0\0", 7), Sniff::Text},
        {std::string("\xFE\xFF\0a", 4), Sniff::Text},
        {std::string("\xEF\xBB\xBF\0\0", 5), Sniff::Text},
        {"plain text\n", Sniff::Text},
        {Utf16Le(ascii100.substr(0, 50)), Sniff::Utf16LittleEndianWithoutBom},
        {be, Sniff::Utf16BigEndianWithoutBom},
        {Utf16Le("short"), Sniff::Binary},  // fewer than 64 bytes: no UTF-16 verdict
    };
    for (const Case& c : cases) {
        // Only the size is printed on a failure, as the bytes themselves contain zeros.
        EXPECT_EQ(TextDiffLoader::SniffBytes(QByteArray::fromStdString(c.Bytes)), c.Expected) << c.Bytes.size();
    }
}

TEST(TextDiffLoaderTest, DecodesByMarkOrByTheSniffsVerdict) {
    // The mark is dropped from the text: of these 6 bytes three are the mark, one is "h" and two
    // make one accented letter. The verdict passed in is plain text in all the marked cases, so
    // the mark alone picks the encoding.
    EXPECT_EQ(TextDiffLoader::Decode(QByteArray("\xEF\xBB\xBFh\xC3\xA9", 6), Sniff::Text), QString::fromUtf8("h\xC3\xA9"));
    EXPECT_EQ(TextDiffLoader::Decode(QByteArray("\xFF\xFEh\0i\0", 6), Sniff::Text), "hi");
    EXPECT_EQ(TextDiffLoader::Decode(QByteArray("\xFE\xFF\0h\0i", 6), Sniff::Text), "hi");
    // FF FE 00 00 is the UTF-32 mark, and it begins with the UTF-16 one. The longer mark has to be
    // tried first, or the text would come out as "h" between two null characters.
    EXPECT_EQ(TextDiffLoader::Decode(QByteArray("\xFF\xFE\0\0h\0\0\0", 8), Sniff::Text), "h");
    // Without a mark the same kind of bytes can be read only through the verdict of the sniff.
    EXPECT_EQ(TextDiffLoader::Decode(QByteArray("h\0i\0", 4), Sniff::Utf16LittleEndianWithoutBom), "hi");
    EXPECT_EQ(TextDiffLoader::Decode(QByteArray("\0h\0i", 4), Sniff::Utf16BigEndianWithoutBom), "hi");
}

// Each byte that is not part of a well-formed UTF-8 sequence stands for itself (U+DC80 + byte).
TEST(TextDiffLoaderTest, KeepsBytesThatAreNotUtf8) {
    // The byte is added to 0xDC00, so E9 becomes U+DCE9. Such a lone low surrogate cannot come
    // from well-formed UTF-8, so an escaped byte is never mistaken for a real character.
    const auto bytes = [](std::initializer_list<char16_t> escaped) {
        QString text;
        for (const char16_t byte : escaped) text += QChar(static_cast<char16_t>(0xDC00 + byte));
        return text;
    };
    struct Case {
        QByteArray Bytes;
        QString Expected;
    };
    // The literal "a\xFF" "b" is split because b is a hex digit and would be read as part of the
    // escape. The bytes ED B3 A9 must become three escapes: accepted as one character they would
    // give U+DCE9, the same text as the single byte E9, and two different files would look equal.
    const Case cases[] = {
        {QByteArray("a\xFF" "b", 3), "a" + bytes({0xFF}) + "b"},
        {QByteArray("a\xC3", 2), "a" + bytes({0xC3})},                               // cut at the end
        {QByteArray("caf\xE9 ok", 7), "caf" + bytes({0xE9}) + " ok"},                 // Latin-1
        {QByteArray("\xC3\xA9\xE9", 3), QString::fromUtf8("\xC3\xA9") + bytes({0xE9})},  // valid then not
        {QByteArray("\xC0\xAF", 2), bytes({0xC0, 0xAF})},                             // overlong
        {QByteArray("\xED\xB3\xA9", 3), bytes({0xED, 0xB3, 0xA9})},                   // an encoded U+DCE9
        {QByteArray("\xF4\x90\x80\x80", 4), bytes({0xF4, 0x90, 0x80, 0x80})},          // above U+10FFFF
        {QByteArray("\xE2\x82x", 3), bytes({0xE2, 0x82}) + "x"},                      // a sequence cut short
        {QByteArray("\xEF\xBB\xBF\xFF", 4), bytes({0xFF})},                            // after a mark
        {QByteArray("\xF0\x9F\x87\xA9\xFE", 5), QString::fromUtf8("\xF0\x9F\x87\xA9") + bytes({0xFE})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextDiffLoader::Decode(c.Bytes, Sniff::Text), c.Expected) << c.Bytes.toHex().toStdString();
    }
    // UTF-16 decodes as before.
    EXPECT_EQ(TextDiffLoader::Decode(QByteArray("\xFF\xFEh\0\xE9\0", 6), Sniff::Text), QString::fromUtf8("h\xC3\xA9"));
}

TEST(TextDiffLoaderTest, LinesThatDifferOnlyInBytesThatAreNotUtf8AreModified) {
    kavel::test::TempDir dir;
    // (Not at the start of the file, where FF FE is a UTF-16 byte-order mark.)
    WriteFile(dir / "l.txt", "one\n\xff\xfe\ncaf\xe9\nsame \xe9\n");
    // The second line differs in FE against FD and the third in E9 against E8. A decoder that put
    // one replacement character for every bad byte would make both pairs equal. The fourth line
    // has the same bad byte on both sides and has to stay unchanged.
    WriteFile(dir / "r.txt", "one\n\xff\xfd\ncaf\xe8\nsame \xe9\n");
    const auto result = TextDiffLoader::BuildRows(Q(dir / "l.txt"), Q(dir / "r.txt"), false, {});
    EXPECT_EQ(result->ModifiedCount, 2);
    EXPECT_EQ(result->InsertedCount, 0);
    EXPECT_EQ(result->DeletedCount, 0);
    EXPECT_EQ(result->Rows[2].LeftText, "caf" + QString(QChar(0xDCE9)));
    EXPECT_EQ(result->Rows[2].RightText, "caf" + QString(QChar(0xDCE8)));
    // Rows count from zero, so this is the fourth line; kind 0 is a row without a change.
    EXPECT_EQ(result->RowKinds[3], 0);
}

TEST(TextDiffLoaderTest, BuildsRowsWithNumbersColoursAndCounts) {
    kavel::test::TempDir dir;
    std::string left, right;
    for (int i = 1; i <= 10; ++i) left += "line " + std::to_string(i) + "\n";
    // The right side only adds two lines at the end, so rows 0 to 9 are unchanged and rows 10 and
    // 11 are inserted.
    right = left + "eleven\ntwelve\n";
    WriteFile(dir / "l.txt", left);
    WriteFile(dir / "r.txt", right);
    auto result = TextDiffLoader::BuildRows(Q(dir / "l.txt"), Q(dir / "r.txt"), false, {});
    EXPECT_EQ(result->RowCount, 12);
    EXPECT_EQ(result->InsertedCount, 2);
    EXPECT_EQ(result->DeletedCount, 0);
    EXPECT_EQ(result->ModifiedCount, 0);
    EXPECT_EQ(result->RowKinds[10], DiffOverviewBar::kInserted);
    EXPECT_EQ(result->RowKinds[9], 0);
    const DiffRow& last = result->Rows[11];
    // The left side has no line here: its number is shown as empty text and it gets the style of
    // an imaginary line.
    EXPECT_EQ(DiffRow::NumberText(last.LeftNumber), "");
    EXPECT_EQ(DiffRow::NumberText(last.RightNumber), "12");
    EXPECT_EQ(last.RightText, "twelve");
    EXPECT_EQ(last.Left, TextDiffColors::StyleFor(LineChangeKind::Imaginary, false));
    EXPECT_EQ(last.Right.Background, 0xFF1D3B25u);  // Inserted, dark
    EXPECT_EQ(result->Rows[0].Left.Foreground, 0xFF8D949Eu);  // Unchanged, dark
    EXPECT_EQ(result->MaxLineLength, 7);

    // A modified pair in the light colours.
    WriteFile(dir / "a.txt", "one\n");
    WriteFile(dir / "b.txt", "two\n");
    // The third argument picks the light colours; the calls above passed false for the dark ones.
    result = TextDiffLoader::BuildRows(Q(dir / "a.txt"), Q(dir / "b.txt"), true, {});
    EXPECT_EQ(result->ModifiedCount, 1);
    EXPECT_EQ(result->RowKinds[0], DiffOverviewBar::kModified);
    EXPECT_EQ(result->Rows[0].Left.Background, 0xFFE8E0C2u);
    EXPECT_EQ(result->Rows[0].Right.Foreground, 0xFF1F2329u);

    // Absent sides are empty texts: no rows.
    result = TextDiffLoader::BuildRows(Q(dir / "none1"), Q(dir / "none2"), false, {});
    EXPECT_EQ(result->RowCount, 0);
}

TEST(TextDiffLoaderTest, CutsLinesLongerThanSixtyThousandCharacters) {
    kavel::test::TempDir dir;
    WriteFile(dir / "l.txt", std::string(60000, 'a') + "\nx\n");
    // The two long lines sit on both sides of the limit: 60000 characters stay whole, 60001 are
    // cut.
    WriteFile(dir / "r.txt", std::string(60000, 'a') + "\n" + std::string(60001, 'b') + "\n");
    const auto result = TextDiffLoader::BuildRows(Q(dir / "l.txt"), Q(dir / "r.txt"), false, {});
    EXPECT_EQ(result->TruncatedLineCount, 1);
    EXPECT_EQ(result->Rows[0].LeftText.size(), 60000);
    EXPECT_EQ(result->Rows[1].RightText, QString(60000, 'b') + QString::fromUtf8(" \xE2\x80\xA6 (truncated)"));
    // The note added to a cut line counts too: a space, the ellipsis, a space and the 11
    // characters of "(truncated)" make 14, and 60000 + 14 = 60014.
    EXPECT_EQ(result->MaxLineLength, 60014);
}

TEST(TextDiffLoaderTest, RefusesNonTextAndOversizedSides) {
    kavel::test::TempDir dir;
    WriteFile(dir / "bin", std::string("abcd\0efghi", 10));
    WriteFile(dir / "text", "text\n");
    try {
        TextDiffLoader::BuildRows(Q(dir / "text"), Q(dir / "bin"), false, {});
        // Reached only if nothing was thrown; an exception of another type is not caught here and
        // fails the test as well.
        FAIL() << "no refusal";
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "Binary files are not supported in this text diff view.");
    }
    // A sparse file one byte above the refusal size.
    {
        // Growing the file without writing to it leaves a hole, so the test need not write half a
        // gigabyte. The inner block closes the file before it is compared.
        QFile big(Q(dir / "big"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(TextDiffLoader::kRefuseAboveBytes + 1));
    }
    try {
        TextDiffLoader::BuildRows(Q(dir / "text"), Q(dir / "big"), false, {});
        FAIL() << "no refusal";
    } catch (const InvalidOperationError& e) {
        // Sizes are shown in whole megabytes: the 5 bytes on the left read 0MB, and one byte above
        // the limit still reads 512MB.
        EXPECT_STREQ(e.what(), "File too large for in-app text diff (limit 512MB). Left: 0MB, Right: 512MB");
    }
    // Cancelled before the call, with the same readable text file on both sides, so the
    // cancellation is the only thing that can make it throw.
    CancellationSource cancelled;
    cancelled.Cancel();
    EXPECT_THROW(TextDiffLoader::BuildRows(Q(dir / "text"), Q(dir / "text"), false, cancelled.Token()),
                 OperationCanceledError);
}

TEST(TextDiffLoaderTest, ALinkShowsItsTargetTextNeverWhatItPointsAt) {
    kavel::test::TempDir dir;
    WriteFile(dir / "secret.txt", "secret\n");
    // The left link points at an existing file, the right one at nothing. Both are compared by the
    // path stored in the link, so the content "secret" must not appear and the dangling target is
    // no error.
    ASSERT_EQ(symlink((dir / "secret.txt").c_str(), (dir / "left").c_str()), 0);
    ASSERT_EQ(symlink("../dangling/target", (dir / "right").c_str()), 0);
    const auto result = TextDiffLoader::BuildRows(Q(dir / "left"), Q(dir / "right"), false, {});
    ASSERT_EQ(result->RowCount, 1);
    EXPECT_EQ(result->Rows[0].LeftText, Q(dir / "secret.txt"));
    EXPECT_EQ(result->Rows[0].RightText, "../dangling/target");
    // The length of a link is that of its stored path: "../dangling/target" has 18 characters.
    EXPECT_EQ(TextDiffLoader::SideLength(Q(dir / "right")), 18);
    // A folder or a FIFO is no file: compared as empty, never read.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(TextDiffLoader::BuildRows(Q(dir.Path()), Q(dir / "fifo"), false, {})->RowCount, 0);
}

TEST(TextDiffLoaderTest, Utf16WithoutAMarkShowsItsLetters) {
    kavel::test::TempDir dir;
    std::string ascii;
    for (int i = 0; i < 50; ++i) ascii += static_cast<char>('a' + i % 26);
    // 49 letters and a line break are 50 characters, so the encoded file passes the 64 bytes below
    // which the sniff gives no UTF-16 verdict.
    WriteFile(dir / "u16", Utf16Le(ascii.substr(0, 49) + "\n"));  // 100 bytes
    WriteFile(dir / "u8", ascii.substr(0, 49) + "\n");
    // Every second byte is zero, yet the file must not count as binary.
    EXPECT_FALSE(TextDiffLoader::LooksBinary(Q(dir / "u16")));
    // The same text in two encodings: the rows are compared after decoding, so the single row is
    // unchanged although the files differ in their bytes.
    const auto result = TextDiffLoader::BuildRows(Q(dir / "u8"), Q(dir / "u16"), false, {});
    ASSERT_EQ(result->RowCount, 1);
    EXPECT_EQ(result->Rows[0].RightText, QString::fromStdString(ascii.substr(0, 49)));
    EXPECT_EQ(result->Rows[0].Right, TextDiffColors::StyleFor(LineChangeKind::Unchanged, false));
}

} // namespace
} // namespace kavel::gui::test
