/*
 * Builds the windows and hands nearly all of them to ShowDialogAsync, which settles ownership,
 * modality and the future that tells the caller about closing. An opener gives its window the
 * context first and shows it last, so the user does not meet a half-filled window. The diff window
 * is the exception: DiffCoordinator shows it.
 */
#include "gui/WorkspaceWindowOpener.h"

#include <QDialog>
#include <QPromise>

#include "gui/DetachedTask.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/KavelGuiPathService.h"
#include "gui/Views/Activity/ActivityWindow.h"
#include "gui/Views/Diff/DiffCoordinator.h"
#include "gui/Views/Fuse/FuseWindow.h"
#include "gui/Views/Maintenance/ConfigWindow.h"
#include "gui/Views/Maintenance/DeleteSnapshotsWindow.h"
#include "gui/Views/Maintenance/GcWindow.h"
#include "gui/Views/Maintenance/SpaceWindow.h"
#include "gui/Views/Repair/RepairWindow.h"

namespace kavel::gui {

// A null dialogs argument falls back to the default seams' dialogs, so m_dialogs is taken from
// them when the caller has none of its own.
WorkspaceWindowOpener::WorkspaceWindowOpener(std::shared_ptr<IActionDialogs> dialogs, WindowOpenerServices services)
    : m_dialogs(dialogs ? std::move(dialogs) : ActionSeams::Default().Dialogs), m_services(std::move(services)) {}

QFuture<void> WorkspaceWindowOpener::OpenDiffWindowAsync(QWidget* owner, DiffRequest request) {
    return DiffCoordinator::ShowDiffWindowAsync(owner, std::move(request));
}
QFuture<void> WorkspaceWindowOpener::OpenFuseWindowAsync(QWidget* owner) {
    return ShowDialogAsync(owner, new FuseWindow(GuiCompositionRoot::CreateFuseWindowComposition()));
}
QFuture<void> WorkspaceWindowOpener::OpenRepairWindowAsync(QWidget* owner, IGuiRepairStore* store,
                                                           std::shared_ptr<WorkspaceRepairAction> action,
                                                           QString workspace, QString space) {
    auto* window = new RepairWindow();
    try {
        // The window is shown without waiting for the result of SetContext; a failure that comes
        // later goes through RaiseFailureWhenDone.
        RaiseFailureWhenDone(window->SetContext(store, std::move(action), workspace, space));
    } catch (...) {
        // Nothing owns the window until ShowDialogAsync has run, so a throw from SetContext has to
        // delete it here. The caller gets the error through the future and not as an exception.
        delete window;
        return FailedFuture<void>(std::current_exception());
    }
    return ShowDialogAsync(owner, window);
}
QFuture<void> WorkspaceWindowOpener::OpenSpaceWindowAsync(QWidget* owner, QString workspace,
                                                          std::shared_ptr<WorkspaceEditSpaceAction> action) {
    return ShowDialogAsync(owner, new SpaceWindow(workspace, std::move(action)));
}
QFuture<void> WorkspaceWindowOpener::ShowDialogAsync(QWidget* owner, QDialog* dialog) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (owner == nullptr) {
        // Without an owner the window is shown on its own and not waited for.
        dialog->show();
        return QtFuture::makeReadyFuture();
    }
    // setParent without flags would turn the dialog into a plain child inside the owner, so its
    // window flags are passed again. It also hides the widget, which is one reason show comes
    // last.
    dialog->setParent(owner->window(), dialog->windowFlags());
    // Modality has to be set before show, as a change on a visible window does not take effect.
    dialog->setWindowModality(Qt::WindowModal);
    auto closed = std::make_shared<QPromise<void>>();
    closed->start();
    QFuture<void> future = closed->future();
    // Closing emits finished and the later deletion emits destroyed, so this runs twice; the test
    // lets only the first call finish the promise.
    const auto finish = [closed] {
        if (!closed->future().isFinished()) closed->finish();
    };
    QObject::connect(dialog, &QDialog::finished, finish);
    // Covers a dialog that is deleted together with its parent without having emitted finished.
    QObject::connect(dialog, &QObject::destroyed, finish);
    dialog->show();
    return future;
}

QFuture<void> WorkspaceWindowOpener::OpenConfigWindowAsync(QWidget* owner, std::shared_ptr<WorkspaceConfigAction> action,
                                                           QString workspace, WorkspaceConfigAction::ConfigValues values) {
    auto* window = new ConfigWindow();
    window->SetConfigAction(std::move(action));
    window->SetWorkspacePath(KavelGuiPathService::WorkingFolderOrEmpty(workspace));
    window->ShowEffectiveValues(values);
    return ShowDialogAsync(owner, window);
}
QFuture<void> WorkspaceWindowOpener::OpenGcWindowAsync(QWidget* owner, std::shared_ptr<WorkspaceGcAction> action,
                                                       QString workspace) {
    auto* window = new GcWindow();
    window->SetContext(std::move(action), workspace);
    return ShowDialogAsync(owner, window);
}
QFuture<void> WorkspaceWindowOpener::OpenActivityWindowAsync(QWidget* owner, QString workspace) {
    auto* window = new ActivityWindow();
    window->SetContext(GuiCompositionRoot::CreateActivityWindowComposition(),
                       KavelGuiPathService::WorkingFolderOrEmpty(workspace));
    return ShowDialogAsync(owner, window);
}
QFuture<void> WorkspaceWindowOpener::OpenDeleteSnapshotsWindowAsync(QWidget* owner, QString workspace, QString space) {
    auto* window = new DeleteSnapshotsWindow(m_services.State, m_services.Paths, m_services.IndexService,
                                             m_services.Commands, workspace, space);
    // Only the dialogs are handed over; the other two seams are given as null.
    window->UseSeams(ActionSeams{m_dialogs, nullptr, nullptr});
    return ShowDialogAsync(owner, window);
}

} // namespace kavel::gui
