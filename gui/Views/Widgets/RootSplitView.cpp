#include "gui/Views/Widgets/RootSplitView.h"

#include <QEvent>
#include <QLayout>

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

} // namespace kavel::gui
