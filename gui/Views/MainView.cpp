/*
 * Holds a shared reference to the composition and rejects a null one, so that Composition() can
 * dereference it without a check.
 */
#include "gui/Views/MainView.h"

#include "core/Common/Errors.h"
#include "gui/GuiCompositionRoot.h"

namespace kavel::gui {

MainView::MainView(std::shared_ptr<const MainViewComposition> composition, QWidget* parent)
    : QWidget(parent), m_composition(std::move(composition)) {
    if (!m_composition) throw ArgumentNullError("composition");
    setObjectName(QStringLiteral("MainView"));
}

} // namespace kavel::gui
