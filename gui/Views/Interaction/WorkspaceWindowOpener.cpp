#include "gui/Views/Interaction/WorkspaceWindowOpener.h"

#include <QPromise>

#include "gui/Actions/ActionUi.h"
#include "gui/DetachedTask.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/RepairWindow.h"

namespace kavel::gui {

WorkspaceWindowOpener::WorkspaceWindowOpener(std::shared_ptr<IActionDialogs> dialogs)
    : m_dialogs(dialogs ? std::move(dialogs) : ActionSeams::Default().Dialogs) {}

QFuture<void> WorkspaceWindowOpener::NotAvailableAsync(QWidget* owner, QString window) {
    auto pending1 = ActionUi::ShowMessageAsync(m_dialogs, owner, window, window + QStringLiteral(" is not available yet."),
                                        QStringLiteral("This window is not part of this build of Kavel."),
                                        MessageWindowIcon::Info);
    co_await pending1;
}

QFuture<void> WorkspaceWindowOpener::OpenDiffWindowAsync(QWidget* owner, DiffRequest) {
    return NotAvailableAsync(owner, QStringLiteral("Diff"));
}
QFuture<void> WorkspaceWindowOpener::OpenFuseWindowAsync(QWidget* owner) {
    return NotAvailableAsync(owner, QStringLiteral("Fuse"));
}
QFuture<void> WorkspaceWindowOpener::ShowUntilClosedAsync(QWidget* window, QWidget* owner) {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    window->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(window, &QObject::destroyed, [promise] { promise->finish(); });
    if (owner != nullptr) {
        window->setWindowModality(Qt::WindowModal);
    }
    window->show();
    return promise->future();
}

QFuture<void> WorkspaceWindowOpener::OpenRepairWindowAsync(QWidget* owner, IGuiRepairStore* store,
                                                           std::shared_ptr<WorkspaceRepairAction> action,
                                                           QString workspace, QString space) {
    auto* window = new RepairWindow(owner);
    try {
        RaiseFailureWhenDone(window->SetContext(store, std::move(action), workspace, space));
    } catch (...) {
        delete window;
        return FailedFuture<void>(std::current_exception());
    }
    return ShowUntilClosedAsync(window, owner);
}
QFuture<void> WorkspaceWindowOpener::OpenSpaceWindowAsync(QWidget* owner, QString,
                                                          std::shared_ptr<WorkspaceEditSpaceAction>) {
    return NotAvailableAsync(owner, QStringLiteral("Space"));
}
QFuture<void> WorkspaceWindowOpener::OpenConfigWindowAsync(QWidget* owner, std::shared_ptr<WorkspaceConfigAction>,
                                                           QString, WorkspaceConfigAction::ConfigValues) {
    return NotAvailableAsync(owner, QStringLiteral("Config"));
}
QFuture<void> WorkspaceWindowOpener::OpenGcWindowAsync(QWidget* owner, std::shared_ptr<WorkspaceGcAction>, QString) {
    return NotAvailableAsync(owner, QStringLiteral("GC"));
}
QFuture<void> WorkspaceWindowOpener::OpenActivityWindowAsync(QWidget* owner, QString) {
    return NotAvailableAsync(owner, QStringLiteral("Activity"));
}
QFuture<void> WorkspaceWindowOpener::OpenDeleteSnapshotsWindowAsync(QWidget* owner, QString, QString) {
    return NotAvailableAsync(owner, QStringLiteral("Delete multiple"));
}

} // namespace kavel::gui
