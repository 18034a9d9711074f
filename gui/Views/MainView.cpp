#include "gui/Views/MainView.h"

namespace kavel::gui {

MainView::MainView(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("MainView")); }

} // namespace kavel::gui
