#include "gui/Views/TextDiff/TextDiffLineGrid.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace kavel::gui {

namespace {

// Entries a cache keeps before it starts again (a bound on its memory).
constexpr std::size_t kCacheEntries = 65536;
constexpr std::size_t kShapedEntries = 4096;
// The longest cluster looked for at once; a longer one (marks stacked without end) is cut there.
constexpr qsizetype kMaxCluster = 64;

char32_t CodePointAt(QStringView text, qsizetype i, qsizetype* length) {
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        *length = 2;
        return QChar::surrogateToUcs4(c, text[i + 1]);
    }
    *length = 1;
    return c.unicode();
}

bool IsPlainAscii(QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7F; }

// A character of the Basic Multilingual Plane that no grapheme rule joins to its neighbour when
// that neighbour is one too: not a mark, a format character, a surrogate, a Hangul jamo, or one of
// the few letters that join like marks (prepended or spacing).
bool StandsAlone(QChar qc) {
    const char16_t c = qc.unicode();
    if (c < 0x300) return true;
    if (qc.isSurrogate()) return false;
    if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) || (c >= 0xD7B0 && c <= 0xD7FF)) return false;
    if (c == 0x0D4E || c == 0x0E33 || c == 0x0EB3 || c == 0xFF9E || c == 0xFF9F) return false;
    switch (qc.category()) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
    case QChar::Other_NotAssigned: return false;
    default: return true;
    }
}

// The end of the grapheme cluster that starts at i.
qsizetype ClusterEnd(QStringView text, qsizetype i) {
    if (StandsAlone(text[i]) && (i + 1 == text.size() || StandsAlone(text[i + 1]))) return i + 1;
    const qsizetype window = std::min(text.size() - i, kMaxCluster);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data() + i, window);
    const qsizetype next = finder.toNextBoundary();
    if (next <= 0) return i + window;
    qsizetype end = i + next;
    // Never between the halves of a pair.
    if (end < text.size() && text[end].isLowSurrogate() && text[end - 1].isHighSurrogate()) ++end;
    return end;
}

// A place inside right-to-left text where it can be cut into words that are then drawn in reverse
// order: a right-to-left letter after spaces that follow another one (or its marks).
bool IsWordCut(QStringView text, qsizetype at) {
    if (at <= 0 || at >= text.size() || text[at - 1] != u' ') return false;
    const QChar::Direction next = text[at].direction();
    if (next != QChar::DirR && next != QChar::DirAL) return false;
    qsizetype before = at - 1;
    while (before > 0 && text[before] == u' ') --before;
    const QChar::Direction previous = text[before].direction();
    return previous == QChar::DirR || previous == QChar::DirAL || previous == QChar::DirNSM;
}

bool StartsRightToLeft(QChar::Direction direction) {
    return direction == QChar::DirR || direction == QChar::DirAL || direction == QChar::DirAN;
}

bool IsNumber(QChar::Direction direction) { return direction == QChar::DirEN || direction == QChar::DirAN; }

