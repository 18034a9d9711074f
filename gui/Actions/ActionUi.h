#pragma once
// The one flow of every workspace action that runs kavel: owner window, readiness check of the
// working folder, a progress window with the live output and Cancel, and the result message whose
// details carry the working folder, the command line and the newest output lines. Actions hand the
// run a WorkspaceCommandRunSpec: the texts of their outcomes and the few places where an action
// differs (tail limits, error details, the "Command:" block of a start failure, a check after exit
// code 0). Everything here runs on the UI thread.

#include <QFuture>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "gui/Actions/ActionSeams.h"
#include "gui/Commands/ICommandService.h"
#include "gui/Views/Widgets/MessageWindow.h"

class QWidget;

namespace kavel::gui {

class ProgressWindow;

struct TailLimits {
    int Lines = 0;
    int Characters = 0;
};

// What a check after exit code 0 found wrong: the progress heading and the message.
struct CommandCheckFailure {
    QString Status;
    QString Title;
    QString Message;
    QString Details;
    MessageWindowIcon Icon = MessageWindowIcon::Warning;
};

// What an action's own success step adds to the completed message.
struct CompletedReport {
    // Put right before "TAIL (truncated):", each line ended by "\n".
    QString LinesBeforeTail;
    MessageWindowIcon Icon = MessageWindowIcon::Info;
};

// The outcome of one kavel run without a progress window: the runner's result when the run took
// place (whatever its exit code), or the runner's error when it did not (kavel could not be started,
// the runner was busy with another command).
struct CommandRunOutcome {
    std::optional<CommandResult> Result;
    std::exception_ptr Error;

    // The run took place, was not cancelled and exited with 0.
    bool Succeeded() const;
    // The run took place and was cancelled.
    bool Cancelled() const;
    // kavel could not be started (the error is a ProcessStartError).
    bool StartFailed() const;
    // The child's exit code; -1 when the run did not take place.
    int ExitCode() const;
    // The error's message; empty when there is no error.
    QString ErrorMessage() const;
};

struct WorkspaceCommandRunSpec {
    std::shared_ptr<ICommandService> CommandService;
    QPointer<QWidget> Owner;
    QString WorkingFolder;
    QStringList Arguments;
    QString ProgressTitle;
    QString CanceledTitle;
    QString FailedStatus;
    QString FailedTitle;
    // The message after a failed run (FailedRunMessage: how it ended, and kavel's error).
    std::function<QString(const CommandResult&)> FailedMessage;
    QString CompletedTitle;
    QString CompletedMessage;
    QString ErrorStatus;
    QString ErrorTitle;
    QString ErrorMessage;
    // Details of the unexpected-error message; none: the error's full text (kind and message).
    std::function<QString(std::exception_ptr)> ErrorDetails;

    // The places where an action's own flow differs.
    std::optional<QString> CommandText;  // none: CommandLineFormatter::Format(Arguments)
    TailLimits CanceledTail{60, 12000};
    TailLimits FailedTail{120, 24000};
    TailLimits CompletedTail{80, 16000};
    bool StartFailureShowsCommand = true;
    // A block of the failed and completed details right after the working folder, ended by a blank
    // line (for example "Output folder:\n<folder>\n\n").
    QString DetailsAfterFolder;
    // The action's own success step, run once the progress window has closed after exit code 0 (and
    // after the check below held); it may do more (open a folder) and gives its report.
    std::function<CompletedReport()> OnCompleted;
    // Runs after exit code 0; a failure it gives ends the run with false.
    std::function<std::optional<CommandCheckFailure>(const CommandResult&)> CheckAfterSuccess;
    // The dialogs of the run; none: the real windows.
    std::shared_ptr<IActionDialogs> Dialogs;
    // Exit codes besides 0 that count as success (the repair estimate and dry run accept 6).
    QList<int> AlsoSuccessfulExitCodes;
    // False: a success only closes the progress window; the caller reports the outcome itself.
    bool ReportCompletion = true;
    // How the runner reads and reports the output; none: its defaults.
    std::optional<CommandOutputOptions> OutputOptions;
    // The message tails as FormatJoinedTail gives them instead of FormatTail.
    bool JoinedTail = false;
};

class ActionUi {
public:
    ActionUi() = delete;

