/*
 * Runs kavel init in a folder, guarded by the same test on both sides of the command.
 * WorkspaceLooksInitialized has to say no before the run and yes after it, so a zero exit code
 * alone does not make a success. Blank, missing and already initialized folders are answered with
 * a message and false, without starting a command. Otherwise one run spec carries the texts and
 * the closing check into ActionUi's progress frame, whose result is passed on.
 */
#include "gui/Actions/WorkspaceInitAction.h"

#include <QFileInfo>

#include "gui/Actions/ActionUi.h"
#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

QFuture<bool> WorkspaceInitAction::TryInitializeAsync(QWidget* control, QString folder) {
    const QPointer<QWidget> owner = OwnerOf(control);
    const std::shared_ptr<IActionDialogs> dialogs = Dialogs();
    if (folder.trimmed().isEmpty()) {
        auto pending1 = ActionUi::ShowMessageAsync(dialogs, owner, QStringLiteral("No working folder"),
                                            QStringLiteral("Select a working folder first."),
                                            QStringLiteral("Use File -> Open Folder..."), MessageWindowIcon::Info);
        co_await pending1;
        co_return false;
    }
    // Tested before the search for '.kavel', so that a vanished folder is not taken for one that
    // merely lacks a workspace.
    if (!QFileInfo(folder).isDir()) {
        auto pending2 = ActionUi::ShowMessageAsync(dialogs, owner, QStringLiteral("Folder not found"),
                                            QStringLiteral("The working folder no longer exists."), folder,
                                            MessageWindowIcon::Error);
        co_await pending2;
        co_return false;
    }
    // A second call on the same folder ends here, with false, and leaves the existing workspace as
    // it is.
    if (ActionUi::WorkspaceLooksInitialized(folder)) {
        auto pending3 = ActionUi::ShowMessageAsync(
            dialogs, owner, QStringLiteral("Already initialized"),
            QStringLiteral("This folder already looks like a Kavel workspace."),
            QStringLiteral("Working folder:\n") + folder + QStringLiteral("\n\n'.kavel' already exists."),
            MessageWindowIcon::Info);
        co_await pending3;
        co_return false;
    }
    WorkspaceCommandRunSpec request =
        ActionUi::NewSpec(Commands(), dialogs, owner, folder, QStringList{QStringLiteral("init")});
    request.ProgressTitle = QStringLiteral("Initializing...");
    request.CanceledTitle = QStringLiteral("Initialize canceled");
    request.FailedStatus = request.FailedTitle = QStringLiteral("Initialize failed");
    request.FailedMessage = ActionUi::FailedRunMessage(QStringLiteral("init"));
    request.CompletedTitle = QStringLiteral("Initialize completed");
    request.CompletedMessage = QStringLiteral("Workspace initialization finished successfully.");
    request.ErrorStatus = request.ErrorTitle = QStringLiteral("Initialize error");
    request.ErrorMessage = QStringLiteral("An unexpected error occurred while initializing the workspace.");
    request.CommandText = QStringLiteral("init");
    request.StartFailureShowsCommand = false;
    // Meant to run after the command has ended well: nullopt accepts the run, a
    // CommandCheckFailure turns it into a warning with the end of the output. The lambda holds its
    // own copy of folder, so it does not depend on this coroutine's variables.
    request.CheckAfterSuccess = [folder](const CommandResult& result) -> std::optional<CommandCheckFailure> {
        if (ActionUi::WorkspaceLooksInitialized(folder)) return std::nullopt;
        return CommandCheckFailure{
            QStringLiteral("Initialize incomplete"), QStringLiteral("Initialize incomplete"),
            QStringLiteral("The command completed, but '.kavel' was not created."),
            QStringLiteral("Working folder:\n") + folder + QStringLiteral("\n\nTAIL (truncated):\n") +
                ActionUi::FormatTail(result, 120, 24000),
            MessageWindowIcon::Warning};
    };
    auto pending4 = ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(request));
    co_return co_await pending4;
}

} // namespace kavel::gui