// The end of the right-to-left unit that starts at start: after the last character that reads in
// its direction. It stops at a left-to-right letter, a tab or a byte that was not UTF-8; the spaces
// and punctuation before those stay on the grid. Numbers after it, the separators and signs joined
// to them, marks on what it holds, and closing brackets whose pair holds some of it belong to it.
// A unit that would be longer than kMaxUnit ends at its last word cut before that (or, without
// one, after its last character before that).
qsizetype RightToLeftEnd(QStringView line, qsizetype start) {
    struct Open {
        char32_t Closer;
        bool HoldsRightToLeft;
    };
    std::vector<Open> brackets;
    qsizetype end = start;
    qsizetype lastCut = start;
    bool lastJoined = false;
    bool lastNumber = false;
    qsizetype i = start;
    while (i < line.size()) {
        if (line[i] == u'\t' || TextDiffLineGrid::IsEscapedByte(line[i])) break;
        if (i - start >= TextDiffLineGrid::kMaxUnit) return lastCut > start ? lastCut : end;
        if (IsWordCut(line, i)) lastCut = i;
        qsizetype length = 0;
        const char32_t c = CodePointAt(line, i, &length);
        const QChar::Direction direction = QChar::direction(c);
        bool joined = false;
        bool number = false;
        switch (direction) {
        case QChar::DirL: return end;
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirEN:
        case QChar::DirAN:
            joined = true;
            number = IsNumber(direction);
            for (Open& open : brackets) open.HoldsRightToLeft = true;
            break;
        case QChar::DirES:
        case QChar::DirET:
        case QChar::DirCS:
            number = lastNumber || (i + length < line.size() && IsNumber(QChar::direction(line[i + length].unicode())));
            joined = number;
            break;
        case QChar::DirNSM:
        case QChar::DirBN:
            joined = lastJoined;
            number = lastNumber;
            break;
        case QChar::DirON:
            if (QChar::category(c) == QChar::Punctuation_Open && brackets.size() < 63) {
                brackets.push_back({QChar::mirroredChar(c), false});
            } else if (QChar::category(c) == QChar::Punctuation_Close) {
                for (auto open = brackets.rbegin(); open != brackets.rend(); ++open) {
                    if (open->Closer != c) continue;
                    joined = open->HoldsRightToLeft;
                    brackets.erase(std::next(open).base(), brackets.end());
                    break;
                }
            }
            break;
        default: break;
        }
        if (joined) end = i + length;
        lastJoined = joined;
        lastNumber = number;
        i += length;
    }
    return end;
}

bool IsLeftToRightJoining(char32_t c) {
    const QChar::Script script = QChar::script(c);
    return script == QChar::Script_Mongolian || script == QChar::Script_PhagsPa;
}

// The end of the word of a left-to-right joining script that starts at start (at most kMaxUnit
// long, cut before a letter).
qsizetype LeftToRightJoiningEnd(QStringView line, qsizetype start) {
    qsizetype i = start;
    while (i < line.size()) {
        qsizetype length = 0;
        const char32_t c = CodePointAt(line, i, &length);
        if (!IsLeftToRightJoining(c) && QChar::script(c) != QChar::Script_Inherited && c != 0x200C && c != 0x200D &&
            c != 0x202F) {
            break;
        }
        if (i - start >= TextDiffLineGrid::kMaxUnit && IsLeftToRightJoining(c)) break;
        i += length;
    }
    return i;
}

// A place that cuts no cluster (for a unit without a word to cut at).
qsizetype ClusterCut(QStringView unit, qsizetype from, qsizetype limit) {
    qsizetype at = from;
    while (at < limit) {
        const qsizetype end = ClusterEnd(unit, at);
        if (end > limit) break;
        at = end;
    }
    return at > from ? at : ClusterEnd(unit, from);
}

// A word laid out on one line from the left, in its unit's direction.
class ShapedLine {
public:
    ShapedLine(const QString& text, const QFont& font, bool rightToLeft) : m_layout(text, font) {
        QTextOption option;
        option.setTextDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
        option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
        option.setWrapMode(QTextOption::NoWrap);
        m_layout.setTextOption(option);
        m_layout.beginLayout();
        m_line = m_layout.createLine();
        m_layout.endLayout();
    }
    double Width() const { return m_line.isValid() ? std::max(0.0, m_line.horizontalAdvance()) : 0.0; }
    double Ascent() const { return m_line.isValid() ? m_line.ascent() : 0.0; }
    QList<QGlyphRun> Runs() const { return m_line.isValid() ? m_layout.glyphRuns() : QList<QGlyphRun>(); }

private:
    QTextLayout m_layout;
    QTextLine m_line;
};

template <typename Cache>
void Bound(Cache& cache, std::size_t entries) {
    if (cache.size() >= entries) cache.clear();
}

} // namespace

TextDiffLineGrid::TextDiffLineGrid(const QFont& font, double charWidth)
    : m_font(font), m_charWidth(charWidth > 0 ? charWidth : 8.0) {}

