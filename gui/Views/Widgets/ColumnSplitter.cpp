/*
 * Paints splitter handles from theme brushes, each handle reading the line's brush key at paint
 * time from the splitter that created it, so a change of key needs only a repaint.
 */
#include "gui/Views/Widgets/ColumnSplitter.h"

#include <QPainter>

#include "gui/Styles/Theme.h"

namespace kavel::gui {

void ColumnSplitterHandle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const Theme& theme = Theme::Instance();
    painter.fillRect(rect(), theme.brush(QStringLiteral("KavelBgBrush")));
    const auto* splitter = qobject_cast<const ColumnSplitter*>(this->splitter());
    const QString line = splitter != nullptr ? splitter->lineBrushKey() : QStringLiteral("KavelBorderBrush");
    if (line.isEmpty()) return;
    // In a horizontal splitter the 5-px handle gives 5 / 2 = 2, which leaves two background pixels
    // on each side of the line.
    painter.fillRect(QRect(width() / 2, 0, 1, height()), theme.brush(line));
}

ColumnSplitter::ColumnSplitter(QWidget* parent) : QSplitter(parent) {
    setHandleWidth(5);
    setChildrenCollapsible(false);
}

void ColumnSplitter::setLineBrushKey(const QString& key) {
    m_lineBrushKey = key;
    for (int i = 0; i < count(); ++i) handle(i)->update();
}

QSplitterHandle* ColumnSplitter::createHandle() {
    auto* handle = new ColumnSplitterHandle(orientation(), this);
    handle->setCursor(orientation() == Qt::Horizontal ? Qt::SplitHCursor : Qt::SplitVCursor);
    return handle;
}

} // namespace kavel::gui
