/*
 * Runs the three activity commands and opens the activity settings file or folder, reporting each
 * outcome as a bool. Verify, prune and clear differ only in arguments and wording, so they share
 * RunAsync, which fills one run specification and hands it to the progress helper. The two open
 * operations look for their target on disk first, then share TryOpenPathAsync. Both routes begin
 * with the workspace check and stop with false when it fails. They are coroutines that take their
 * strings by value, because a reference could dangle once the caller has gone on.
 */
#include "gui/Actions/WorkspaceActivityAction.h"

#include <QFileInfo>

#include "gui/Actions/ActionUi.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/KavelGuiPathService.h"

namespace kavel::gui {

namespace {

// The texts of one activity run; every title names the operation.
struct RunTexts {
    // RunAsync fills this struct by position, and the five texts after the arguments have the same
    // type, so a swapped pair would still compile. The pointers refer to string literals, which
    // stay valid while the coroutine is suspended.
    QStringList Arguments;
    const char* Progress;   // "Verifying activity..."
    const char* Operation;  // "verify": "Activity verify canceled", "... failed", "... error"
    const char* Completed;  // "Activity verified"
    const char* CompletedMessage;
    const char* Gerund;     // "verifying": "An unexpected error occurred while verifying activity."
};

} // namespace

QFuture<bool> WorkspaceActivityAction::TryVerifyAsync(QWidget* control, QString workingFolder) {
    return RunAsync(control, workingFolder, Run::Verify);
}

QFuture<bool> WorkspaceActivityAction::TryPruneAsync(QWidget* control, QString workingFolder) {
    return RunAsync(control, workingFolder, Run::Prune);
}

QFuture<bool> WorkspaceActivityAction::TryClearAsync(QWidget* control, QString workingFolder) {
    return RunAsync(control, workingFolder, Run::Clear);
}

QFuture<bool> WorkspaceActivityAction::RunAsync(QWidget* control, QString workingFolder, Run run) {
    // The control can be destroyed while the coroutine waits, so its window is held in a QPointer,
    // which turns null instead of dangling.
    const QPointer<QWidget> owner = OwnerOf(control);
    auto pending1 = ActionUi::EnsureWorkspaceReadyAsync(Dialogs(), owner, workingFolder);
    if (!co_await pending1) co_return false;

    // The last branch serves Clear without testing for it: a new Run value without its own branch
    // would run "activity clear --force".
    const RunTexts texts =
        run == Run::Verify ? RunTexts{BuildVerifyArgList(), "Verifying activity...", "verify", "Activity verified",
                                      "Activity hash chain verification finished successfully.", "verifying"}
        : run == Run::Prune ? RunTexts{BuildPruneArgList(), "Pruning activity...", "prune", "Activity pruned",
                                       "Activity pruning finished successfully.", "pruning"}
                            : RunTexts{BuildClearArgList(), "Clearing activity...", "clear", "Activity cleared",
                                       "Activity clear finished successfully.", "clearing"};
    // With Operation "prune" the titles become "Activity prune canceled", "Activity prune failed"
    // and "Activity prune error".
    const QString operation = QStringLiteral("Activity ") + QString::fromLatin1(texts.Operation);
    WorkspaceCommandRunSpec request = ActionUi::NewSpec(Commands(), Dialogs(), owner, workingFolder, texts.Arguments);
    request.ProgressTitle = QString::fromLatin1(texts.Progress);
    request.CanceledTitle = operation + QStringLiteral(" canceled");
    request.FailedStatus = request.FailedTitle = operation + QStringLiteral(" failed");
    // The message is built from the same argument list that is run, so the two cannot drift apart.
    request.FailedMessage = ActionUi::FailedRunMessage(CommandLineFormatter::Format(texts.Arguments));
    request.CompletedTitle = QString::fromLatin1(texts.Completed);
    request.CompletedMessage = QString::fromLatin1(texts.CompletedMessage);
    request.ErrorStatus = request.ErrorTitle = operation + QStringLiteral(" error");
    request.ErrorMessage = QStringLiteral("An unexpected error occurred while ") + QString::fromLatin1(texts.Gerund) +
                           QStringLiteral(" activity.");
    request.ErrorDetails = ActionUi::ErrorMessageText;
    auto pending2 = ActionUi::RunWorkspaceCommandWithProgressAsync(std::move(request));
    co_return co_await pending2;
}

QFuture<bool> WorkspaceActivityAction::TryOpenSettingsJsonAsync(QWidget* control, QString workingFolder) {
    const QPointer<QWidget> owner = OwnerOf(control);
    auto pending3 = ActionUi::EnsureWorkspaceReadyAsync(Dialogs(), owner, workingFolder);
    if (!co_await pending3) co_return false;
    const QString path = m_paths->GetActivitySettingsPath(KavelGuiPathService::WorkingFolderOrEmpty(workingFolder));
    // A directory with this name does not count as the settings file and leads to the "not found"
    // message, as a missing file does.
    if (QFileInfo(path).isFile()) {
        auto pending4 = TryOpenPathAsync(owner, path, QStringLiteral("Open activity settings failed"),
                                         QStringLiteral("Activity settings.json could not be opened."));
        co_return co_await pending4;
    }
    // A missing file is shown as information, not as an error, but the result is still false
    // because nothing was opened.
    auto pending5 = ActionUi::ShowMessageAsync(Dialogs(), owner, QStringLiteral("Activity settings not found"),
                                               QStringLiteral("Activity settings.json has not been created yet."), path,
                                               MessageWindowIcon::Info);
    co_await pending5;
    co_return false;
}

QFuture<bool> WorkspaceActivityAction::TryOpenActivityFolderAsync(QWidget* control, QString workingFolder) {
    const QPointer<QWidget> owner = OwnerOf(control);
    auto pending6 = ActionUi::EnsureWorkspaceReadyAsync(Dialogs(), owner, workingFolder);
    if (!co_await pending6) co_return false;
    // The folder is only looked up, never created here, so a workspace without one ends in the
    // message below.
    const QString folder = KavelGuiPathService::Join(KavelGuiPathService::WorkingFolderOrEmpty(workingFolder), QStringLiteral(".kavel/activity"));
    if (QFileInfo(folder).isDir()) {
        auto pending7 = TryOpenPathAsync(owner, folder, QStringLiteral("Open activity folder failed"),
                                         QStringLiteral("The activity folder could not be opened."));
        co_return co_await pending7;
    }
    auto pending8 = ActionUi::ShowMessageAsync(Dialogs(), owner, QStringLiteral("Activity folder not found"),
                                               QStringLiteral("No activity folder exists for this workspace yet."),
                                               folder, MessageWindowIcon::Info);
    co_await pending8;
    co_return false;
}

QFuture<bool> WorkspaceActivityAction::TryOpenPathAsync(QPointer<QWidget> owner, QString path, QString failureTitle,
                                                        QString failureMessage) {
    // C++ does not allow co_await inside a catch handler. The handlers therefore only store the
    // error text here, and the message is shown after the try block. Success leaves through
    // co_return, so the code below the handlers runs only after a failure.
    QString error;
    try {
        Seams().Shell->Open(path);
        co_return true;
    } catch (const IoError& osError) {
        // The opener could not be started.
        error = QString::fromStdString(osError.what());
    } catch (...) {
        error = ActionUi::FullErrorText(std::current_exception());
    }
    auto pending9 = ActionUi::ShowMessageAsync(Dialogs(), owner, failureTitle, failureMessage,
                                               QStringLiteral("Path:\n") + path + QStringLiteral("\n\nError:\n") + error,
                                               MessageWindowIcon::Error);
    co_await pending9;
    co_return false;
}

} // namespace kavel::gui
