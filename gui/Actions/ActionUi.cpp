/*
 * Runs kavel commands for the workspace actions and tells the user how they ended. A caller fills
 * a WorkspaceCommandRunSpec; the run shows a progress window, feeds it output through a sink,
 * awaits the command service and then picks one ending, each with its own heading and message.
 * Exceptions from the service travel as a value in CommandRunOutcome and are rethrown in the run,
 * where their type decides the ending. The two public run methods differ only in what they return
 * from the shared coroutine. Around this stand the helpers for messages, confirmations, workspace
 * checks, error texts and shortened output tails.
 */
#include "gui/Actions/ActionUi.h"

#include <QFileInfo>
#include <QLabel>
#include <QWidget>
#include <cerrno>
#include <mutex>

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Fs/CrashReport.h"
#include "gui/Commands/CommandFailureText.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/Widgets/ProgressWindow.h"

namespace kavel::gui {

namespace {

// Two characters, which is what CutTail adds to the size of each record; the two have to change
// together.
const QString kCrLf = QStringLiteral("\r\n");
const QString kTruncated = QStringLiteral("...(truncated)");

// Hands output from the runner's thread to the progress window while it exists.
struct ProgressTarget {
    // Held over both the null test and the append, so that Window cannot be cleared between them.
    // The mutex is not recursive: AppendOutput must not lead back into Set or Append on the same
    // thread.
    std::mutex Lock;
    ProgressWindow* Window = nullptr;

    void Set(ProgressWindow* window) {
        std::lock_guard guard(Lock);
        Window = window;
    }
    void Append(const QString& text) {
        std::lock_guard guard(Lock);
        if (Window != nullptr) Window->AppendOutput(text);
    }
};

// A spec or call without dialogs gets the real ones, so only callers that want a substitute have
// to pass any.
std::shared_ptr<IActionDialogs> DialogsOf(const std::shared_ptr<IActionDialogs>& dialogs) {
    return dialogs ? dialogs : ActionSeams::Default().Dialogs;
}

// (Kept out of the co_await expressions: GCC 12 mishandles a conditional with temporaries there.)
std::optional<CommandCheckFailure> CheckOf(const WorkspaceCommandRunSpec& request, const CommandResult& result) {
    // Without a check there is nothing to fail, and the run counts as completed.
    if (!request.CheckAfterSuccess) return std::nullopt;
    return request.CheckAfterSuccess(result);
}

// The details of the failed and completed messages.
QString ResultDetails(const WorkspaceCommandRunSpec& request, const QString& commandText, const QString& beforeTail,
                      const QString& tail) {
    // DetailsAfterFolder and beforeTail are inserted as they are, with no separator added, so a
    // caller that wants them set apart must end them with its own line breaks.
    return QStringLiteral("Working folder:\n") + request.WorkingFolder + QStringLiteral("\n\n") +
           request.DetailsAfterFolder + QStringLiteral("Command:\nkavel ") + commandText + QStringLiteral("\n\n") +
           beforeTail + QStringLiteral("TAIL (truncated):\n") + tail;
}

// How a run ended. The value is set before the matching message is shown, so an exception thrown
// while showing it replaces the ending with one of the last three.
enum class Ending { None, Canceled, Failed, Completed, CheckFailed, StartFailed, ThreadRefused, Error };

// Whether error is a failure of the machine (memory, files, a thread: ResourceFailure).
bool IsMachineFailure(const std::exception_ptr& error) {
    // An exception_ptr can be examined only by throwing it again. It must not be null here; the
    // callers test that first.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return ResourceFailure::IsResourceFailure(exception);
    } catch (...) {
        return false;
    }
}

// Whether a start failure (ProcessStartError) found no program to start.
bool ProgramMissing(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ProcessStartError& start) {
        return start.ErrorNumber() == ENOENT;
    } catch (...) {
        return false;
    }
}

} // namespace

// Stricter than the run with a progress window: only exit code 0 counts, and a result without an
// exit code is no success.
bool CommandRunOutcome::Succeeded() const { return Result && !Result->WasCancelled && Result->ExitCode == 0; }