QString TextDiffLineGrid::EscapedByteText(QChar c) {
    return QStringLiteral("\\x") + QString::number(c.unicode() - 0xDC00, 16).toUpper().rightJustified(2, u'0');
}

qsizetype TextDiffLineGrid::ClusterColumns(QStringView cluster) {
    auto measure = [&] {
        const double advance = QFontMetricsF(m_font).horizontalAdvance(cluster.toString());
        return advance <= 0 ? qsizetype{0} : std::max<qsizetype>(1, std::llround(advance / m_charWidth));
    };
    qsizetype length = 0;
    const char32_t first = CodePointAt(cluster, 0, &length);
    if (length == cluster.size()) {
        auto cached = m_columnsOfCharacter.constFind(first);
        if (cached != m_columnsOfCharacter.cend()) return *cached;
        if (static_cast<std::size_t>(m_columnsOfCharacter.size()) >= kCacheEntries) m_columnsOfCharacter.clear();
        return *m_columnsOfCharacter.insert(first, measure());
    }
    if (auto cached = m_columnsOfCluster.find(cluster); cached != m_columnsOfCluster.end()) return cached->second;
    Bound(m_columnsOfCluster, kCacheEntries);
    return m_columnsOfCluster.emplace(cluster.toString(), measure()).first->second;
}

double TextDiffLineGrid::ChunkWidth(QStringView chunk, bool rightToLeft) {
    TextCache<double>& cache = m_widthOfChunk[rightToLeft ? 1 : 0];
    if (auto cached = cache.find(chunk); cached != cache.end()) return cached->second;
    Bound(cache, kCacheEntries);
    const QString text = chunk.toString();
    return cache.emplace(text, ShapedLine(text, m_font, rightToLeft).Width()).first->second;
}

const TextDiffLineGrid::Shaped& TextDiffLineGrid::ShapedChunk(QStringView chunk, bool rightToLeft) {
    TextCache<Shaped>& cache = m_shapedChunk[rightToLeft ? 1 : 0];
    if (auto cached = cache.find(chunk); cached != cache.end()) return cached->second;
    Bound(cache, kShapedEntries);
    const QString text = chunk.toString();
    const ShapedLine line(text, m_font, rightToLeft);
    return cache.emplace(text, Shaped{line.Runs(), line.Ascent()}).first->second;
}

std::vector<TextDiffLineGrid::Chunk> TextDiffLineGrid::UnitChunks(QStringView line, const Piece& unit) {
    const bool rightToLeft = unit.Kind == PieceKind::RightToLeft;
    const QStringView text = line.mid(unit.Start, unit.End - unit.Start);
    std::vector<Chunk> chunks;
    qsizetype from = 0;
    while (from < text.size()) {
        // To the next word cut, or the end; a longer word is cut between clusters.
        qsizetype to = from + 1;
        while (to < text.size() && to - from < kMaxChunk && !(rightToLeft && IsWordCut(text, to))) ++to;
        if (to < text.size() && !(rightToLeft && IsWordCut(text, to))) to = ClusterCut(text, from, to);
        chunks.push_back({unit.Start + from, unit.Start + to, ChunkWidth(text.mid(from, to - from), rightToLeft)});
        from = to;
    }
    if (rightToLeft) std::reverse(chunks.begin(), chunks.end());
    return chunks;
}

qsizetype TextDiffLineGrid::UnitColumns(QStringView line, const Piece& unit) {
    double width = 0;
    for (const Chunk& chunk : UnitChunks(line, unit)) width += chunk.Width;
    // Rounded up, less a hair of rounding noise.
    return static_cast<qsizetype>(std::ceil(width / m_charWidth - 1e-6));
}

