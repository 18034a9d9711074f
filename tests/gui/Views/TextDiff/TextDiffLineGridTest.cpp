// The column grid of the text diff rows: how a line is cut into pieces (ASCII runs, tabs, bytes
// that were not UTF-8, grapheme clusters, shaped right-to-left units), their columns, and that a
// right-to-left unit is drawn as a text layout draws it, in reading order.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QTextLayout>

#include "gui/Views/TextDiff/TextDiffLineGrid.h"
#include "gui/Views/TextDiff/TextDiffRowsView.h"

namespace kavel::gui::test {
namespace {

using Kind = TextDiffLineGrid::PieceKind;

TextDiffLineGrid RowGrid() {
    const QFont font = TextDiffRowsView::RowFont();
    return TextDiffLineGrid(font, QFontMetricsF(font).horizontalAdvance(QStringLiteral("0000000000")) / 10);
}

std::vector<TextDiffLineGrid::Piece> Pieces(TextDiffLineGrid& grid, QStringView line) {
    std::vector<TextDiffLineGrid::Piece> pieces;
    TextDiffLineGrid::Position position;
    while (position.Index < line.size()) {
        pieces.push_back(grid.PieceAt(line, position));
        position = pieces.back().Next();
    }
    return pieces;
}

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

TEST(TextDiffLineGridTest, CutsLinesIntoClustersUnitsTabsAndBytes) {
    struct Expected {
        qsizetype Start;
        qsizetype End;
        Kind Type;
    };
    struct Case {
        QString Line;
        std::vector<Expected> Pieces;
    };
    const QString escaped = QStringLiteral("caf") + QChar(0xDCE9);
    const Case cases[] = {
        {"a\tb", {{0, 1, Kind::Ascii}, {1, 2, Kind::Tab}, {2, 3, Kind::Ascii}}},
        {escaped, {{0, 3, Kind::Ascii}, {3, 4, Kind::EscapedByte}}},
        {U("e\xCC\x81x"), {{0, 2, Kind::Cluster}, {2, 3, Kind::Ascii}}},  // e + combining acute
        {U("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"),  // two flags
         {{0, 4, Kind::Cluster}, {4, 8, Kind::Cluster}}},
        {U("\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xA5\xF3\xA0\x81\xAE\xF3\xA0\x81\xA7\xF3\xA0"
           "\x81\xBF!"),  // a tag-sequence flag
         {{0, 14, Kind::Cluster}, {14, 15, Kind::Ascii}}},
        {U("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"), {{0, 8, Kind::Cluster}}},  // ZWJ
        {U("\xE4\xB8\xAD\xE6\x96\x87"), {{0, 1, Kind::Cluster}, {1, 2, Kind::Cluster}}},
        {U("שלום עולם"), {{0, 9, Kind::RightToLeft}}},
        // Digits and spaces between right-to-left words belong to the unit; those after it do not.
        {U("abc שלום 123 עולם def"), {{0, 4, Kind::Ascii}, {4, 17, Kind::RightToLeft}, {17, 21, Kind::Ascii}}},
        {U("שלום 5% abc"), {{0, 7, Kind::RightToLeft}, {7, 11, Kind::Ascii}}},
        {U("שלום, abc"), {{0, 4, Kind::RightToLeft}, {4, 9, Kind::Ascii}}},
        // A closing bracket belongs to the unit when its pair holds right-to-left text.
        {U("שלום (עולם) abc"), {{0, 11, Kind::RightToLeft}, {11, 15, Kind::Ascii}}},
        {U("שלום () abc"), {{0, 4, Kind::RightToLeft}, {4, 11, Kind::Ascii}}},
        {U("مرحبا بالعالم"), {{0, 13, Kind::RightToLeft}}},
        {U("\xD9\xA1\xD9\xA2 \xD9\xA3\xD9\xA4"), {{0, 5, Kind::RightToLeft}}},  // Arabic-Indic digits
        // Tabs and bytes that were not UTF-8 end a unit.
        {U("שלום\tעולם"), {{0, 4, Kind::RightToLeft}, {4, 5, Kind::Tab}, {5, 9, Kind::RightToLeft}}},
        {U("שלום") + QChar(0xDCE9), {{0, 4, Kind::RightToLeft}, {4, 5, Kind::EscapedByte}}},
        {U("\xE1\xA0\xAE\xE1\xA0\xA3\xE1\xA0\xA9 x"), {{0, 3, Kind::LeftToRight}, {3, 5, Kind::Ascii}}},  // Mongolian
    };
    TextDiffLineGrid grid = RowGrid();
    for (const Case& c : cases) {
        const auto pieces = Pieces(grid, c.Line);
        ASSERT_EQ(pieces.size(), c.Pieces.size()) << c.Line.toStdString();
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].Start, c.Pieces[i].Start) << c.Line.toStdString() << " piece " << i;
            EXPECT_EQ(pieces[i].End, c.Pieces[i].End) << c.Line.toStdString() << " piece " << i;
            EXPECT_EQ(pieces[i].Kind, c.Pieces[i].Type) << c.Line.toStdString() << " piece " << i;
        }
    }
}

