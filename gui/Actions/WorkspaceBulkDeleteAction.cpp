/*
 * Deletes a selection of snapshots with one kavel command per id, all from a single coroutine, and
 * builds the texts shown before and after. Two locals, the list of failed ids and the canceled
 * flag, carry the result out of the loop; the end of the progress window, the returned outcome and
 * the summary are chosen from them, and canceled takes precedence. The hooks are called only after
 * the confirmation, so a run that ends as NotRun leaves the caller untouched. Snapshots deleted
 * before a stop stay deleted, as nothing is rolled back.
 */
#include "gui/Actions/WorkspaceBulkDeleteAction.h"

// The run, once confirmed:
//  1. the caller turns busy; a "Deleting..." progress window opens, its Cancel cancels the run;
//  2. for each id in order: stop when a cancel was asked for; log "[i/n] delete <id>"; refuse a
//     blank id (it would become "@0", another snapshot); run `kavel delete <id> --space <space>`
//     with the output going to the log; a cancelled run ends the run as canceled, exit code 0 goes
//     on, any other exit code (none counts as -1) or a runner error logs why and ends the run;
//  3. the progress window closes by itself after a full success, else shows "Canceled" or the
//     failure heading and stays open;
//  4. the caller turns idle and reloads its list; then the summary message.

#include <QLabel>
#include <algorithm>
#include <memory>
#include <optional>

#include "gui/Actions/ActionUi.h"
#include "gui/Actions/WorkspaceMaintenanceActions.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/Widgets/ProgressWindow.h"

