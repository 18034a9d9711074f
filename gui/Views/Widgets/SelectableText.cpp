/*
 * Shows read-only text and tells the layout how high it must be for a given width. heightForWidth
 * does the measuring, and both size hints rest on it. New text, a font or style change, or a
 * resize that alters the height ends in updateGeometry, which makes the layout ask again.
 */
#include "gui/Views/Widgets/SelectableText.h"

#include <QEvent>
#include <QTextDocument>
#include <cmath>
#include <memory>

namespace kavel::gui {

SelectableText::SelectableText(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setTabChangesFocus(true);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    // Ignored leaves the width to the layout, so the hint, itself taken from the current width,
    // does not hold the widget at its size.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void SelectableText::setText(const QString& text) {
    setPlainText(text);
    updateGeometry();
}

int SelectableText::heightForWidth(int width) const {
    const int frame = 2 * frameWidth();
    const QMargins margins = viewportMargins() + contentsMargins();
    // Measures a clone, since a new text width on the shown document would disturb its layout. The
    // width stays at least 1 because a negative one turns wrapping off.
    std::unique_ptr<QTextDocument> copy(document()->clone());
    copy->setDefaultFont(font());
    copy->setTextWidth(std::max(1, width - frame - margins.left() - margins.right()));
    // Rounds up so that a fractional height does not cut the last line: 33.2 gives 34.
    return static_cast<int>(std::ceil(copy->size().height())) + frame + margins.top() + margins.bottom();
}

QSize SelectableText::sizeHint() const {
    const int width = this->width() > 0 ? this->width() : 160;
    return {width, heightForWidth(width)};
}

QSize SelectableText::minimumSizeHint() const { return {0, heightForWidth(std::max(1, width()))}; }

void SelectableText::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // A new width may change the number of lines.
    const int height = heightForWidth(width());
    // The layout may answer updateGeometry with another resize, so an unchanged height must end
    // the exchange here.
    if (height != m_lastHeight) {
        m_lastHeight = height;
        updateGeometry();
    }
}

void SelectableText::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateGeometry();
}

} // namespace kavel::gui
