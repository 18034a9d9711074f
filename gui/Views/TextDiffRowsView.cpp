/*
 * Paints two versions of a text as rows of two panes, with a one-pixel line between them, and
 * scrolls vertically by whole rows. SetResult hands over the built rows; the vertical scroll bar's
 * value is the index of the top row, and painting, hover tracking and row rectangles all start
 * from it. Horizontal movement comes from outside through SetHorizontalOffset. A repaint goes from
 * paintEvent through PaintPane to PaintLineText, which places text on a grid of columns
 * m_charWidth wide. Offset and column width are shared by both panes, so they move sideways
 * together.
 */
#include "gui/Views/TextDiffRowsView.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "gui/Styles/Theme.h"

namespace kavel::gui {

bool TextDiffColors::IsLightTheme() { return !Theme::Instance().isDark(); }

// A background of 0 has zero alpha, which PaintPane takes as nothing to fill, so Imaginary and
// Unchanged rows show the window background. Unchanged leaves the switch and shares the final
// return with values outside the enumeration.
LineStyle TextDiffColors::StyleFor(LineChangeKind kind, bool light) {
    switch (kind) {
    case LineChangeKind::Deleted: return {BgDeleted(light), FgChanged(light)};
    case LineChangeKind::Inserted: return {BgInserted(light), FgChanged(light)};
    case LineChangeKind::Imaginary: return {0, FgDim(light)};
    case LineChangeKind::Modified: return {BgModified(light), FgChanged(light)};
    case LineChangeKind::Unchanged: break;
    }
    return {0, FgNormal(light)};
}

TextDiffRowsView::TextDiffRowsView(QWidget* parent) : QAbstractScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Without tracking, move events arrive only while a button is held, and hovering would not
    // highlight rows.
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    m_font = Theme::Instance().monoFont();
    m_font.setPixelSize(kFontPixelSize);
    setFont(m_font);
    const QFontMetricsF metrics(m_font);
    // The font height is rounded up so that rows have a whole pixel height: 15.2 becomes 16, plus
    // the padding above and below. The row arithmetic elsewhere relies on this integer.
    m_rowHeight = static_cast<int>(std::ceil(metrics.height())) + 2 * kPaddingY;
    m_ascent = static_cast<int>(std::ceil(metrics.ascent()));
    verticalScrollBar()->setSingleStep(1);
}

double TextDiffRowsView::MeasureCharWidth() const {
    return QFontMetricsF(m_font).horizontalAdvance(QStringLiteral("0000000000"));
}

// The range is updated before the jump to the top, since it depends on the new row count. The old
// hover index is dropped because it pointed into the previous rows.
void TextDiffRowsView::SetResult(std::shared_ptr<const TextDiffBuildResult> result) {
    m_result = std::move(result);
    m_hoverRow = -1;
    UpdateVerticalRange();
    verticalScrollBar()->setValue(0);
    viewport()->update();
}

void TextDiffRowsView::SetHorizontalOffset(double offset) {
    if (offset == m_horizontalOffset) return;
    m_horizontalOffset = offset;
    viewport()->update();
}

void TextDiffRowsView::SetCharWidth(double width) {
    m_charWidth = width;
    // Cached column counts were computed by dividing by the old width, so they are void once it
    // changes.
    m_columnsOfCharacter.clear();
    viewport()->update();
}

// Only rows that fit completely count as visible, so the last row can be scrolled fully into view.
// With a height of 100, rows of 18 and 12 rows in total, 5 fit and the largest value is 7, which
// shows rows 7 to 11.
void TextDiffRowsView::UpdateVerticalRange() {
    const int visible = std::max(1, viewport()->height() / std::max(1, m_rowHeight));
    const qsizetype rows = RowCount();
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(visible);
    bar->setRange(0, static_cast<int>(std::max<qsizetype>(0, rows - visible)));
}

void TextDiffRowsView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    UpdateVerticalRange();
}

// The deltas count rows, not pixels, so they are ignored and paintEvent reads the bar's new value
// instead.
void TextDiffRowsView::scrollContentsBy(int, int) { viewport()->update(); }

// Measured from the whole widget, not the viewport, so the divider stays put when the vertical
// scroll bar appears; the right pane alone gives up that space.
int TextDiffRowsView::LeftPaneWidth() const { return std::max(0, (width() - 1) / 2); }

int TextDiffRowsView::RightPaneWidth() const { return std::max(0, viewport()->width() - LeftPaneWidth() - 1); }

// Text width of the narrower pane, without its chrome. At a width of 1000 with a viewport of 984,
// the left half is 499.5 and the right pane 484 plus the half pixel lost to integer division, so
// 484.5 counts.
double TextDiffRowsView::TextViewportWidth() const {
    const double left = std::max((width() - 1) * 0.5, 0.0);
    const double pane = std::min(left, static_cast<double>(RightPaneWidth()) + (width() - 1) % 2 * 0.5);
    return std::max(pane - kPaneChrome, 0.0);
}