TEST(TextDiffLineGridTest, CountsColumnsOfTabsBytesWideCharactersAndUnits) {
    TextDiffLineGrid grid = RowGrid();
    EXPECT_EQ(grid.LineColumns(QString(100, u'\t') + "END"), 403);
    EXPECT_EQ(grid.LineColumns(QString(12, u'\t') + QString(106, u'x')), 154);
    EXPECT_EQ(grid.LineColumns(QStringLiteral("ab\tc\t")), 8);
    EXPECT_EQ(grid.LineColumns(QStringLiteral("caf") + QChar(0xDCE9)), 7);
    EXPECT_EQ(TextDiffLineGrid::EscapedByteText(QChar(0xDCE9)), "\\xE9");
    EXPECT_EQ(TextDiffLineGrid::EscapedByteText(QChar(0xDC80)), "\\x80");
    // A character takes its advance rounded to whole columns, whatever font draws it.
    const QString cjk = U("\xE4\xB8\xAD");
    const qsizetype wide = grid.LineColumns(cjk);
    EXPECT_EQ(wide, std::max<qsizetype>(1, std::llround(QFontMetricsF(grid.Font()).horizontalAdvance(cjk) / grid.CharWidth())));
    EXPECT_EQ(grid.LineColumns(cjk.repeated(200) + "X"), 200 * wide + 1);
    // A unit takes its shaped width rounded up; the pieces after it start on the next column.
    const QString hebrew = U("שלום עולם");
    QTextLayout layout(hebrew, grid.Font());
    layout.beginLayout();
    const QTextLine shaped = layout.createLine();
    layout.endLayout();
    const double width = shaped.horizontalAdvance();
    const auto columns = static_cast<qsizetype>(std::ceil(width / grid.CharWidth() - 1e-6));
    EXPECT_EQ(grid.LineColumns(hebrew), columns);
    const auto pieces = Pieces(grid, hebrew + "\tx");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1].Column, columns);
    EXPECT_EQ(pieces[2].Column, (columns / 4 + 1) * 4);
}

// The line drawn piece by piece on the grid, from x = 4.
QImage DrawnByGrid(TextDiffLineGrid& grid, const QString& line) {
    QImage image(700, 24, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    painter.setFont(grid.Font());
    for (const auto& piece : Pieces(grid, line)) {
        grid.DrawPiece(painter, line, piece, 4 + static_cast<double>(piece.Column) * grid.CharWidth(), 17, 0, 1000);
    }
    return image;
}

// The line as one text layout draws it, from x = 4.
QImage DrawnByLayout(const QFont& font, const QString& line) {
    QImage image(700, 24, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QTextLayout layout(line, font);
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine text = layout.createLine();
    layout.endLayout();
    QPainter painter(&image);
    painter.setPen(Qt::black);
    layout.draw(&painter, QPointF(4, 17 - text.ascent()));
    return image;
}

TEST(TextDiffLineGridTest, RightToLeftLinesAreDrawnInReadingOrder) {
    TextDiffLineGrid grid = RowGrid();
    for (const QString& line : {U("שלום עולם"), U("مرحبا بالعالم"), U("שלום 123 עולם"), U("שלום (עולם)"),
                                U("مرحبا بالعالم 2024"), U("x = \"مرحبا بالعالم 2024\";")}) {
        const QImage drawn = DrawnByGrid(grid, line);
        EXPECT_EQ(drawn, DrawnByLayout(grid.Font(), line)) << line.toStdString();
        // Drawn a character at a time in the order they are stored, the words read backwards: the
        // comparison above can tell.
        QImage stored(drawn.size(), QImage::Format_ARGB32);
        stored.fill(Qt::white);
        QPainter painter(&stored);
        painter.setPen(Qt::black);
        painter.setFont(grid.Font());
        double x = 4;
        for (QChar c : line) {
            painter.drawText(QPointF(x, 17), QString(c));
            x += QFontMetricsF(grid.Font()).horizontalAdvance(c);
        }
        painter.end();
        EXPECT_NE(drawn, stored) << line.toStdString();
    }
}

TEST(TextDiffLineGridTest, ARightToLeftUnitIsDrawnWordByWordLastWordsFirst) {
    TextDiffLineGrid grid = RowGrid();
    QStringList words;
    for (int i = 0; i < 200; ++i) words << (i % 2 ? U("שלום") : U("עולם 12"));
    const QString line = words.join(u' ');
    const auto pieces = Pieces(grid, line);
    ASSERT_EQ(pieces.size(), 1u);
    const auto chunks = grid.UnitChunks(line, pieces[0]);
    ASSERT_EQ(chunks.size(), 100u);  // a number stays with the word before it
    EXPECT_EQ(chunks.front().End, line.size());  // the last words are drawn leftmost
    EXPECT_EQ(chunks.back().Start, 0);
    double width = 0;
    for (const auto& chunk : chunks) {
        EXPECT_TRUE(chunk.Start == 0 || line[chunk.Start - 1] == u' ') << chunk.Start;
        width += chunk.Width;
    }
    QTextLayout layout(line, grid.Font());
    layout.beginLayout();
    const QTextLine shaped = layout.createLine();
    layout.endLayout();
    EXPECT_NEAR(width, shaped.horizontalAdvance(), 1.0);

    // A longer run is cut at words into units of at most kMaxUnit; a word without an end between
    // clusters into chunks of at most kMaxChunk.
    const QString longer = QStringList(2000, U("שלום")).join(u' ');
    qsizetype at = 0;
    for (const auto& piece : Pieces(grid, longer)) {
        EXPECT_EQ(piece.Kind, Kind::RightToLeft);
        EXPECT_EQ(piece.Start, at);
        EXPECT_LE(piece.End - piece.Start, TextDiffLineGrid::kMaxUnit);
        at = piece.End;
    }
    EXPECT_EQ(at, longer.size());
    const QString word = U("م").repeated(1000);
    const auto wordPieces = Pieces(grid, word);
    ASSERT_EQ(wordPieces.size(), 1u);
    for (const auto& chunk : grid.UnitChunks(word, wordPieces[0])) EXPECT_LE(chunk.End - chunk.Start, TextDiffLineGrid::kMaxChunk);
}

} // namespace
} // namespace kavel::gui::test
