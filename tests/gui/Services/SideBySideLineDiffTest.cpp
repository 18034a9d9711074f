// The side-by-side line diff: splitting, the white-space-blind keys, the pairing of change blocks
// and, over random texts, that the panes keep every line in order and match as many lines as the
// longest common subsequence of the keys.
#include <gtest/gtest.h>

#include <QStringList>
#include <random>

#include "core/Common/Base/Errors.h"
#include "gui/Services/SideBySideLineDiff.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui::test {
namespace {

using K = LineChangeKind;

// One line of the side-by-side view, both panes together. The defaulted comparison lets a whole
// vector of rows be checked at once.
struct Row {
    QString OldText;
    K OldKind;
    QString NewText;
    K NewKind;
    bool operator==(const Row&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; it has to
// stay in the namespace of Row.
void PrintTo(const Row& row, std::ostream* os) {
    *os << "{" << row.OldText.toStdString() << ":" << int(row.OldKind) << " | " << row.NewText.toStdString() << ":"
        << int(row.NewKind) << "}";
}

// Builds the diff and joins the panes by index. A piece holds a line number rather than text, so
// PieceText needs the same string that Build was given for that side.
std::vector<Row> Rows(const QString& oldText, const QString& newText, SideBySideDiffOptions options = {}) {
    const SideBySideDiff diff = SideBySideLineDiff::Build(oldText, newText, options, {});
    // Index i means the same row in both panes, which is what lets the loop use one index for
    // both. ASSERT_EQ would not compile here, as it returns without a value.
    EXPECT_EQ(diff.Old.Pieces.size(), diff.New.Pieces.size());
    std::vector<Row> rows;
    for (std::size_t i = 0; i < diff.Old.Pieces.size(); ++i) {
        const LinePiece& o = diff.Old.Pieces[i];
        const LinePiece& n = diff.New.Pieces[i];
        rows.push_back({diff.Old.PieceText(oldText, o).toString(), o.Kind, diff.New.PieceText(newText, n).toString(),
                        n.Kind});
    }
    return rows;
}

TEST(SideBySideLineDiffTest, SplitsAtEveryTerminatorWithoutAPhantomLastLine) {
    struct Case {
        QString Text;
        QStringList Lines;
    };
    // A terminator ends a line and does not open another, so "a\n" is one line and "\n\n" is two
    // empty ones. CR LF is taken as a pair: "\r\r\n" is a lone CR and then a CR LF, two lines and
    // not three.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"\n\n", {"", ""}},
        {"a\r", {"a"}},
        {"a\n\r\nb", {"a", "", "b"}},
        {"\r\r\n", {"", ""}},
    };
    for (const Case& c : cases) {
        QStringList lines;
        for (const TextLineSpan& span : SideBySideLineDiff::SplitLines(c.Text)) lines << c.Text.mid(span.Start, span.Length);
        EXPECT_EQ(lines, c.Lines) << c.Text.toStdString();
    }
}

TEST(SideBySideLineDiffTest, KeysIgnoreWhiteSpaceButNotCase) {
    EXPECT_TRUE(SideBySideLineDiff::KeysEqual(u"  a b\t", u"ab"));
    // The no-break space and the ideographic space count as white space as well, not just the
    // ASCII ones.
    EXPECT_TRUE(SideBySideLineDiff::KeysEqual(u"\u00a0x\u3000", u"x"));
    EXPECT_TRUE(SideBySideLineDiff::KeysEqual(u"   ", u""));
    EXPECT_FALSE(SideBySideLineDiff::KeysEqual(u"A", u"a"));
    EXPECT_FALSE(SideBySideLineDiff::KeysEqual(u"ab", u"abc"));
    // Equal keys must have equal hashes, or lines that match would be missed. The reverse is not a
    // general rule: the unequal pair below holds for these two texts, but hashes may collide.
    EXPECT_EQ(SideBySideLineDiff::KeyHash(u" a\tb "), SideBySideLineDiff::KeyHash(u"ab"));
    EXPECT_NE(SideBySideLineDiff::KeyHash(u"ab"), SideBySideLineDiff::KeyHash(u"aB"));
}

// Within a block, lines are paired by position and not by likeness: "1" stands opposite "N" though
// they share nothing. The longer side's remaining lines face fillers.
TEST(SideBySideLineDiffTest, PairsChangeBlocksAsModifiedThenFillers) {
    // One changed line.
    EXPECT_EQ(Rows("a\nb\nc\n", "a\nB\nc\n"),
              (std::vector<Row>{{"a", K::Unchanged, "a", K::Unchanged},
                                {"b", K::Modified, "B", K::Modified},
                                {"c", K::Unchanged, "c", K::Unchanged}}));
    // White space alone changes nothing, and each side keeps its own text; case does change a line.
    EXPECT_EQ(Rows("  a\n", "a\t\n"), (std::vector<Row>{{"  a", K::Unchanged, "a\t", K::Unchanged}}));
    EXPECT_EQ(Rows("A\n", "a\n"), (std::vector<Row>{{"A", K::Modified, "a", K::Modified}}));
    EXPECT_TRUE(Rows("", "").empty());
    // A block of three deletions and one insertion: one pair, then two deletions opposite fillers.
    EXPECT_EQ(Rows("x\n1\n2\n3\ny\n", "x\nN\ny\n"),
              (std::vector<Row>{{"x", K::Unchanged, "x", K::Unchanged},
                                {"1", K::Modified, "N", K::Modified},
                                {"2", K::Deleted, "", K::Imaginary},
                                {"3", K::Deleted, "", K::Imaginary},
                                {"y", K::Unchanged, "y", K::Unchanged}}));
    // Only one side has lines.
    EXPECT_EQ(Rows("", "p\nq"),
              (std::vector<Row>{{"", K::Imaginary, "p", K::Inserted}, {"", K::Imaginary, "q", K::Inserted}}));
    EXPECT_EQ(Rows("p\r\n", ""), (std::vector<Row>{{"p", K::Deleted, "", K::Imaginary}}));
}

TEST(SideBySideLineDiffTest, TenLinesAgainstTwoMoreGivesTwoInsertedRowsAtTheEnd) {
    QString left;
    for (int i = 1; i <= 10; ++i) left += QStringLiteral("line %1\n").arg(i);
    const QString right = left + "eleven\ntwelve\n";
    const SideBySideDiff diff = SideBySideLineDiff::Build(left, right, {}, {});
    ASSERT_EQ(diff.Old.Pieces.size(), 12u);
    // Line numbers count from 0 and are those of the pane's own text; a filler has -1.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(diff.Old.Pieces[i], (LinePiece{i, K::Unchanged}));
    EXPECT_EQ(diff.Old.Pieces[10], (LinePiece{-1, K::Imaginary}));
    EXPECT_EQ(diff.New.Pieces[11], (LinePiece{11, K::Inserted}));
}

TEST(SideBySideLineDiffTest, StopsWhenCancelled) {
    CancellationSource source;
    // Cancelled before Build starts, so even texts of one line must notice the token.
    source.Cancel();
    EXPECT_THROW(SideBySideLineDiff::Build(u"a\n", u"b\n", {}, source.Token()), OperationCanceledError);
}

TEST(SideBySideLineDiffTest, BlocksWithoutAnchorsBecomeModifiedPairs) {
    // Blocks the engine will not search (no unique lines, exact search off) are replaced whole: the
    // alignment stays valid, every line in order.
    SideBySideDiffOptions options;
    // A tiny time limit and exact-search size keep the engine from working out the best alignment
    // for this input.
    options.TimeoutMs = 1;
    options.ExactLines = 1;
    // The sides repeat seven and five different lines, so no line is unique. They agree for the
    // first five lines, then l5 stands against l0.
    QString left, right;
    for (int i = 0; i < 20000; ++i) {
        left += QStringLiteral("l%1\n").arg(i % 7);
        right += QStringLiteral("l%1\n").arg(i % 5);
    }
    const SideBySideDiff diff = SideBySideLineDiff::Build(left, right, options, {});
    // Both texts have 20000 lines, so replacing block by block needs no filler: row i of the old
    // pane has to be line i.
    EXPECT_EQ(diff.Old.Pieces.size(), 20000u);
    for (std::size_t i = 0; i < diff.Old.Pieces.size(); ++i) {
        EXPECT_EQ(diff.Old.Pieces[i].Line, static_cast<std::int32_t>(i));
    }
}

// Longest common subsequence length of the keys, by the textbook table.
std::size_t BruteForceLcs(const QStringList& a, const QStringList& b) {
    // Cell i, j holds the best length for a from line i and b from line j. The extra row and
    // column of zeros stand for a used-up side, so the last lines need no special case.
    std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    // Filled from the end because each cell needs the ones below and to the right. The index is
    // signed: it has to reach -1 to stop, and starts there for an empty list.
    for (qsizetype i = a.size() - 1; i >= 0; --i) {
        for (qsizetype j = b.size() - 1; j >= 0; --j) {
            t[i][j] = SideBySideLineDiff::KeysEqual(a[i], b[j]) ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
        }
    }
    return t[0][0];
}

TEST(SideBySideLineDiffTest, RandomTextsKeepEveryLineInOrderAndMatchTheLongestCommonSubsequence) {
    // A fixed seed, and plain remainders instead of library distributions, give the same texts on
    // each run, so a failing round number can be reproduced.
    std::mt19937 rng(20240531);
    // Ten spellings but six keys, as "a", " a" and "a " are one and so are "" and two blanks. Few
    // keys mean many repeats, where a wrong choice of match costs length.
    const QStringList alphabet = {"a", " a", "a ", "b", "B", "c\t", "", "  ", "dd", "d d"};
    const QStringList terminators = {"\n", "\r\n", "\r"};
    for (int round = 0; round < 400; ++round) {
        QStringList lines[2];
        QString texts[2];
        for (int side = 0; side < 2; ++side) {
            const int count = static_cast<int>(rng() % 25);
            for (int i = 0; i < count; ++i) {
                lines[side] << alphabet[static_cast<qsizetype>(rng() % alphabet.size())];
                texts[side] += lines[side].last();
                // The last line may go without a terminator, unless that would merge it away.
                if (i + 1 < count || rng() % 2 == 0 || lines[side].last().isEmpty()) {
                    texts[side] += terminators[static_cast<qsizetype>(rng() % terminators.size())];
                }
            }
        }
        // A CR terminator followed by an empty line ended by LF reads as one CR LF: take the lines
        // as the text has them.
        for (int side = 0; side < 2; ++side) {
            // For example "a" with CR, then an empty line with LF, make the text "a\r\n", which is
            // the single line "a". The later checks have to use that list, or they would count a
            // line Build does not see.
            QStringList split;
            for (const TextLineSpan& s : SideBySideLineDiff::SplitLines(texts[side])) split << texts[side].mid(s.Start, s.Length);
            lines[side] = split;
        }
        const SideBySideDiff diff = SideBySideLineDiff::Build(texts[0], texts[1], {}, {});
        ASSERT_EQ(diff.Old.Pieces.size(), diff.New.Pieces.size());
        std::size_t unchanged = 0;
        const SideBySidePane* panes[2] = {&diff.Old, &diff.New};
        for (int side = 0; side < 2; ++side) {
            QStringList seen;
            for (const LinePiece& piece : panes[side]->Pieces) {
                // Fillers belong to no line of the text. With them left out, the pane must give
                // back exactly the lines of its side, white space included.
                if (piece.Kind == K::Imaginary) {
                    EXPECT_EQ(piece.Line, -1);
                    continue;
                }
                seen << panes[side]->PieceText(texts[side], piece).toString();
            }
            EXPECT_EQ(seen, lines[side]) << "round " << round;
        }
        // Unchanged and Modified come in pairs, and a filler faces an inserted or a deleted line.
        // So two fillers in one row fail as well, since the new side would have to be Inserted.
        for (std::size_t i = 0; i < diff.Old.Pieces.size(); ++i) {
            const LinePiece& o = diff.Old.Pieces[i];
            const LinePiece& n = diff.New.Pieces[i];
            EXPECT_EQ(o.Kind == K::Unchanged, n.Kind == K::Unchanged);
            EXPECT_EQ(o.Kind == K::Modified, n.Kind == K::Modified);
            if (o.Kind == K::Imaginary) {
                EXPECT_EQ(n.Kind, K::Inserted);
            }
            if (n.Kind == K::Imaginary) {
                EXPECT_EQ(o.Kind, K::Deleted);
            }
            if (o.Kind == K::Unchanged) {
                ++unchanged;
                EXPECT_TRUE(SideBySideLineDiff::KeysEqual(diff.Old.PieceText(texts[0], o), diff.New.PieceText(texts[1], n)));
            }
        }
        // Several alignments can be equally long, so the number of matches is compared and not
        // which lines were matched.
        EXPECT_EQ(unchanged, BruteForceLcs(lines[0], lines[1])) << "round " << round;
    }
}

} // namespace
} // namespace kavel::gui::test
