/*
 * Draws the label's text cut to the current width, in place of QLabel's own painting. Painting and
 * the automatic tool tip both ask DisplayedText(), so the tip follows what is painted. The cut is
 * computed afresh at each use, so nothing goes stale after a new text, font or width.
 */
#include "gui/Views/Widgets/ElidedLabel.h"

#include <QPainter>
#include <algorithm>
#include <QStyle>
#include <QStyleOption>

#include "gui/Styles/KavelToolTipFactory.h"

namespace kavel::gui {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    // An ellipsis cut into rich text could split a tag.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

QSize ElidedLabel::minimumSizeHint() const {
    // As narrow as the ellipsis; as high as one line.
    const QSize hint = QLabel::minimumSizeHint();
    return {fontMetrics().horizontalAdvance(QStringLiteral("...")), hint.height()};
}

QString ElidedLabel::DisplayedText() const {
    const QRect area = contentsRect();
    // The margin counts on both sides: 100 px of contents with margin 4 leave 92 for the text.
    return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, area.width() - 2 * margin()));
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()) | Qt::TextSingleLine,
                          palette(), isEnabled(), DisplayedText(), foregroundRole());
    // setText() is not virtual: the tip follows the text when it is painted.
    UpdateToolTip();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    UpdateToolTip();
}

void ElidedLabel::UpdateToolTip() {
    if (!m_autoToolTip) return;
    const QString shown = DisplayedText();
    KavelToolTipFactory::SetText(this, shown == text() ? std::nullopt : std::optional<QString>(text()));
}

} // namespace kavel::gui
