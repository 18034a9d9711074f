/*
 * Two single-line text widgets that cut text too wide for them with a trailing ellipsis, while
 * text() keeps the whole string. Measuring and painting share DisplayedText, so IsElided reports
 * on the same string that is drawn. The label paints the cut text at all times; the line edit does
 * so only without focus and selection, and otherwise lets QLineEdit paint, so the full text can be
 * scrolled and selected.
 */
#include "gui/Views/InspectorText.h"

#include <QFocusEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace kavel::gui {

namespace {

// QLineEdit keeps its text this far from the contents' left and right edges.
constexpr int kLineEditTextMargin = 2;

} // namespace

// ---- ElidedLabel ----

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    // Eliding and drawText know no markup; rich text would show its tags.
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QString ElidedLabel::DisplayedText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

bool ElidedLabel::IsElided() const { return DisplayedText() != text(); }

// Zero width lets a layout shrink the label below its text; QLabel's own hint would hold it at
// full width.
QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawFrame(&painter);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, DisplayedText());
}

// ---- SelectableText ----

SelectableText::SelectableText(QWidget* parent) : QLineEdit(parent) {
    setReadOnly(true);
    setFrame(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SelectableText::SetValue(const QString& text) {
    setText(text);
    // setText leaves the cursor at the end, which would scroll a long value to its tail.
    setCursorPosition(0);
}

QSize SelectableText::minimumSizeHint() const { return {0, QLineEdit::minimumSizeHint().height()}; }

// Contents 200 wide without text margins leave 196 for the text.
QRect SelectableText::TextRect() const {
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this).marginsRemoved(textMargins());
    return contents.adjusted(kLineEditTextMargin, 0, -kLineEditTextMargin, 0);
}

QString SelectableText::DisplayedText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, TextRect().width());
}

bool SelectableText::IsElided() const { return DisplayedText() != text(); }

bool SelectableText::ShowsEllipsis() const { return !hasFocus() && !hasSelectedText() && IsElided(); }

void SelectableText::paintEvent(QPaintEvent* event) {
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

void SelectableText::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // A context menu takes the focus for a moment; the selection stays for its Copy.
    if (event->reason() == Qt::PopupFocusReason) return;
    // A remaining selection would keep ShowsEllipsis false and the text uncut.
    deselect();
    setCursorPosition(0);
    update();
}

} // namespace kavel::gui