    static QWidget* GetOwnerWindow(IActionDialogs& dialogs, QWidget* control) { return dialogs.GetOwnerWindow(control); }
    // True when <folder>/.kavel is a directory (a file of that name does not count).
    static bool WorkspaceLooksInitialized(const QString& folder);
    // True when folder is ready for a command; otherwise shows why (over owner only) and gives false.
    // The not-initialised message names the menu item initializeItem ("Run Workspace -> <item> first.").
    static QFuture<bool> EnsureWorkspaceReadyAsync(std::shared_ptr<IActionDialogs> dialogs, QPointer<QWidget> owner,
                                                   QString folder,
                                                   QString initializeItem = QStringLiteral("Initialize..."));
    // True only when the command exited with 0 (or an exit code the request accepts) and the
    // request's check held; shows the outcome.
    static QFuture<bool> RunWorkspaceCommandWithProgressAsync(WorkspaceCommandRunSpec request);
    // The same run, giving back the result of every run that ended (successful, failed or
    // cancelled); none when kavel could not be started or the run failed with an error.
    static QFuture<std::optional<CommandResult>> RunWorkspaceCommandForResultAsync(WorkspaceCommandRunSpec request);
    // The command line of a kavel run with arguments in workingFolder (options none: line mode,
    // batched output).
    static CommandLine KavelCommand(const QString& workingFolder, const QStringList& arguments,
                                    std::optional<CommandOutputOptions> options = std::nullopt);
    // Runs command on commands without a window of its own: no message is shown, and the runner's
    // errors come back in the outcome, never through the future. progress may be empty; the sink is
    // called on the runner's thread. Call it from the UI thread.
    static QFuture<CommandRunOutcome> RunCommandAsync(std::shared_ptr<ICommandService> commands, CommandLine command,
                                                      CancellationToken token = CancellationToken::None(),
                                                      CommandProgressSink progress = {});
    // A sink that hands every non-empty piece of output to window's log while the window exists;
    // any thread may call it.
    static CommandProgressSink ProgressSink(QPointer<ProgressWindow> window);
    // The newest output lines, newest last, each ended by CR LF, within maxLines lines and about
    // maxChars characters; "...(truncated)" first when the budget dropped lines.
    static QString FormatTail(const CommandResult& result, int maxLines, int maxChars);
    // The same lines joined by CR LF, without a line break after the last.
    static QString FormatJoinedTail(const CommandResult& result, int maxLines, int maxChars);
    static QFuture<MessageWindowResult> ShowCommandResultAsync(std::shared_ptr<IActionDialogs> dialogs,
                                                               QPointer<QWidget> owner, QString title,
                                                               QString message, MessageWindowIcon icon,
                                                               QString workingFolder, QString commandText,
                                                               QString tail);

    // A message with one OK button over owner; without an owner nothing is shown and the answer is OK.
    static QFuture<MessageWindowResult> ShowMessageAsync(std::shared_ptr<IActionDialogs> dialogs,
                                                         QPointer<QWidget> owner, QString title, QString message,
                                                         QString details, MessageWindowIcon icon);
    // A Yes/No question (Warning, No by default and on close) before a destructive run. It is asked
    // also without an owner window, in the ownerless box: a destructive run never starts unasked.
    static QFuture<bool> ConfirmAsync(std::shared_ptr<IActionDialogs> dialogs, QPointer<QWidget> owner, QString title,
                                      QString message, QString details);
    // The start of a request for one run over commands: dialogs, owner, folder and arguments set.
    static WorkspaceCommandRunSpec NewSpec(std::shared_ptr<ICommandService> commands,
                                           std::shared_ptr<IActionDialogs> dialogs, QPointer<QWidget> owner,
                                           QString workingFolder, QStringList arguments);
    // "'kavel <command>' returned exit code N." (or "... ended by signal N (<words>).") and, on the
    // lines below, kavel's last error (CommandFailureText::Describe).
    static std::function<QString(const CommandResult&)> FailedRunMessage(const QString& command);
    // The error's full text for a message's details: a failure of the machine (memory, files, a
    // thread: ResourceFailure) in its own words, which name no type; any other error (a fault of the
    // program) with its kind.
    static QString FullErrorText(std::exception_ptr error);
    // The details of a box whose message is the error's message already: none for a failure of the
    // machine (the message says it all), else FullErrorText.
    static std::optional<QString> DetailsBesideMessage(std::exception_ptr error);
    // The error's message in ResourceFailure's words: a failure of kavel's kinds as it reads, a
    // shortage named ("Out of memory."), never a type name.
    static QString ErrorMessageText(std::exception_ptr error);
};

} // namespace kavel::gui
