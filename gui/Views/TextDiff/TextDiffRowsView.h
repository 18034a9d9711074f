#pragma once
// The rows of the text diff window ("RowsList"): both panes of every visible row painted by one
// widget, never one widget per row. Each pane is a 58-pixel line-number column and the line text,
// with 6 pixels of padding left and right and 2 above and below; the panes are separated by a
// 1-pixel divider. The row under the pointer is tinted with KavelHeaderHoverBrush over both panes;
// nothing can be selected and the view takes no keyboard focus.
//
// Vertical scrolling is by whole rows (the scroll bar's value is the first row shown, its page step
// the number of rows that fit). Horizontal scrolling is one pixel offset shared by every row, set
// from outside (the window's HScroll).
//
// Every line is laid out on the column grid of TextDiffLineGrid (CharWidth columns; tabs, wide
// characters, bytes that were not UTF-8 and shaped right-to-left units on whole columns), so
// scrolling moves every line by exactly the scrolled pixels. A row paints only the pieces that fall
// inside its text column; those before it are only counted, from the last place a walk of that line
// passed (kept every kCheckpointStride characters), so a 60,000-character line costs little more
// than a short one once it has been seen.

#include <QAbstractScrollArea>
#include <QFont>
#include <memory>
#include <unordered_map>
#include <vector>

#include "gui/Views/TextDiff/TextDiffLineGrid.h"
#include "gui/Views/TextDiff/TextDiffRows.h"

namespace kavel::gui {

class TextDiffRowsView : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kNumberColumn = 58;
    static constexpr int kNumberRightMargin = 8;
    static constexpr int kPaddingX = 6;
    static constexpr int kPaddingY = 2;
    static constexpr int kFontPixelSize = 13;
    static constexpr qsizetype kCheckpointStride = 1024;

    explicit TextDiffRowsView(QWidget* parent = nullptr);

    // The row font: the mono font at kFontPixelSize.
    static QFont RowFont();

    // Shows result's rows (none: no rows); the first row comes into view.
    void SetResult(std::shared_ptr<const TextDiffBuildResult> result);
    const TextDiffBuildResult* Result() const { return m_result.get(); }
    qsizetype RowCount() const { return m_result ? static_cast<qsizetype>(m_result->Rows.size()) : 0; }

    void SetHorizontalOffset(double offset);
    double HorizontalOffset() const { return m_horizontalOffset; }
    // The width of one character of the row font, used to find the visible characters.
    void SetCharWidth(double width);
    double CharWidth() const { return m_charWidth; }
    // "0000000000" measured in the row font, divided by 10.
    double MeasureCharWidth() const;
    const QFont& Font() const { return m_font; }

    // The left pane takes (width - 1) / 2 of the widget (so the divider stays under the one of the
    // window whatever the vertical scroll bar does), the right pane the rest of the viewport.
    int LeftPaneWidth() const;
    int RightPaneWidth() const;
    // The text column of the narrower pane: its width less the number column and the padding
    // (78 pixels), at least 0.
    double TextViewportWidth() const;
    static constexpr int kPaneChrome = 78;

    int RowHeight() const { return m_rowHeight; }
    int HoveredRow() const { return m_hoverRow; }
    // The widget rectangle of row (in the viewport), for tests and tool tips.
    QRect RowRect(qsizetype row) const;
    // The characters of a line text that the last paint drew for row (for tests of the window).
    qsizetype LastPaintedCharacters() const { return m_lastPaintedCharacters; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;

private:
    void UpdateVerticalRange();
    void SetHoverRow(int row);
    void PaintPane(QPainter& painter, const QRect& pane, std::int32_t number, const QString& text, const LineStyle& style,
                   bool hovered, qsizetype key);
    void PaintLineText(QPainter& painter, const QRect& textRect, int baseline, const QString& text, qsizetype key);

    std::shared_ptr<const TextDiffBuildResult> m_result;
    QFont m_font;
    int m_rowHeight = 21;
    int m_ascent = 13;
    double m_horizontalOffset = 0;
    double m_charWidth = 8.0;
    int m_hoverRow = -1;
    qsizetype m_lastPaintedCharacters = 0;
    TextDiffLineGrid m_grid;
    // Per line (row * 2, + 1 for the right pane): where its walk stood every kCheckpointStride
    // characters. Dropped with the result or a new CharWidth, and when it holds too many lines.
    std::unordered_map<qsizetype, std::vector<TextDiffLineGrid::Position>> m_checkpoints;
};

} // namespace kavel::gui