QRect TextDiffRowsView::RowRect(qsizetype row) const {
    const qsizetype first = verticalScrollBar()->value();
    return QRect(0, static_cast<int>((row - first) * m_rowHeight), viewport()->width(), m_rowHeight);
}

// Repaints just the row that loses the highlight and the one that gains it; -1 stands for no row.
void TextDiffRowsView::SetHoverRow(int row) {
    if (row == m_hoverRow) return;
    const int old = m_hoverRow;
    m_hoverRow = row;
    if (old >= 0) viewport()->update(RowRect(old));
    if (row >= 0) viewport()->update(RowRect(row));
}

bool TextDiffRowsView::viewportEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseMove: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const qsizetype row = verticalScrollBar()->value() + static_cast<qsizetype>(mouse->position().y()) / m_rowHeight;
        // The check on y is needed because integer division truncates towards zero, so a position
        // slightly above the viewport would count as the top row.
        SetHoverRow(mouse->position().y() >= 0 && row < RowCount() ? static_cast<int>(row) : -1);
        break;
    }
    case QEvent::Leave: SetHoverRow(-1); break;
    case QEvent::Wheel: {
        // Scrolling happens first; the highlight is then cleared because other rows may now lie
        // under the pointer.
        const bool handled = QAbstractScrollArea::viewportEvent(event);
        SetHoverRow(-1);
        return handled;
    }
    default: break;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TextDiffRowsView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    painter.fillRect(event->rect(), Theme::Instance().brush(QStringLiteral("KavelBgBrush")));
    const int paneWidth = LeftPaneWidth();
    const QRect left(0, 0, paneWidth, m_rowHeight);
    const QRect right(paneWidth + 1, 0, RightPaneWidth(), m_rowHeight);
    painter.setFont(m_font);
    m_lastPaintedCharacters = 0;
    if (m_result) {
        const qsizetype first = verticalScrollBar()->value();
        const qsizetype rows = RowCount();
        // Only rows touching the dirty rectangle are painted. With rows of 20 pixels, top row 100
        // and a rectangle from 45 to 99, these are rows 102 to 104.
        const qsizetype firstDirty = first + std::max(0, event->rect().top()) / m_rowHeight;
        const qsizetype lastDirty = first + event->rect().bottom() / m_rowHeight;
        for (qsizetype i = std::max(first, firstDirty); i <= lastDirty && i < rows; ++i) {
            const DiffRow& row = m_result->Rows[static_cast<std::size_t>(i)];
            const int top = static_cast<int>((i - first) * m_rowHeight);
            const bool hovered = i == m_hoverRow;
            PaintPane(painter, left.translated(0, top), row.LeftNumber, row.LeftText, row.Left, hovered);
            PaintPane(painter, right.translated(0, top), row.RightNumber, row.RightText, row.Right, hovered);
        }
    }
    painter.fillRect(QRect(paneWidth, event->rect().top(), 1, event->rect().height()),
                     Theme::Instance().brush(QStringLiteral("KavelBorderBrush")));
}

void TextDiffRowsView::PaintPane(QPainter& painter, const QRect& pane, std::int32_t number, const QString& text,
                                 const LineStyle& style, bool hovered) {
    if (qAlpha(style.Background) != 0) painter.fillRect(pane, QColor::fromRgba(style.Background));
    // Painted over the change colour and before number and text, so the highlight covers neither.
    if (hovered) painter.fillRect(pane, Theme::Instance().brush(QStringLiteral("KavelHeaderHoverBrush")));
    const int baseline = pane.top() + kPaddingY + m_ascent;
    const QRect content = pane.adjusted(kPaddingX, 0, -kPaddingX, 0);
    if (number > 0) {
        painter.setPen(QColor::fromRgba(TextDiffColors::FgDim(TextDiffColors::IsLightTheme())));
        const QRect numberRect(content.left(), pane.top(), kNumberColumn - kNumberRightMargin, pane.height());
        painter.save();
        painter.setClipRect(numberRect.intersected(content));
        painter.drawText(numberRect.adjusted(0, kPaddingY, 0, -kPaddingY), Qt::AlignRight | Qt::AlignTop,
                         DiffRow::NumberText(number));
        painter.restore();
    }
    const QRect textRect(content.left() + kNumberColumn, pane.top(), content.width() - kNumberColumn, pane.height());
    if (text.isEmpty() || textRect.width() <= 0) return;
    painter.save();
    // The clip keeps horizontally scrolled text out of the number column and the other pane;
    // restore lifts it before the next pane is drawn.
    painter.setClipRect(textRect);
    painter.setPen(QColor::fromRgba(style.Foreground));
    PaintLineText(painter, textRect, baseline, text);
    painter.restore();
}

