/*
 * Opens child windows and returns a future for each that completes once the window has closed, so
 * a caller can await the whole time it is open. The space, GC and delete windows are built here
 * with the action or services they work on and go through ShowWindowAsync, which ties them to the
 * owner and reports the close. Requests for the other windows end in an information message, and
 * their future completes with that message.
 */
#include "gui/Views/Interaction/WorkspaceWindowOpener.h"

#include <QDialog>
#include <QPromise>
#include <QWidget>

#include "gui/Actions/ActionUi.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/DeleteSnapshotsWindow.h"
#include "gui/Views/GcWindow.h"
#include "gui/Views/SpaceWindow.h"

namespace kavel::gui {

// Without dialogs of its own the opener uses those of the default seams.
WorkspaceWindowOpener::WorkspaceWindowOpener(std::shared_ptr<IActionDialogs> dialogs, WindowOpenerServices services)
    : m_dialogs(dialogs ? std::move(dialogs) : ActionSeams::Default().Dialogs), m_services(std::move(services)) {}

QFuture<void> WorkspaceWindowOpener::ShowWindowAsync(QWidget* owner, QDialog* window) {
    // Shared because the signal handlers below still need the promise after this function has
    // returned.
    auto closed = std::make_shared<QPromise<void>>();
    closed->start();
    QFuture<void> future = closed->future();
    if (owner != nullptr) {
        // The parent is the owner's top-level window, not the owner itself. The flags are passed
        // again because setParent with a parent alone would clear them and embed the dialog as a
        // plain child widget.
        window->setParent(owner->window(), window->windowFlags());
        window->setWindowModality(Qt::WindowModal);
    }
    // Closing ends the wait; a window destroyed unclosed (with its owner) ends it too.
    const auto finish = [closed] {
        // Runs twice for a window closed normally, once on finished and again when deleteLater
        // destroys it; the test makes the second call do nothing.
        if (!closed->future().isFinished()) closed->finish();
    };
    QObject::connect(window, &QDialog::finished, window, [window, finish] {
        finish();
        // Deletion is deferred because the window is still emitting the signal that called this
        // handler.
        window->deleteLater();
    });
    QObject::connect(window, &QObject::destroyed, finish);
    // show returns at once, unlike exec, so there is no nested event loop and the future alone
    // tells when the window closes.
    window->show();
    return future;
}

QFuture<void> WorkspaceWindowOpener::NotAvailableAsync(QWidget* owner, QString window) {
    // The window's name serves as title and as start of the sentence: "Diff" gives "Diff is not
    // available yet."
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
QFuture<void> WorkspaceWindowOpener::OpenRepairWindowAsync(QWidget* owner, IGuiRepairStore*,
                                                           std::shared_ptr<WorkspaceRepairAction>, QString, QString) {
    return NotAvailableAsync(owner, QStringLiteral("Repair"));
}
QFuture<void> WorkspaceWindowOpener::OpenSpaceWindowAsync(QWidget* owner, QString workspace,
                                                          std::shared_ptr<WorkspaceEditSpaceAction> action) {
    return ShowWindowAsync(owner, new SpaceWindow(workspace, std::move(action)));
}
QFuture<void> WorkspaceWindowOpener::OpenConfigWindowAsync(QWidget* owner, std::shared_ptr<WorkspaceConfigAction>,
                                                           QString, WorkspaceConfigAction::ConfigValues) {
    return NotAvailableAsync(owner, QStringLiteral("Config"));
}
QFuture<void> WorkspaceWindowOpener::OpenGcWindowAsync(QWidget* owner, std::shared_ptr<WorkspaceGcAction> action,
                                                       QString workspace) {
    auto* window = new GcWindow();
    // The context is set before the window is shown.
    window->SetContext(std::move(action), workspace);
    return ShowWindowAsync(owner, window);
}
QFuture<void> WorkspaceWindowOpener::OpenActivityWindowAsync(QWidget* owner, QString) {
    return NotAvailableAsync(owner, QStringLiteral("Activity"));
}
QFuture<void> WorkspaceWindowOpener::OpenDeleteSnapshotsWindowAsync(QWidget* owner, QString workspace, QString space) {
    auto* window = new DeleteSnapshotsWindow(m_services.State, m_services.Paths, m_services.IndexService,
                                             m_services.Commands, workspace, space);
    // The delete window gets the same dialogs as this opener; the other two seams are passed as
    // null.
    window->UseSeams(ActionSeams{m_dialogs, nullptr, nullptr});
    return ShowWindowAsync(owner, window);
}

} // namespace kavel::gui
