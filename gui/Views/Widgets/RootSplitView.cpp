#include "gui/Views/Widgets/RootSplitView.h"

#include <QEvent>
#include <QLayout>
#include <QPainter>

#include "gui/Styles/Theme.h"

namespace kavel::gui {

RootSplitView::RootSplitView(QWidget* parent) : QWidget(parent) {}

QWidget* RootSplitView::Pane() const {
    if (layout() == nullptr || layout()->count() == 0) return nullptr;
    return layout()->itemAt(0)->widget();
}

void RootSplitView::SetPaneOpen(bool open) {
    m_paneOpen = open;
    ApplyPaneWidth();
}

void RootSplitView::ApplyPaneWidth() {
    if (QWidget* pane = Pane()) pane->setFixedWidth(m_paneOpen ? kOpenPaneLength : kCompactPaneLength);
}

bool RootSplitView::event(QEvent* event) {
    // The layout is set after construction; the pane takes its width as soon as it is there.
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Polish) ApplyPaneWidth();
    return QWidget::event(event);
}

void ColumnSplitterHandle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const Theme& theme = Theme::Instance();
    painter.fillRect(rect(), theme.brush(QStringLiteral("KavelBgBrush")));
    const auto* splitter = qobject_cast<const ColumnSplitter*>(this->splitter());
    const QString line = splitter != nullptr ? splitter->lineBrushKey() : QStringLiteral("KavelBorderBrush");
    if (line.isEmpty()) return;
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
