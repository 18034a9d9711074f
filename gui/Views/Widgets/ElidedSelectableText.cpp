#include "gui/Views/Widgets/ElidedSelectableText.h"

#include <QFocusEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace kavel::gui {

namespace {

// QLineEdit keeps its text this far from the contents' left and right edges.
constexpr int kLineEditTextMargin = 2;

} // namespace

ElidedSelectableText::ElidedSelectableText(QWidget* parent) : QLineEdit(parent) {
    setReadOnly(true);
    setFrame(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ElidedSelectableText::SetValue(const QString& text) {
    setText(text);
    setCursorPosition(0);
}

QSize ElidedSelectableText::minimumSizeHint() const { return {0, QLineEdit::minimumSizeHint().height()}; }

QRect ElidedSelectableText::TextRect() const {
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this).marginsRemoved(textMargins());
    return contents.adjusted(kLineEditTextMargin, 0, -kLineEditTextMargin, 0);
}

QString ElidedSelectableText::DisplayedText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, TextRect().width());
}

bool ElidedSelectableText::IsElided() const { return DisplayedText() != text(); }

bool ElidedSelectableText::ShowsEllipsis() const { return !hasFocus() && !hasSelectedText() && IsElided(); }

void ElidedSelectableText::paintEvent(QPaintEvent* event) {
    if (!ShowsEllipsis()) {
        QLineEdit::paintEvent(event);
        return;
    }
    // The panel as the style draws it, then the cut text where the line edit draws its text.
    QPainter painter(this);
    QStyleOptionFrame option;
    initStyleOption(&option);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(TextRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, DisplayedText());
}

void ElidedSelectableText::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // A context menu takes the focus for a moment; the selection stays for its Copy.
    if (event->reason() == Qt::PopupFocusReason) return;
    deselect();
    setCursorPosition(0);
    update();
}

} // namespace kavel::gui