namespace {

// Expects i to be inside the text. A surrogate without its partner is returned as it is with
// length 1, so callers always advance.
char32_t CodePointAt(QStringView text, qsizetype i, qsizetype* length) {
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        *length = 2;
        return QChar::surrogateToUcs4(c, text[i + 1]);
    }
    *length = 1;
    return c.unicode();
}

// A code point drawn together with the one before it: combining marks, variation selectors, the
// zero-width joiner and skin-tone modifiers.
bool JoinsPrevious(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing: return true;
    default: break;
    }
    return c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F3FB && c <= 0x1F3FF);
}

// The end of the character cluster that starts at i.
qsizetype ClusterEnd(QStringView text, qsizetype i) {
    qsizetype length = 0;
    CodePointAt(text, i, &length);
    qsizetype end = i + length;
    while (end < text.size()) {
        const char32_t next = CodePointAt(text, end, &length);
        if (!JoinsPrevious(next)) break;
        end += length;
        if (next == 0x200D && end < text.size()) {  // the joined character
            CodePointAt(text, end, &length);
            end += length;
        }
    }
    return end;
}

bool IsPlainAscii(QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7F; }

} // namespace

// Width of a non-empty cluster in whole columns. At a column width of 8, an advance of 16 gives 2
// and an advance of 3 still gives 1; only a zero advance gives 0. Single code points are cached,
// longer clusters are measured every time.
int TextDiffRowsView::ClusterColumns(QStringView cluster) {
    const double charWidth = m_charWidth > 0 ? m_charWidth : 8.0;
    auto measure = [&] {
        const double advance = QFontMetricsF(m_font).horizontalAdvance(cluster.toString());
        return advance <= 0 ? 0 : std::max(1, static_cast<int>(std::lround(advance / charWidth)));
    };
    qsizetype length = 0;
    const char32_t first = CodePointAt(cluster, 0, &length);
    if (length != cluster.size()) return measure();
    auto cached = m_columnsOfCharacter.constFind(first);
    if (cached != m_columnsOfCharacter.cend()) return *cached;
    const int columns = measure();
    m_columnsOfCharacter.insert(first, columns);
    return columns;
}

// Walks the line from its start, because tabs and wide characters make a column unpredictable from
// an index, but draws only the visible part. With a column width of 8, an offset of 20 and a text
// width of 80, drawing begins at column 1 and the walk stops after column 13.
void TextDiffRowsView::PaintLineText(QPainter& painter, const QRect& textRect, int baseline, const QString& text) {
    const double charWidth = m_charWidth > 0 ? m_charWidth : 8.0;
    const double offset = std::max(0.0, m_horizontalOffset);
    const double columnZero = textRect.left() - offset;
    // A wide character that starts one column before the visible ones still shows its right half.
    const auto firstColumn = static_cast<qsizetype>(std::floor(offset / charWidth)) - 1;
    const auto lastColumn = static_cast<qsizetype>(std::ceil((offset + textRect.width()) / charWidth));
    qsizetype painted = 0;
    qsizetype runStart = -1;
    qsizetype runColumn = 0;
    auto drawRun = [&](qsizetype end) {
        if (runStart < 0) return;
        painter.drawText(QPointF(columnZero + runColumn * charWidth, baseline), text.mid(runStart, end - runStart));
        painted += end - runStart;
        runStart = -1;
    };
    qsizetype column = 0;
    qsizetype i = 0;
    const qsizetype size = text.size();
    while (i < size && column <= lastColumn) {
        // Runs of printable ASCII are drawn whole: in the mono font each takes exactly one column.
        if (IsPlainAscii(text[i]) && (i + 1 == size || IsPlainAscii(text[i + 1]) || text[i + 1] == u'\t')) {
            if (column >= firstColumn && runStart < 0) {
                runStart = i;
                runColumn = column;
            }
            ++column;
            ++i;
            continue;
        }
        drawRun(i);
        if (text[i] == u'\t') {
            // Moves to the next tab stop; a tab already on a stop advances by a full kTabColumns.
            column += kTabColumns - column % kTabColumns;
            ++i;
            continue;
        }
        const qsizetype end = ClusterEnd(text, i);
        const QStringView cluster = QStringView(text).mid(i, end - i);
        const int columns = ClusterColumns(cluster);
        if (columns > 0 && column >= firstColumn) {
            painter.drawText(QPointF(columnZero + column * charWidth, baseline), cluster.toString());
            painted += cluster.size();
        }
        column += columns;
        i = end;
    }
    // Draws the run still open when the text ends or the last visible column is passed.
    drawRun(i);
    // Keeps the largest count of UTF-16 units drawn for one line in this repaint; paintEvent
    // resets it to zero.
    m_lastPaintedCharacters = std::max(m_lastPaintedCharacters, painted);
}

} // namespace kavel::gui