bool CommandRunOutcome::Cancelled() const { return Result && Result->WasCancelled; }

bool CommandRunOutcome::StartFailed() const {
    if (!Error) return false;
    try {
        std::rethrow_exception(Error);
    } catch (const ProcessStartError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The value -1 stands both for no result at all and for a result without an exit code, so it need
// not come from the process.
int CommandRunOutcome::ExitCode() const { return Result ? Result->ExitCode.value_or(-1) : -1; }

QString CommandRunOutcome::ErrorMessage() const { return Error ? ActionUi::ErrorMessageText(Error) : QString(); }

CommandLine ActionUi::KavelCommand(const QString& workingFolder, const QStringList& arguments,
                                   std::optional<CommandOutputOptions> options) {
    CommandLine command;
    command.FileName = QStringLiteral("kavel");
    command.ArgumentList = arguments;
    command.WorkingDirectory = workingFolder;
    command.OutputOptions = std::move(options);
    return command;
}

// Turns a failure into a value: a missing service, an exception from RunAsync and one from the
// awaited future all end up in Error, otherwise Result is set. The parameters are taken by value
// because the coroutine goes on using its own copies after the caller's statement has ended.
QFuture<CommandRunOutcome> ActionUi::RunCommandAsync(std::shared_ptr<ICommandService> commands, CommandLine command,
                                                     CancellationToken token, CommandProgressSink progress) {
    CommandRunOutcome outcome;
    try {
        if (!commands) throw ArgumentNullError("commands");
        auto pending = commands->RunAsync(command, std::move(progress), token);
        outcome.Result = co_await pending;
    } catch (...) {
        outcome.Error = std::current_exception();
    }
    co_return outcome;
}

// The sink shares ownership of the target, so it may be called after the window is gone; the text
// is then dropped. The destroyed handler clears the pointer under the target's lock. With a null
// window the sink is still valid and discards everything.
CommandProgressSink ActionUi::ProgressSink(QPointer<ProgressWindow> window) {
    auto target = std::make_shared<ProgressTarget>();
    if (window) {
        target->Set(window);
        QObject::connect(window, &QObject::destroyed, [target] { target->Set(nullptr); });
    }
    return [target](const CommandOutput& output) {
        if (!output.Text.isEmpty()) target->Append(output.Text);
    };
}

// Looks only for a folder named .kavel and not at what is in it. The empty name is refused first,
// since it would otherwise turn into the path "/.kavel" at the file system's root.
bool ActionUi::WorkspaceLooksInitialized(const QString& folder) {
    if (folder.isEmpty()) return false;
    const QFileInfo info(folder + QStringLiteral("/.kavel"));
    return info.exists() && info.isDir();
}

QString ActionUi::FullErrorText(std::exception_ptr error) {
    if (error && IsMachineFailure(error)) return QString::fromStdString(ResourceFailure::Describe(error, {}));
    return QString::fromStdString(CrashReport::DescribeError(error));
}

// For a machine failure FullErrorText gives the same text as ErrorMessageText, so details beside
// that message would only repeat it; none are returned.
std::optional<QString> ActionUi::DetailsBesideMessage(std::exception_ptr error) {
    if (error && IsMachineFailure(error)) return std::nullopt;
    return FullErrorText(error);
}

// Sets only what every run needs to start; titles, messages, tail limits and callbacks keep their
// defaults until the caller fills them in.
WorkspaceCommandRunSpec ActionUi::NewSpec(std::shared_ptr<ICommandService> commands,
                                          std::shared_ptr<IActionDialogs> dialogs, QPointer<QWidget> owner,
                                          QString workingFolder, QStringList arguments) {
    WorkspaceCommandRunSpec request;
    request.CommandService = std::move(commands);
    request.Dialogs = std::move(dialogs);
    request.Owner = owner;
    request.WorkingFolder = std::move(workingFolder);
    request.Arguments = std::move(arguments);
    return request;
}

std::function<QString(const CommandResult&)> ActionUi::FailedRunMessage(const QString& command) {
    // The command is captured by value because the function is called when the run has ended, long
    // after this call has returned.
    return [command](const CommandResult& result) { return CommandFailureText::Describe(command, result); };
}

QString ActionUi::ErrorMessageText(std::exception_ptr error) {
    if (!error) return QString();
    return QString::fromStdString(ResourceFailure::Describe(error, {}));
}

QFuture<MessageWindowResult> ActionUi::ShowMessageAsync(std::shared_ptr<IActionDialogs> dialogs,
                                                        QPointer<QWidget> owner, QString title, QString message,
                                                        QString details, MessageWindowIcon icon) {
    // When the owner has been destroyed nothing is shown and the future is already finished with
    // OK, so a coroutine awaiting it simply goes on. OK therefore does not prove that the user saw
    // the message.
    if (owner.isNull()) return CompletedFuture(MessageWindowResult::OK);
    MessageWindowOptions options;
    options.Title = title;
    options.Message = message;
    options.Details = details;
    options.Buttons = MessageWindowButtons::OK;
    options.Icon = icon;
    options.DefaultResult = MessageWindowResult::OK;
    return DialogsOf(dialogs)->ShowAsync(owner, options);
}

QFuture<bool> ActionUi::ConfirmAsync(std::shared_ptr<IActionDialogs> dialogs, QPointer<QWidget> owner, QString title,
                                     QString message, QString details) {
    MessageWindowOptions options = MessageWindowOptions::Confirmation(title, message);
    options.Details = details;
    // Unlike ShowMessageAsync, this asks even when the owner is gone, because a decision cannot be
    // assumed. Only Yes counts as consent; every other answer gives false.
    auto pending1 = DialogsOf(dialogs)->ShowAsync(owner, options);
    const MessageWindowResult answer = co_await pending1;
    co_return answer == MessageWindowResult::Yes;
}

QFuture<bool> ActionUi::EnsureWorkspaceReadyAsync(std::shared_ptr<IActionDialogs> dialogs, QPointer<QWidget> owner,
                                                  QString folder, QString initializeItem) {
    // The tests go from the general to the particular, and the first that fails decides the
    // message. A folder name of blanks counts as none, but trimming serves this test only: the
    // later ones use the name unchanged. The answer false comes after the message has been
    // dismissed, or at once when the owner is gone.
    if (folder.trimmed().isEmpty()) {
        auto pending2 = ShowMessageAsync(dialogs, owner, QStringLiteral("No working folder"),
                                  QStringLiteral("Select a working folder first."),
                                  QStringLiteral("Use File -> Open Folder..."), MessageWindowIcon::Info);
        co_await pending2;
        co_return false;
    }
    if (!QFileInfo(folder).isDir()) {
        auto pending3 = ShowMessageAsync(dialogs, owner, QStringLiteral("Folder not found"),
                                  QStringLiteral("The working folder no longer exists."), folder,
                                  MessageWindowIcon::Error);
        co_await pending3;
        co_return false;
    }
    if (!WorkspaceLooksInitialized(folder)) {
        auto pending4 = ShowMessageAsync(
            dialogs, owner, QStringLiteral("Not initialized"),
            QStringLiteral("This folder is not a Kavel workspace.\nNo '.kavel' was found in the selected folder."),
            QStringLiteral("Working folder:\n") + folder + QStringLiteral("\n\nRun Workspace -> ") + initializeItem +
                QStringLiteral(" first."),
            MessageWindowIcon::Warning);
        co_await pending4;
        co_return false;
    }
    co_return true;
}

namespace {

// The newest records of a tail that fit the limits: [Start, end) whole, or only the end of the
// last record (LastEnd) when that alone is over the budget; Cut when anything was dropped.
struct TailCut {
    qsizetype Start = 0;
    qsizetype Used = 0;
    bool Cut = false;
    std::optional<QString> LastEnd;
};

// The tail must not be empty, since the last record is read without a test; TailText returns
// earlier in that case.
TailCut CutTail(const QList<CommandOutput>& tail, int maxLines, int maxChars) {
    // Index of the oldest record the line limit admits: with 10 records and maxLines 4 it is 6. A
    // limit below 1 is treated as 1, so the last record is always considered.
    const qsizetype first = std::max<qsizetype>(0, tail.size() - std::max(1, maxLines));
    TailCut cut;
    // The newest lines win: fill backwards from the last one while the budget lasts.
    cut.Start = tail.size() - 1;
    cut.Used = tail[cut.Start].Text.size() + 2;
    // The last record alone is too long. With maxChars 100 and 150 characters, Used is 152 and the
    // final 98 characters are kept. The clamp to 0 matters because right() returns the whole
    // string for a negative count.
    if (cut.Used > maxChars) {
        cut.LastEnd = tail[cut.Start].Text.right(std::max<qsizetype>(0, maxChars - 2));
        cut.Cut = true;
        return cut;
    }
    // Example with maxChars 20 and records of 5, 8 and 6 characters: the last takes 8, the middle
    // one 10 more, making 18, and the first would need 7, making 25. The loop stops with Start at
    // 1 and Cut set. Records are kept whole here, never in part.
    while (cut.Start > first) {
        const qsizetype need = tail[cut.Start - 1].Text.size() + 2;
        if (cut.Used + need > maxChars) {
            cut.Cut = true;
            break;
        }
        cut.Used += need;
        --cut.Start;
    }
    return cut;
}

// The kept lines, each followed by separator except the last when joined.
QString TailText(const CommandResult& result, int maxLines, int maxChars, bool joined) {
    const QList<CommandOutput>& tail = result.Tail;
    if (tail.isEmpty()) return QStringLiteral("(no output)");
    const TailCut cut = CutTail(tail, maxLines, maxChars);
    QString text;
    text.reserve(cut.Used + kTruncated.size() + 2);
    // The mark is not part of the budget, so a shortened text can exceed maxChars by the 16
    // characters of this line.
    if (cut.Cut) text += kTruncated + kCrLf;
    if (cut.LastEnd) {
        text += *cut.LastEnd;
    } else {
        for (qsizetype i = cut.Start; i < tail.size(); ++i) {
            text += tail[i].Text;
            // Records a and b give "a\r\nb" here; the line below the loop adds the final "\r\n"
            // when the text is not joined.
            if (i + 1 < tail.size()) text += kCrLf;
        }
    }
    if (!joined) text += kCrLf;
    return text;
}

} // namespace

QString ActionUi::FormatTail(const CommandResult& result, int maxLines, int maxChars) {
    return TailText(result, maxLines, maxChars, false);
}

QString ActionUi::FormatJoinedTail(const CommandResult& result, int maxLines, int maxChars) {
    return TailText(result, maxLines, maxChars, true);
}

QFuture<MessageWindowResult> ActionUi::ShowCommandResultAsync(std::shared_ptr<IActionDialogs> dialogs,
                                                              QPointer<QWidget> owner, QString title, QString message,
                                                              MessageWindowIcon icon, QString workingFolder,
                                                              QString commandText, QString tail) {
    // The same layout as ResultDetails, for callers that have no spec and so no extra lines to
    // insert.
    const QString details = QStringLiteral("Working folder:\n") + workingFolder + QStringLiteral("\n\n") +
                            QStringLiteral("Command:\nkavel ") + commandText + QStringLiteral("\n\n") +
                            QStringLiteral("TAIL (truncated):\n") + tail;
    return ShowMessageAsync(std::move(dialogs), owner, title, message, details, icon);
}

namespace {

// Result can be present while Completed is false: a canceled or failed run, or one whose check
// failed, still hands over what the command returned.
struct RunOutcome {
    bool Completed = false;
    std::optional<CommandResult> Result;
};

QString TailOf(const WorkspaceCommandRunSpec& request, const CommandResult& result, TailLimits limits) {
    return request.JoinedTail ? ActionUi::FormatJoinedTail(result, limits.Lines, limits.Characters)
                              : ActionUi::FormatTail(result, limits.Lines, limits.Characters);
}

// The one path behind both public run methods. It takes the spec by value so that the coroutine
// owns it across every suspension, however soon the caller goes away.
QFuture<RunOutcome> RunWithProgressAsync(WorkspaceCommandRunSpec request) {
    const std::shared_ptr<IActionDialogs> dialogs = DialogsOf(request.Dialogs);
    auto cancel = std::make_shared<CancellationSource>();
    // The user can close the window during any co_await, and it then deletes itself; the QPointer
    // turns null, which is why each use below tests it.
    QPointer<ProgressWindow> progress = dialogs->ShowProgress(request.Owner, request.ProgressTitle);
    if (progress) {
        // Cancelling only signals the token. The run goes on until the service returns, and the
        // outcome is read from WasCancelled. The handler shares the source, so it stays valid as
        // long as the connection does.
        QObject::connect(progress, &ProgressWindow::CancelRequested, progress, [cancel] { cancel->Cancel(); });
    }
    // CommandText changes only what the messages show; the command that runs is built from
    // Arguments.
    const QString commandText = request.CommandText.value_or(CommandLineFormatter::Format(request.Arguments));
    const auto setHeading = [&progress](const QString& heading) {
        if (progress) progress->TitleText()->setText(heading);
    };

    Ending ending = Ending::None;
    RunOutcome outcome;
    std::exception_ptr error;
    try {
        if (!request.CommandService) throw ArgumentNullError("CommandService");
        auto pending5 =
            ActionUi::RunCommandAsync(request.CommandService,
                                      ActionUi::KavelCommand(request.WorkingFolder, request.Arguments, request.OutputOptions),
                                      cancel->Token(), ActionUi::ProgressSink(progress));
        const CommandRunOutcome run = co_await pending5;
        // Thrown again so that the handlers below can sort it by type. Past this line Result is
        // set, which makes the dereference that follows valid.
        if (run.Error) std::rethrow_exception(run.Error);
        const CommandResult& result = *run.Result;
        outcome.Result = result;
        // A missing exit code becomes -1 and so counts as failed, unless the spec lists -1 among
        // its successful codes.
        const int code = result.ExitCode.value_or(-1);
        // Tested before the exit code, so a canceled run is reported as canceled whatever code it
        // ended with.
        if (result.WasCancelled) {
            ending = Ending::Canceled;
            if (progress) progress->CompleteCancelled();
            auto pending6 = ActionUi::ShowCommandResultAsync(dialogs, request.Owner, request.CanceledTitle,
                                            QStringLiteral("The command was canceled."), MessageWindowIcon::Warning,
                                            request.WorkingFolder, commandText,
                                            TailOf(request, result, request.CanceledTail));
            co_await pending6;
        } else if (code != 0 && !request.AlsoSuccessfulExitCodes.contains(code)) {
            ending = Ending::Failed;
            setHeading(request.FailedStatus + QStringLiteral(" (") + CommandFailureText::Status(result) + QStringLiteral(")"));
            if (progress) progress->FinishForUserClose();
            QString failedText;
            if (request.FailedMessage) failedText = request.FailedMessage(result);
            const QString tail = TailOf(request, result, request.FailedTail);
            QFuture<MessageWindowResult> shown =
                ActionUi::ShowMessageAsync(dialogs, request.Owner, request.FailedTitle, failedText,
                                 ResultDetails(request, commandText, QString(), tail), MessageWindowIcon::Error);
            co_await shown;
        } else if (std::optional<CommandCheckFailure> failure = CheckOf(request, result)) {
            // The check is reached only by an exit code that counts as success. A failure it
            // reports makes the run incomplete, though the command's result is still returned.
            ending = Ending::CheckFailed;
            setHeading(failure->Status);
            if (progress) progress->FinishForUserClose();
            auto pending7 = ActionUi::ShowMessageAsync(dialogs, request.Owner, failure->Title, failure->Message, failure->Details,
                                      failure->Icon);
            co_await pending7;
        } else {
            ending = Ending::Completed;
            if (progress) progress->CompleteSuccessAndClose();
            if (request.ReportCompletion) {
                // OnCompleted is called only when completion is reported, and before the message,
                // because its lines and icon go into it. Work that must happen after every
                // successful run does not belong there.
                const CompletedReport report = request.OnCompleted ? request.OnCompleted() : CompletedReport{};
                const QString tail = TailOf(request, result, request.CompletedTail);
                auto pending8 = ActionUi::ShowMessageAsync(
                    dialogs, request.Owner, request.CompletedTitle, request.CompletedMessage,
                    ResultDetails(request, commandText, report.LinesBeforeTail, tail), report.Icon);
                co_await pending8;
            }
        }
    } catch (const ProcessStartError&) {
        // The handlers only note what happened: co_await is not allowed inside a catch block, so
        // the messages for these three endings are shown after it.
        ending = Ending::StartFailed;
        error = std::current_exception();
    } catch (const ThreadStartError&) {
        ending = Ending::ThreadRefused;
        error = std::current_exception();
    } catch (...) {
        ending = Ending::Error;
        error = std::current_exception();
    }

    if (ending == Ending::ThreadRefused) {
        // The desktop could not get a thread for the run (or for a step of it): a limit of the
        // machine, told as it is, with what was not done.
        setHeading(request.ErrorStatus);
        if (progress) progress->FinishForUserClose();
        const QString details = QStringLiteral("Not run:\nkavel ") + commandText + QStringLiteral("\n\nWorking folder:\n") +
                                request.WorkingFolder;
        auto pending11 = ActionUi::ShowMessageAsync(
            dialogs, request.Owner, request.ErrorTitle,
            ActionUi::ErrorMessageText(error) + QStringLiteral(" The command was not run."), details,
            MessageWindowIcon::Error);
        co_await pending11;
        // An empty outcome: the callers get false or no result, even if a result had been stored
        // before the exception.
        co_return RunOutcome{};
    }

    if (ending == Ending::StartFailed) {
        setHeading(QStringLiteral("Failed to start"));
        if (progress) progress->FinishForUserClose();
        QString details = QStringLiteral("Working folder:\n") + request.WorkingFolder + QStringLiteral("\n\n");
        if (request.StartFailureShowsCommand) details += QStringLiteral("Command:\nkavel ") + commandText + QStringLiteral("\n\n");
        details += QStringLiteral("Error:\n") + ActionUi::ErrorMessageText(error);
        // Only a program that is not there is a matter of installing it: a process limit or a
        // shortage of memory refuses a start too.
        if (ProgramMissing(error)) details += QStringLiteral("\n\nMake sure the CLI is installed and available in PATH.");
        auto pending9 = ActionUi::ShowMessageAsync(dialogs, request.Owner, QStringLiteral("Failed to start kavel"),
                                  QStringLiteral("The 'kavel' command could not be started."), details,
                                  MessageWindowIcon::Error);
        co_await pending9;
        co_return RunOutcome{};
    }
    if (ending == Ending::Error) {
        setHeading(request.ErrorStatus);
        if (progress) progress->FinishForUserClose();
        // The spec's own ErrorDetails replaces the standard text entirely.
        const QString details = request.ErrorDetails ? request.ErrorDetails(error) : ActionUi::FullErrorText(error);
        auto pending10 = ActionUi::ShowMessageAsync(dialogs, request.Owner, request.ErrorTitle, request.ErrorMessage, details,
                                  MessageWindowIcon::Error);
        co_await pending10;
        co_return RunOutcome{};
    }
    // Canceled, failed and check-failed runs come here too; they have shown their message already
    // and return their result with Completed false.
    outcome.Completed = ending == Ending::Completed;
    co_return outcome;
}

} // namespace

// True only for an accepted exit code with no objection from the check. False does not tell a
// canceled run from a failed one, but the user has been told by then.
QFuture<bool> ActionUi::RunWorkspaceCommandWithProgressAsync(WorkspaceCommandRunSpec request) {
    auto pending = RunWithProgressAsync(std::move(request));
    const RunOutcome outcome = co_await pending;
    co_return outcome.Completed;
}

// Returns a result for canceled and failed runs as well, so the caller has to look at WasCancelled
// and ExitCode itself. No value means that the run ended in an exception.
QFuture<std::optional<CommandResult>> ActionUi::RunWorkspaceCommandForResultAsync(WorkspaceCommandRunSpec request) {
    auto pending = RunWithProgressAsync(std::move(request));
    const RunOutcome outcome = co_await pending;
    co_return outcome.Result;
}

} // namespace kavel::gui
