/*
 * Runs two upkeep commands on a workspace, kavel delete for one snapshot and kavel gc for the
 * store, through the same steps: readiness check, run spec, progress frame. The delete path puts
 * two refusals and a confirmation in between, because it needs a space and a selector and removes
 * data the user named. The gc path works on the whole workspace, takes no selection and does not
 * ask. Both return what the frame returns, and false when they stop earlier.
 */
#include "gui/Actions/WorkspaceMaintenanceActions.h"

#include "gui/Actions/ActionUi.h"
#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

// A blank selector becomes "@0" and a blank space drops the option: (" main ", "@2") gives delete
// @2 --space main, and two blank texts give delete @0. TryDeleteAsync refuses blanks before it
// comes here, so neither fallback is reached from it.
QStringList WorkspaceDeleteAction::BuildDeleteArgList(const QString& space, const QString& selector) {
    const QString trimmed = selector.trimmed();
    QStringList args{QStringLiteral("delete"), trimmed.isEmpty() ? QStringLiteral("@0") : trimmed};
    if (!space.trimmed().isEmpty()) args << QStringLiteral("--space") << space.trimmed();
    return args;
}

// Puts space and selector into the text as they are given, so the caller trims them first. The
// space is used a second time as part of a path: with "main" the dialog names snapshots/main/ as
// the place that is affected.
QString WorkspaceDeleteAction::BuildConfirmDetails(const QString& workingFolder, const QString& space,
                                                   const QString& selector) {
    // kavel delete moves the snapshot's folder to the trash and removes its row; manifest.db stays.
    return QStringLiteral("Working folder:\n") + workingFolder + QStringLiteral("\n\n") + QStringLiteral("Space:\n") +
           space + QStringLiteral("\n\n") + QStringLiteral("Selector:\n") + selector + QStringLiteral("\n\n") +
           QStringLiteral("It deletes:\n- snapshots/") + space +
           QStringLiteral("/<id>/... (entire snapshot directory)\n- its entry in store/manifests/manifest.db\n\n"
                          "It NEVER deletes CAS chunk files (.zst).");
}

QFuture<bool> WorkspaceDeleteAction::TryDeleteAsync(QWidget* control, QString workingFolder, QString space,
                                                    QString selector) {
    const QPointer<QWidget> owner = OwnerOf(control);
    const std::shared_ptr<IActionDialogs> dialogs = Dialogs();
    auto pending1 = ActionUi::EnsureWorkspaceReadyAsync(dialogs, owner, workingFolder);
    if (!co_await pending1) co_return false;
    const QString trimmedSpace = space.trimmed();
    if (trimmedSpace.isEmpty()) {
        auto pending2 = ActionUi::ShowMessageAsync(dialogs, owner, QStringLiteral("Invalid selection"),
                                            QStringLiteral("No space is selected."),
                                            QStringLiteral("Select a space and try again."), MessageWindowIcon::Warning);
        co_await pending2;
        co_return false;
    }
    // Without this check a blank selector would reach BuildDeleteArgList and come out as "@0", a
    // snapshot the user did not pick.
    const QString trimmedSelector = selector.trimmed();
    if (trimmedSelector.isEmpty()) {
        auto pending3 = ActionUi::ShowMessageAsync(dialogs, owner, QStringLiteral("Invalid selection"),
                                            QStringLiteral("No snapshot is selected."),
                                            QStringLiteral("Select a snapshot and try again."),
                                            MessageWindowIcon::Warning);
        co_await pending3;
        co_return false;
    }
    // The dialog gets the same trimmed space and selector as the argument list below, so what is
    // confirmed is what is run.
    auto pending4 = ActionUi::ConfirmAsync(
        dialogs, owner, QStringLiteral("Confirm delete"),
        QStringLiteral("This will permanently delete the selected snapshot.\nThis cannot be undone.\nDo you want to "
                       "continue?"),
        BuildConfirmDetails(workingFolder, trimmedSpace, trimmedSelector));
    const bool yes = co_await pending4;
    if (!yes) co_return false;
    WorkspaceCommandRunSpec request = ActionUi::NewSpec(Commands(), dialogs, owner, workingFolder,
                                                     BuildDeleteArgList(trimmedSpace, trimmedSelector));
    request.ProgressTitle = QStringLiteral("Deleting...");
    request.CanceledTitle = QStringLiteral("Delete canceled");
    request.FailedStatus = request.FailedTitle = QStringLiteral("Delete failed");
    request.FailedMessage = ActionUi::FailedRunMessage(QStringLiteral("delete"));
    request.CompletedTitle = QStringLiteral("Delete completed");
    request.CompletedMessage = QStringLiteral("Delete finished successfully.");
    request.ErrorStatus = request.ErrorTitle = QStringLiteral("Delete error");
    request.ErrorMessage = QStringLiteral("An unexpected error occurred while deleting the snapshot.");
    auto pending5 = ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(request));
    co_return co_await pending5;
}

// Dialogs() and Commands() are called again after the first wait, so this action object must
// outlive the readiness check.
QFuture<bool> WorkspaceGcAction::TryGcAsync(QWidget* control, QString workingFolder) {
    const QPointer<QWidget> owner = OwnerOf(control);
    auto pending6 = ActionUi::EnsureWorkspaceReadyAsync(Dialogs(), owner, workingFolder);
    if (!co_await pending6) co_return false;
    WorkspaceCommandRunSpec request = ActionUi::NewSpec(Commands(), Dialogs(), owner, workingFolder, BuildGcArgList());
    request.ProgressTitle = QStringLiteral("Running GC...");
    request.CanceledTitle = QStringLiteral("GC canceled");
    request.FailedStatus = request.FailedTitle = QStringLiteral("GC failed");
    request.FailedMessage = ActionUi::FailedRunMessage(QStringLiteral("gc"));
    request.CompletedTitle = QStringLiteral("GC completed");
    request.CompletedMessage = QStringLiteral("Workspace garbage collection finished successfully.");
    request.ErrorStatus = request.ErrorTitle = QStringLiteral("GC error");
    request.ErrorMessage = QStringLiteral("An unexpected error occurred while running GC.");
    // Unexpected errors are described by ErrorMessageText here; the delete above leaves the spec's
    // own setting.
    request.ErrorDetails = ActionUi::ErrorMessageText;
    auto pending7 = ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(request));
    co_return co_await pending7;
}

} // namespace kavel::gui