namespace kavel::gui {

namespace {

const QString kCrLf = QStringLiteral("\r\n");

// One "- <id>" line per id of the first kListedIds, then "...(truncated)" when there are more.
QString IdLines(const QStringList& ids) {
    // With 30 ids shown is 30 and no marker follows; with 32 the first 30 are listed and the
    // marker line ends the text. An empty list gives an empty text.
    QString text;
    const qsizetype shown = std::min<qsizetype>(ids.size(), WorkspaceBulkDeleteAction::kListedIds);
    for (qsizetype i = 0; i < shown; ++i) text += QStringLiteral("- ") + ids[i] + kCrLf;
    if (ids.size() > shown) text += QStringLiteral("...(truncated)") + kCrLf;
    return text;
}

// Each value is followed by a line feed and then kCrLf, which leaves a blank line before the next
// heading, so a caller can append its own section directly.
QString FolderAndSpace(const QString& workingFolder, const QString& space) {
    return QStringLiteral("Working folder:\n") + workingFolder + QStringLiteral("\n") + kCrLf +
           QStringLiteral("Space:\n") + space + QStringLiteral("\n") + kCrLf;
}

} // namespace

QString WorkspaceBulkDeleteAction::BuildConfirmDetails(const QString& workingFolder, const QString& space,
                                                       const QStringList& ids) {
    return FolderAndSpace(workingFolder, space) + QStringLiteral("Count:\n") + QString::number(ids.size()) +
           QStringLiteral("\n") + kCrLf + QStringLiteral("Snapshots:") + kCrLf + IdLines(ids);
}

QString WorkspaceBulkDeleteAction::BuildFailedDetails(const QString& workingFolder, const QString& space,
                                                      const QStringList& failedIds) {
    return FolderAndSpace(workingFolder, space) + QStringLiteral("Failed snapshot(s):") + kCrLf + IdLines(failedIds);
}

QFuture<bool> WorkspaceBulkDeleteAction::ConfirmBulkDeleteAsync(QPointer<QWidget> owner, QString workingFolder,
                                                                QString space, QStringList ids) {
    return ActionUi::ConfirmAsync(Dialogs(), owner, QStringLiteral("Confirm delete"),
                                  QStringLiteral("This will permanently delete the selected snapshot(s).\n"
                                                 "This cannot be undone.\nDo you want to continue?"),
                                  BuildConfirmDetails(workingFolder, space, ids));
}

QFuture<WorkspaceBulkDeleteAction::Outcome> WorkspaceBulkDeleteAction::TryDeleteManyAsync(
    QWidget* control, QString workingFolder, QString space, QStringList ids, Hooks hooks) {
    // The raw control is read only here, before the first suspension: the widget may be destroyed
    // while a dialog is open, and a QPointer then turns null instead of dangling. The strings and
    // ids are taken by value, so the coroutine keeps its own copies.
    const QPointer<QWidget> owner = OwnerOf(control);
    const std::shared_ptr<IActionDialogs> dialogs = Dialogs();
    const std::shared_ptr<ICommandService> commands = Commands();
    auto ready = ActionUi::EnsureWorkspaceReadyAsync(dialogs, owner, workingFolder);
    if (!co_await ready) co_return Outcome::NotRun;
    if (ids.isEmpty()) {
        auto shown = ActionUi::ShowMessageAsync(dialogs, owner, QStringLiteral("Invalid selection"),
                                                QStringLiteral("No snapshots are selected."),
                                                QStringLiteral("Select snapshots with Ctrl/Shift and try again."),
                                                MessageWindowIcon::Warning);
        co_await shown;
        co_return Outcome::NotRun;
    }
    // This is a member call made after a suspension, so the action has to live at least until
    // then. The steps after it use only locals, parameters and static members.
    auto confirmed = ConfirmBulkDeleteAsync(owner, workingFolder, space, ids);
    if (!co_await confirmed) co_return Outcome::NotRun;

    if (hooks.SetBusy) hooks.SetBusy(true);
    // Shared with the Cancel handler, which captures it by value, so either side may outlive the
    // other.
    auto cancel = std::make_shared<CancellationSource>();
    QPointer<ProgressWindow> progress = dialogs->ShowProgress(owner, QStringLiteral("Deleting..."));
    if (progress) QObject::connect(progress, &ProgressWindow::CancelRequested, progress, [cancel] { cancel->Cancel(); });
    const CommandProgressSink sink = ActionUi::ProgressSink(progress);
    const auto log = [&progress](const QString& line) {
        if (progress) progress->AppendOutput(line);
    };

    // Every branch that adds an id also leaves the loop, so this holds at most one id. An id whose
    // run was canceled is not added.
    QStringList failed;
    bool canceled = false;
    const qsizetype count = ids.size();
    for (qsizetype i = 0; i < count; ++i) {
        // Catches a Cancel that came between two commands. One that arrives after the last
        // successful delete is no longer looked at, and the run counts as completed.
        if (cancel->IsCancellationRequested()) {
            canceled = true;
            break;
        }
        const QString id = ids[i];
        log(QStringLiteral("[") + QString::number(i + 1) + QStringLiteral("/") + QString::number(count) +
            QStringLiteral("] delete ") + id);
        if (id.trimmed().isEmpty()) {
            failed << id;
            log(QStringLiteral("ERROR: Snapshot id is empty."));
            break;
        }
        auto run = ActionUi::RunCommandAsync(
            commands, ActionUi::KavelCommand(workingFolder, WorkspaceDeleteAction::BuildDeleteArgList(space, id)),
            cancel->Token(), sink);
        const CommandRunOutcome outcome = co_await run;
        const std::optional<CommandResult>& result = outcome.Result;
        QString error;
        if (outcome.Error) {
            // The runner's error arrives stored in the outcome, and rethrowing it here sorts it by
            // type. A cancellation only sets the flag, since it is no failure; the other handlers
            // choose the wording that is logged below when there is no result.
            try {
                std::rethrow_exception(outcome.Error);
            } catch (const OperationCanceledError&) {
                canceled = true;
            } catch (const ProcessStartError&) {
                error = QStringLiteral("ERROR: Failed to start kavel: ") + outcome.ErrorMessage();
            } catch (const InvalidOperationError&) {
                error = QStringLiteral("ERROR: ") + outcome.ErrorMessage();
            } catch (...) {
                error = QStringLiteral("ERROR: ") + ActionUi::FullErrorText(outcome.Error);
            }
        }
        // Cancellation shows up in two forms, an OperationCanceledError or a result marked
        // WasCancelled. Both are tested before the exit code, so that a run stopped by the user is
        // not reported as a failed delete.
        if (canceled || (result && result->WasCancelled)) {
            canceled = true;
            break;
        }
        if (!result) {
            failed << id;
            log(error);
            break;
        }
        const int code = result->ExitCode.value_or(-1);
        if (code == 0) continue;
        failed << id;
        log(QStringLiteral("ERROR: delete failed for ") + id + QStringLiteral(" (exit ") + QString::number(code) +
            QStringLiteral(")"));
        log(QStringLiteral("TAIL (truncated):\n") + ActionUi::FormatTail(*result, kTailLines, kTailCharacters));
        break;
    }

    if (progress) {
        if (canceled) {
            progress->CompleteCancelled();
        } else if (!failed.isEmpty()) {
            progress->TitleText()->setText(QStringLiteral("Delete failed (") + QString::number(failed.size()) +
                                           QStringLiteral(" failure)"));
            progress->FinishForUserClose();
        } else {
            progress->CompleteSuccessAndClose();
        }
    }
    if (hooks.SetBusy) hooks.SetBusy(false);
    // Runs after a cancel or a failure too, because earlier ids of the selection may already be
    // gone. The call and the await are both inside the try, as either can throw.
    if (hooks.ReloadAsync) {
        try {
            auto reload = hooks.ReloadAsync();
            co_await reload;
        } catch (...) {
            // The list stays as it was; the summary still follows.
        }
    }

    // The summary: canceled (counting the selection, not what was deleted), failed, or completed.
    const QString folderAndSpace =
        QStringLiteral("Working folder:\n") + workingFolder + QStringLiteral("\n\nSpace:\n") + space;
    // After a completed run the command of every id has ended with 0, so the selection size can
    // stand under "Deleted". After a cancel it cannot: with 5 selected and 2 deleted before the
    // stop, the message gives 5 under "Selected".
    const QString n = QString::number(count);
    const Outcome outcome = canceled ? Outcome::Canceled : !failed.isEmpty() ? Outcome::Failed : Outcome::Completed;
    QString title = QStringLiteral("Delete completed");
    QString message = QStringLiteral("Delete finished successfully.");
    QString details = folderAndSpace + QStringLiteral("\n\nDeleted:\n") + n;
    MessageWindowIcon icon = MessageWindowIcon::Info;
    if (outcome == Outcome::Canceled) {
        title = QStringLiteral("Delete canceled");
        message = QStringLiteral("The delete operation was canceled.");
        details = folderAndSpace + QStringLiteral("\n\nSelected:\n") + n;
        icon = MessageWindowIcon::Warning;
    } else if (outcome == Outcome::Failed) {
        title = QStringLiteral("Delete failed");
        message = QStringLiteral("Some snapshots could not be deleted.");
        details = BuildFailedDetails(workingFolder, space, failed);
        icon = MessageWindowIcon::Error;
    }
    auto shown = ActionUi::ShowMessageAsync(dialogs, owner, title, message, details, icon);
    co_await shown;
    co_return outcome;
}

} // namespace kavel::gui
