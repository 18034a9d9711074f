/*
 * Paints the diff rows in two panes with a one-pixel divider and keeps the scroll and hover state
 * for them. The vertical scroll bar counts rows, not pixels, so its value is the first row shown;
 * the horizontal offset is in pixels and set from outside. paintEvent turns the dirty area into a
 * range of rows, PaintPane draws one side of a row, and PaintLineText walks the text on m_grid.
 * m_checkpoints remembers places in long lines and is valid for one result and one character
 * width, so SetResult and SetCharWidth clear it.
 */
#include "gui/Views/TextDiff/TextDiffRowsView.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "gui/Styles/Theme.h"

namespace kavel::gui {

bool TextDiffColors::IsLightTheme() { return !Theme::Instance().isDark(); }

// An alpha of 0 tells PaintPane to skip the fill, so the view's own background shows behind
// Imaginary and Unchanged lines.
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

QFont TextDiffRowsView::RowFont() {
    QFont font = Theme::Instance().monoFont();
    font.setPixelSize(kFontPixelSize);
    return font;
}

TextDiffRowsView::TextDiffRowsView(QWidget* parent)
    : QAbstractScrollArea(parent), m_font(RowFont()), m_grid(m_font, m_charWidth) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Without tracking, move events arrive only while a button is held and the hover row would not
    // follow the pointer.
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    setFont(m_font);
    const QFontMetricsF metrics(m_font);
    m_rowHeight = static_cast<int>(std::ceil(metrics.height())) + 2 * kPaddingY;
    m_ascent = static_cast<int>(std::ceil(metrics.ascent()));
    verticalScrollBar()->setSingleStep(1);
}

double TextDiffRowsView::MeasureCharWidth() const {
    return QFontMetricsF(m_font).horizontalAdvance(QStringLiteral("0000000000"));
}

// The new result is in place before UpdateVerticalRange, which asks for RowCount. Checkpoints are
// positions in the old texts and would be wrong in the new ones.
void TextDiffRowsView::SetResult(std::shared_ptr<const TextDiffBuildResult> result) {
    m_result = std::move(result);
    m_checkpoints.clear();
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
    m_grid = TextDiffLineGrid(m_font, width);
    m_checkpoints.clear();
    viewport()->update();
}

// The last value leaves a full page in view: 200 pixels at 20 per row show 10 rows, so 100 rows
// give a range of 0 to 90 and 5 rows give 0 to 0.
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

void TextDiffRowsView::scrollContentsBy(int, int) { viewport()->update(); }

int TextDiffRowsView::LeftPaneWidth() const { return std::max(0, (width() - 1) / 2); }

// The scroll bar takes its room from the right pane alone, because the left one is derived from
// the whole width: 801 pixels with a 15-pixel bar give 400 on the left and 786 - 400 - 1 = 385
// here.
int TextDiffRowsView::RightPaneWidth() const { return std::max(0, viewport()->width() - LeftPaneWidth() - 1); }

double TextDiffRowsView::TextViewportWidth() const {
    const double left = std::max((width() - 1) * 0.5, 0.0);
    const double pane = std::min(left, static_cast<double>(RightPaneWidth()) + (width() - 1) % 2 * 0.5);
    return std::max(pane - kPaneChrome, 0.0);
}

