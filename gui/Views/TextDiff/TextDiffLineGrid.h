#pragma once
// The column grid on which the text diff rows lay out their lines, shared by the painting
// (TextDiffRowsView) and by the load's count of the widest row (TextDiffLoader), so that the
// horizontal scroll range reaches the end of every line.
//
// A line is cut into pieces, each on whole columns of CharWidth pixels:
//  - a run of printable ASCII characters, one column each;
//  - a tab, to the next multiple of kTabColumns;
//  - a byte that was not valid UTF-8 (decoded to U+DC80 + byte), shown as "\xHH": four columns;
//  - a unit of right-to-left script: from a right-to-left letter (or an Arabic digit) to the last
//    character whose direction depends on it, so with the spaces, digits, punctuation and closed
//    brackets between its words; it is shaped and drawn in reading order and takes its width
//    rounded up to whole columns. Words of a joining script written left to right (Mongolian,
//    Phags-pa) are shaped the same way;
//  - any other grapheme cluster (a character with its marks, an emoji sequence, a flag), its
//    advance in the row font rounded to whole columns: wide characters take two, zero-width ones
//    none.
// A piece's column depends only on the pieces before it, so scrolling moves every line by exactly
// the scrolled pixels, and a walk may start again at any piece it has seen (a Position).
//
// Not thread-safe: the painting and a load each use their own grid. Widths are measured once per
// character, cluster and shaped chunk and kept (a bounded cache).

#include <QFont>
#include <QGlyphRun>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringView>
#include <unordered_map>
#include <vector>

class QPainter;

namespace kavel::gui {

class TextDiffLineGrid {
public:
    static constexpr int kTabColumns = 4;
    static constexpr int kEscapeColumns = 4;
    // A right-to-left unit is shaped word by word (each word with its spaces, numbers and
    // punctuation, its letters joined), and its words are placed in reading order; a word longer
    // than kMaxChunk UTF-16 units is cut between clusters. A run of right-to-left text longer than
    // kMaxUnit is cut at a word into units placed one after the other, so that a piece, and the
    // cost of walking past it, stays bounded.
    static constexpr qsizetype kMaxChunk = 256;
    static constexpr qsizetype kMaxUnit = 4096;
    // An ASCII run is one piece of at most kMaxRun characters (so a walk can start again inside a
    // long one).
    static constexpr qsizetype kMaxRun = 1024;

    enum class PieceKind {
        Ascii,        // printable ASCII characters, one column each
        Tab,
        EscapedByte,  // "\xHH"
        Cluster,      // one grapheme cluster
        RightToLeft,  // a shaped unit of right-to-left script
        LeftToRight,  // a shaped word of a joining script written left to right
    };
    // Where a walk stands: at the start of a piece, its index in the line and its column.
    struct Position {
        qsizetype Index = 0;
        qsizetype Column = 0;
    };
    struct Piece {
        qsizetype Start = 0;  // [Start, End) in the line, UTF-16 units
        qsizetype End = 0;
        qsizetype Column = 0;
        qsizetype Columns = 0;
        PieceKind Kind = PieceKind::Ascii;
        Position Next() const { return {End, Column + Columns}; }
    };
    // A word of a shaped unit: [Start, End) in the line and its width in pixels.
    struct Chunk {
        qsizetype Start = 0;
        qsizetype End = 0;
        double Width = 0;
    };

    TextDiffLineGrid(const QFont& font, double charWidth);

    const QFont& Font() const { return m_font; }
    double CharWidth() const { return m_charWidth; }

    // The piece of line that starts at position (position.Index < line.size()).
    Piece PieceAt(QStringView line, Position position);
    // The columns of the whole line.
    qsizetype LineColumns(QStringView line);
    // The chunks of a unit piece in the order they are drawn, left to right (for a right-to-left
    // unit, its last words first).
    std::vector<Chunk> UnitChunks(QStringView line, const Piece& unit);
    // Draws piece at x (the left edge of its first column) on baseline with the painter's pen and
    // font; for an ASCII run only its characters from column firstColumn to column lastColumn.
    // Gives the number of characters drawn.
    qsizetype DrawPiece(QPainter& painter, QStringView line, const Piece& piece, double x, double baseline,
                        qsizetype firstColumn, qsizetype lastColumn);

    // "\xHH" for a character that stands for a byte that was not UTF-8.
    static QString EscapedByteText(QChar c);
    static bool IsEscapedByte(QChar c) { return c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF; }

private:
    // Caches keyed by a text, looked up by a view of one (no copy).
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(QStringView text) const noexcept { return qHash(text); }
    };
    struct TextEqual {
        using is_transparent = void;
        bool operator()(QStringView a, QStringView b) const noexcept { return a == b; }
    };
    template <typename T>
    using TextCache = std::unordered_map<QString, T, TextHash, TextEqual>;
    // A word shaped for drawing: its glyphs placed from the top left of its line.
    struct Shaped {
        QList<QGlyphRun> Runs;
        double Ascent = 0;
    };

    qsizetype ClusterColumns(QStringView cluster);
    double ChunkWidth(QStringView chunk, bool rightToLeft);
    const Shaped& ShapedChunk(QStringView chunk, bool rightToLeft);
    qsizetype UnitColumns(QStringView line, const Piece& unit);

    QFont m_font;
    double m_charWidth;
    QHash<char32_t, qsizetype> m_columnsOfCharacter;
    TextCache<qsizetype> m_columnsOfCluster;
    TextCache<double> m_widthOfChunk[2];  // left to right, right to left
    TextCache<Shaped> m_shapedChunk[2];
};

} // namespace kavel::gui