TextDiffLineGrid::Piece TextDiffLineGrid::PieceAt(QStringView line, Position position) {
    const qsizetype size = line.size();
    const qsizetype i = position.Index;
    Piece piece;
    piece.Start = i;
    piece.Column = position.Column;
    const QChar c = line[i];
    // Printable ASCII characters before anything that cannot join them (a mark after the last one
    // makes that one a cluster of its own).
    qsizetype end = i;
    const qsizetype runLimit = std::min(size, i + kMaxRun);
    while (end < runLimit && IsPlainAscii(line[end]) &&
           (end + 1 == size || StandsAlone(line[end + 1]) || IsEscapedByte(line[end + 1]))) {
        ++end;
    }
    if (end > i) {
        piece.End = end;
        piece.Columns = end - i;
        piece.Kind = PieceKind::Ascii;
        return piece;
    }
    if (c == u'\t') {
        piece.End = i + 1;
        piece.Columns = kTabColumns - position.Column % kTabColumns;
        piece.Kind = PieceKind::Tab;
        return piece;
    }
    if (IsEscapedByte(c)) {
        piece.End = i + 1;
        piece.Columns = kEscapeColumns;
        piece.Kind = PieceKind::EscapedByte;
        return piece;
    }
    qsizetype length = 0;
    const char32_t code = CodePointAt(line, i, &length);
    if (StartsRightToLeft(QChar::direction(code))) {
        piece.End = RightToLeftEnd(line, i);
        piece.Kind = PieceKind::RightToLeft;
    } else if (IsLeftToRightJoining(code)) {
        piece.End = LeftToRightJoiningEnd(line, i);
        piece.Kind = PieceKind::LeftToRight;
    }
    if (piece.End > i) {
        piece.Columns = UnitColumns(line, piece);
        return piece;
    }
    piece.End = ClusterEnd(line, i);
    piece.Columns = ClusterColumns(line.mid(i, piece.End - i));
    piece.Kind = PieceKind::Cluster;
    return piece;
}

qsizetype TextDiffLineGrid::LineColumns(QStringView line) {
    Position position;
    while (position.Index < line.size()) position = PieceAt(line, position).Next();
    return position.Column;
}

qsizetype TextDiffLineGrid::DrawPiece(QPainter& painter, QStringView line, const Piece& piece, double x,
                                      double baseline, qsizetype firstColumn, qsizetype lastColumn) {
    switch (piece.Kind) {
    case PieceKind::Tab: return 0;
    case PieceKind::Ascii: {
        const qsizetype from = std::max<qsizetype>(0, firstColumn - piece.Column);
        const qsizetype to = std::min(piece.Columns, lastColumn - piece.Column + 1);
        if (to <= from) return 0;
        painter.drawText(QPointF(x + static_cast<double>(from) * m_charWidth, baseline),
                         line.mid(piece.Start + from, to - from).toString());
        return to - from;
    }
    case PieceKind::EscapedByte:
        painter.drawText(QPointF(x, baseline), EscapedByteText(line[piece.Start]));
        return 1;
    case PieceKind::Cluster:
        if (piece.Columns == 0) return 0;
        painter.drawText(QPointF(x, baseline), line.mid(piece.Start, piece.End - piece.Start).toString());
        return piece.End - piece.Start;
    case PieceKind::RightToLeft:
    case PieceKind::LeftToRight: break;
    }
    const bool rightToLeft = piece.Kind == PieceKind::RightToLeft;
    const double left = static_cast<double>(firstColumn) * m_charWidth - static_cast<double>(piece.Column) * m_charWidth;
    const double right = static_cast<double>(lastColumn + 1) * m_charWidth - static_cast<double>(piece.Column) * m_charWidth;
    qsizetype drawn = 0;
    double at = 0;
    for (const Chunk& chunk : UnitChunks(line, piece)) {
        if (at + chunk.Width > left && at < right) {
            const Shaped& shaped = ShapedChunk(line.mid(chunk.Start, chunk.End - chunk.Start), rightToLeft);
            for (const QGlyphRun& run : shaped.Runs) painter.drawGlyphRun(QPointF(x + at, baseline - shaped.Ascent), run);
            drawn += chunk.End - chunk.Start;
        }
        at += chunk.Width;
    }
    return drawn;
}

} // namespace kavel::gui