QRect TextDiffRowsView::RowRect(qsizetype row) const {
    const qsizetype first = verticalScrollBar()->value();
    return QRect(0, static_cast<int>((row - first) * m_rowHeight), viewport()->width(), m_rowHeight);
}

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
        SetHoverRow(mouse->position().y() >= 0 && row < RowCount() ? static_cast<int>(row) : -1);
        break;
    }
    case QEvent::Leave: SetHoverRow(-1); break;
    case QEvent::Wheel: {
        // The base class scrolls first, then the hover is cleared because another row may now lie
        // under the pointer. Returning here keeps the event from reaching the base class twice.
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
        const qsizetype firstDirty = first + std::max(0, event->rect().top()) / m_rowHeight;
        // bottom() is the last pixel inside the area, so a dirty strip from 40 to 59 at 20 pixels
        // per row gives first + 2 for both ends, a single row.
        const qsizetype lastDirty = first + event->rect().bottom() / m_rowHeight;
        for (qsizetype i = std::max(first, firstDirty); i <= lastDirty && i < rows; ++i) {
            const DiffRow& row = m_result->Rows[static_cast<std::size_t>(i)];
            const int top = static_cast<int>((i - first) * m_rowHeight);
            const bool hovered = i == m_hoverRow;
            // Keys 2 * i and 2 * i + 1 keep the checkpoints of the two sides of a row apart: row 3
            // uses 6 and 7.
            PaintPane(painter, left.translated(0, top), row.LeftNumber, row.LeftText, row.Left, hovered, 2 * i);
            PaintPane(painter, right.translated(0, top), row.RightNumber, row.RightText, row.Right, hovered, 2 * i + 1);
        }
    }
    painter.fillRect(QRect(paneWidth, event->rect().top(), 1, event->rect().height()),
                     Theme::Instance().brush(QStringLiteral("KavelBorderBrush")));
}

void TextDiffRowsView::PaintPane(QPainter& painter, const QRect& pane, std::int32_t number, const QString& text,
                                 const LineStyle& style, bool hovered, qsizetype key) {
    if (qAlpha(style.Background) != 0) painter.fillRect(pane, QColor::fromRgba(style.Background));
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
    painter.setClipRect(textRect);
    painter.setPen(QColor::fromRgba(style.Foreground));
    PaintLineText(painter, textRect, baseline, text, key);
    painter.restore();
}

void TextDiffRowsView::PaintLineText(QPainter& painter, const QRect& textRect, int baseline, const QString& text,
                                     qsizetype key) {
    const double charWidth = m_grid.CharWidth();
    const double offset = std::max(0.0, m_horizontalOffset);
    const double columnZero = textRect.left() - offset;
    // A wide piece that starts one column before the visible ones still shows its right part.
    const auto firstColumn = static_cast<qsizetype>(std::floor(offset / charWidth)) - 1;
    // With 8 pixels per column, an offset of 800 and 400 pixels of room, firstColumn is 99 and
    // lastColumn 150.
    const auto lastColumn = static_cast<qsizetype>(std::ceil((offset + textRect.width()) / charWidth));
    // Start from the last place a walk of this line passed before the first visible column.
    std::vector<TextDiffLineGrid::Position>* checkpoints = nullptr;
    TextDiffLineGrid::Position position;
    if (text.size() > kCheckpointStride) {
        // Caps the number of remembered lines. It has to happen before the reference below is
        // taken, which a clear would leave dangling.
        if (m_checkpoints.size() > 4096) m_checkpoints.clear();
        checkpoints = &m_checkpoints[key];
        // Picks the last checkpoint at or before firstColumn; the list is sorted by column because
        // positions are added in walking order and only beyond the last one. With none that early,
        // the walk starts at the beginning of the line.
        auto after = std::upper_bound(checkpoints->begin(), checkpoints->end(), firstColumn,
                                      [](qsizetype column, const auto& at) { return column < at.Column; });
        if (after != checkpoints->begin()) position = *std::prev(after);
    }
    qsizetype painted = 0;
    while (position.Index < text.size() && position.Column <= lastColumn) {
        const TextDiffLineGrid::Piece piece = m_grid.PieceAt(text, position);
        // A position is stored at least kCheckpointStride units past the previous one, so a later
        // paint at this offset need not walk the line from its start.
        if (checkpoints && piece.Start >= (checkpoints->empty() ? 0 : checkpoints->back().Index) + kCheckpointStride) {
            checkpoints->push_back(position);
        }
        // Pieces wholly left of the view are walked, not drawn: with firstColumn 99, a piece of 8
        // columns at column 90 is passed over, one at 96 is drawn.
        if (piece.Column + piece.Columns > firstColumn) {
            painted += m_grid.DrawPiece(painter, text, piece, columnZero + static_cast<double>(piece.Column) * charWidth,
                                        baseline, firstColumn, lastColumn);
        }
        position = piece.Next();
    }
    m_lastPaintedCharacters = std::max(m_lastPaintedCharacters, painted);
}

} // namespace kavel::gui
