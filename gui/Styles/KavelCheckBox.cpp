/*
 * Paints a check box by hand, in layers: box, check mark, label, then focus ring. Colours other
 * than the label's are looked up in Theme on each paint, so a theme change needs only the repaint
 * connected in the constructor. The size hint and the painting share kBox and kGap and must change
 * together.
 */
#include "gui/Styles/KavelCheckBox.h"

#include <QPainter>
#include <QPainterPath>

#include "gui/Styles/Theme.h"

namespace kavel::gui {

KavelCheckBox::KavelCheckBox(QWidget* parent) : QCheckBox(parent) {
    setCursor(Qt::PointingHandCursor);
    connect(&Theme::Instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

QSize KavelCheckBox::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const int textWidth = text().isEmpty() ? 0 : kGap + metrics.horizontalAdvance(text());
    // With no text and a font 15 high this gives 18 x 20: 16 + 0 + 2 wide, max(16, 15) + 4 high.
    return {kBox + textWidth + 2, std::max(kBox, metrics.height()) + 4};
}

void KavelCheckBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Theme& theme = Theme::Instance();
    // The half-pixel offsets centre the 1-wide pen on whole pixels at even heights: height 20
    // gives a top of 2.5 and a bottom of 17.5.
    const QRectF box(1.5, (height() - kBox) / 2.0 + 0.5, kBox - 1, kBox - 1);
    const bool checked = isChecked();
    const QColor accent = theme.color(QStringLiteral("KavelControlAccentColor"));
    const QColor border = checked ? accent : theme.brush(QStringLiteral("KavelBorderBrush")).color();
    const QColor fill = checked ? accent : theme.brush(QStringLiteral("KavelSurfaceBrush")).color();
    // Hover changes the outline only while unchecked; a checked box keeps its accent outline.
    painter.setPen(QPen(underMouse() && !checked ? theme.brush(QStringLiteral("KavelTextFaintBrush")).color() : border, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(box, 3, 3);
    if (checked) {
        QPainterPath mark;
        mark.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
        mark.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.71);
        mark.lineTo(box.left() + box.width() * 0.77, box.top() + box.height() * 0.30);
        painter.setPen(QPen(theme.brush(QStringLiteral("KavelTextBrush")).color(), 1.8, Qt::SolidLine, Qt::RoundCap,
                            Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(mark);
    }
    if (!text().isEmpty()) {
        painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
        const QRect textRect(kBox + kGap, 0, width() - kBox - kGap, height());
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
    }
    if (hasFocus()) {
        painter.setPen(QPen(accent, 1));
        // When unchecked, the brush still holds the box fill, which would paint over the outline
        // just drawn.
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(-1.5, -1.5, 1.5, 1.5), 4, 4);
    }
}

} // namespace kavel::gui
