/*
 * Awaits NotAvailableYetAsync and then returns nullopt whatever the folder, so callers must cope
 * with having no configuration values.
 */
#include "gui/Actions/WorkspaceActions.h"

#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

QFuture<std::optional<WorkspaceConfigAction::ConfigValues>> WorkspaceConfigAction::TryReadEffectiveAsync(
    QWidget* control, QString /*workingFolder*/) {
    auto pending1 = NotAvailableYetAsync(control, QStringLiteral("Configuration"));
    co_await pending1;
    co_return std::nullopt;
}

} // namespace kavel::gui
