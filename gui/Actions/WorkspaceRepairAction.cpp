/*
 * Runs the kavel repair commands for one snapshot or one space and shows what came of them. A
 * public operation packs its argument list with one of the FrameTexts constants into a
 * RepairRunRequest and gives it to RunReportedAsync, when the exit code says enough, or to
 * RunParsedAsync, when the output holds counts. Both go through RunWithProgressAsync. Estimate and
 * prepare with a confirmation wrap the plain operations, and the repair of missing chunks starts
 * with a dry run whose counts decide whether it goes on.
 */
#include "gui/Actions/WorkspaceRepairAction.h"

// Every operation takes the same course:
//   1. the owner window of the control (none: no messages, see the header);
//   2. the readiness check (folder, .kavel, and for snapshot operations a selector);
//   3. a blank space becomes "main", the space and the selector are trimmed, the list is built;
//   4. the confirmation, where the run changes data;
//   5. the run in the frame, which reports cancels, failures and errors itself;
//   6. success is a result that was not cancelled and ended with exit code 0 (6 as well for the
//      estimate and the dry run);
//   7. the output parsed where it carries numbers (a parse error is reported), the success message.

#include <QFileInfo>
#include <chrono>

#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/InvariantNumbers.h"

namespace kavel::gui {

namespace {

// What the frame shows for one operation.
struct FrameTexts {
    // The pointers refer to string literals, which live as long as the program, so the constants
    // below can be constexpr and copied freely.
    const char* Progress;
    const char* Canceled;
    // Title for a failed run and also for an unexpected error, see RunWithProgressAsync.
    const char* Failed;
    // The words after "kavel" that go into the failure message. They are fixed text, without space
    // or selector, and have to be kept in step with the lists built further down.
    const char* Words;
    // Read twice: by the frame, so that 6 is not reported as a failure, and by Succeeded, so that
    // the result is used.
    bool AcceptExitCode6;
};

constexpr FrameTexts kEstimate{"Estimating repair data...", "Repair estimate canceled", "Repair estimate failed",
                               "repair estimate", true};
constexpr FrameTexts kPrepare{"Preparing repair data...", "Repair prepare canceled", "Repair prepare failed",
                              "repair prepare", false};
constexpr FrameTexts kVerify{"Verifying repair data...", "Repair verify canceled", "Repair verify failed",
                             "repair verify", false};
constexpr FrameTexts kDryRun{"Repair dry run...", "Repair dry run canceled", "Repair dry run failed",
                             "repair run --dry-run", true};
constexpr FrameTexts kRun{"Repairing missing chunks...", "Repair run canceled", "Repair run failed", "repair run",
                          false};
// Exit code 6 is a failure for this dry run, unlike for kDryRun.
constexpr FrameTexts kPruneDryRun{"Checking repair prune...", "Repair prune dry run canceled",
                                  "Repair prune dry run failed", "repair prune --dry-run", false};
constexpr FrameTexts kPrune{"Pruning repair data...", "Repair prune canceled", "Repair prune failed", "repair prune",
                            false};
constexpr FrameTexts kClearDryRun{"Checking repair clear...", "Repair clear dry run canceled",
                                  "Repair clear dry run failed", "repair clear --dry-run", false};
constexpr FrameTexts kClear{"Clearing repair data...", "Repair clear canceled", "Repair clear failed",
                            "repair clear --force", false};

// Puts the request together from the call's own values and the fixed texts. fromLatin1 reads one
// character per byte, so the constants have to stay plain ASCII or Latin-1.
RepairRunRequest Frame(QPointer<QWidget> owner, const QString& workingFolder, const QStringList& arguments,
                       const FrameTexts& texts) {
    RepairRunRequest request;
    request.Owner = owner;
    request.WorkingFolder = workingFolder;
    request.Arguments = arguments;
    request.ProgressText = QString::fromLatin1(texts.Progress);
    request.CanceledTitle = QString::fromLatin1(texts.Canceled);
    request.FailedTitle = QString::fromLatin1(texts.Failed);
    request.CommandWords = QString::fromLatin1(texts.Words);
    request.AcceptExitCode6 = texts.AcceptExitCode6;
    return request;
}

// Gives a space that is not blank: "" and "  " become "main", " docs " becomes "docs". Applying it
// twice changes nothing, so the operations can pass its result on to each other.
QString SpaceOrMain(const QString& space) {
    const QString trimmed = space.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("main") : trimmed;
}

// Adds the option ahead of the parts that callers append to what comes back, such as "--dry-run"
// and the selector. A blank space leaves head as it came.
QStringList WithSpace(QStringList head, const QString& space) {
    if (!space.trimmed().isEmpty()) head << QStringLiteral("--space") << space.trimmed();
    return head;
}

bool Succeeded(const std::optional<CommandResult>& result, bool acceptExitCode6) {
    // No result and a cancelled run fail before the exit code is looked at, so a cancelled run
    // that still ended with 0 does not count.
    if (!result || result->WasCancelled) return false;
    // A missing exit code becomes -1, which neither test accepts. With acceptExitCode6 set, 0 and
    // 6 pass and 1 fails; without it 6 fails too.
    const int code = result->ExitCode.value_or(-1);
    return code == 0 || (acceptExitCode6 && code == 6);
}

// A confirmation's details: the folder and the space, the operation's rows, its closing note.
QString ConfirmDetails(const QString& workingFolder, const QString& space, const QStringList& rows,
                       const QString& note) {
    QString details = QStringLiteral("Working folder:\n") + workingFolder + QStringLiteral("\n\nSpace:\n") + space;
    // A row brings its own heading, such as "Snapshot:" with the selector on the next line, so
    // callers can add any number of them without a change here.
    for (const QString& row : rows) details += QStringLiteral("\n\n") + row;
    return details + QStringLiteral("\n\n") + note;
}

// The sizes are texts from the parser and are shown as they come; the three chunk counts are
// numbers and go through FormatCount. kavel's own output closes the block, so a figure can be
// compared with its source.
QString EstimateBlock(const QString& workingFolder, const QString& space, const QString& selector,
                      const RepairEstimatePreview& preview) {
    return QStringLiteral("Working folder:\n") + workingFolder + QStringLiteral("\n\nSpace:\n") + space +
           QStringLiteral("\n\nSnapshot:\n") + selector + QStringLiteral("\n\nSource chunks: ") +
           FormatCount(preview.SourceChunks) + QStringLiteral("\nSource logical size: ") +
           preview.SourceLogicalSizeText + QStringLiteral("\nSource CAS physical bytes: ") +
           preview.SourceCasPhysicalBytesText + QStringLiteral("\nEstimated repair shard bytes: ") +
           preview.RepairShardBytesText + QStringLiteral("\nPadding bytes: ") + preview.PaddingBytesText +
           QStringLiteral("\nSegment padding bytes: ") + preview.SegmentPaddingBytesText +
           QStringLiteral("\nEstimated overhead: ") + preview.EffectiveOverheadText +
           QStringLiteral("\nMissing chunks: ") + FormatCount(preview.MissingChunks) +
           QStringLiteral("\nCorrupted chunks: ") + FormatCount(preview.CorruptedChunks) +
           QStringLiteral("\nSource clean: ") + (preview.SourceIsClean ? QStringLiteral("yes") : QStringLiteral("no")) +
           QStringLiteral("\n\nSTDOUT:\n") + preview.RawOutput;
}

// commandText comes without the program name, which is put in front here. The tail comes in
// already cut to size by the caller.
QString RepairBlock(const QString& workingFolder, const QString& commandText, const RepairRunPreview& preview,
                    const QString& tail) {
    return QStringLiteral("Working folder:\n") + workingFolder + QStringLiteral("\n\nCommand:\nkavel ") + commandText +
           QStringLiteral("\n\nMissing/corrupted chunks:\n") + FormatCount(preview.MissingOrCorruptedChunks) +
           QStringLiteral("\nRecoverable:\n") + FormatCount(preview.RecoverableChunks) +
           QStringLiteral("\nUnrecoverable:\n") + FormatCount(preview.UnrecoverableChunks) +
           QStringLiteral("\nRepaired:\n") + FormatCount(preview.RepairedChunks) +
           QStringLiteral("\n\nTAIL (truncated):\n") + tail;
}

} // namespace

// ---- Readiness, argument lists, run frame ----

bool WorkspaceRepairAction::WorkspaceLooksInitialized(const QString& path) {
    return ActionUi::WorkspaceLooksInitialized(path);
}

// nullopt means that no selector is needed, which is different from a blank one. The title is
// empty because ValidateAsync reads it just for a blank selector.
QFuture<bool> WorkspaceRepairAction::ValidateWorkspaceOnlyAsync(QPointer<QWidget> owner, QString workingFolder) {
    return ValidateAsync(owner, std::move(workingFolder), std::nullopt, QString());
}

QFuture<bool> WorkspaceRepairAction::ValidateWorkspaceAndSelectorAsync(QPointer<QWidget> owner, QString workingFolder,
                                                                       QString selector, QString title) {
    return ValidateAsync(owner, std::move(workingFolder), std::move(selector), std::move(title));
}

// The tests build on one another and the first that fails is the one shown: '.kavel' is looked for
// in a folder known to exist, and a blank selector in an uninitialized folder brings "Not
// initialized". The answer is true without a message, or false after one.
QFuture<bool> WorkspaceRepairAction::ValidateAsync(QPointer<QWidget> owner, QString workingFolder,
                                                   std::optional<QString> selector, QString title) {
    QString refusalTitle;
    QString message;
    QString details;
    MessageWindowIcon icon = MessageWindowIcon::Info;
    if (workingFolder.trimmed().isEmpty()) {
        refusalTitle = QStringLiteral("No working folder");
        message = QStringLiteral("Select a working folder first.");
        details = QStringLiteral("Use File -> Open Folder...");
    } else if (!QFileInfo(workingFolder).isDir()) {
        refusalTitle = QStringLiteral("Folder not found");
        message = QStringLiteral("The working folder no longer exists.");
        details = workingFolder;
        icon = MessageWindowIcon::Error;
    } else if (!WorkspaceLooksInitialized(workingFolder)) {
        refusalTitle = QStringLiteral("Not initialized");
        message = QStringLiteral("This folder is not a Kavel workspace.\nNo '.kavel' was found.");
        details = QStringLiteral("Working folder:\n") + workingFolder +
                  QStringLiteral("\n\nRun Workspace -> Initialize first.");
        icon = MessageWindowIcon::Warning;
    } else if (selector && selector->trimmed().isEmpty()) {
        refusalTitle = title;
        message = QStringLiteral("Select a snapshot first.");
        details = QStringLiteral("Repair data is prepared and verified per source snapshot.");
    } else {
        co_return true;
    }
    auto shown = ActionUi::ShowMessageAsync(Dialogs(), owner, refusalTitle, message, details, icon);
    co_await shown;
    co_return false;
}

// ("verify", "main", "@0") gives repair verify --space main @0. The selector goes in as it is, so
// callers trim it and have it checked beforehand.
QStringList WorkspaceRepairAction::BuildRepairSnapshotArgList(const QString& verb, const QString& space,
                                                              const QString& selector) {
    return WithSpace({QStringLiteral("repair"), verb}, space) << selector;
}

// Differs from the real run by "--dry-run" alone, placed before the selector: repair run --space
// main --dry-run @0. Without that word the list is the one that starts the repair.
QStringList WorkspaceRepairAction::BuildRepairRunDryRunArgList(const QString& space, const QString& selector) {
    return WithSpace({QStringLiteral("repair"), QStringLiteral("run")}, space) << QStringLiteral("--dry-run")
                                                                              << selector;
}

QStringList WorkspaceRepairAction::BuildRepairRunArgList(const QString& space, const QString& selector) {
    return WithSpace({QStringLiteral("repair"), QStringLiteral("run")}, space) << selector;
}

// Works on a space as a whole and so takes no selector. With dryRun false the list is the one that
// deletes.
QStringList WorkspaceRepairAction::BuildRepairPruneArgList(const QString& space, bool dryRun) {
    QStringList list = WithSpace({QStringLiteral("repair"), QStringLiteral("prune")}, space);
    if (dryRun) list << QStringLiteral("--dry-run");
    return list;
}

// Writes "--space" without asking whether there is a text for it, unlike WithSpace. The clear
// operations pass the result of SpaceOrMain, so the value is not blank there.
QStringList WorkspaceRepairAction::BuildRepairClearDryRunArgList(const QString& space) {
    return {QStringLiteral("repair"), QStringLiteral("clear"), QStringLiteral("--space"), space.trimmed(),
            QStringLiteral("--dry-run")};
}

QStringList WorkspaceRepairAction::BuildRepairClearForceArgList(const QString& space) {
    return {QStringLiteral("repair"), QStringLiteral("clear"), QStringLiteral("--space"), space.trimmed(),
            QStringLiteral("--force")};
}

// The space row appears when one is given. The dry runs of prune and clear give one; the other
// operations that report through RunReportedAsync pass nullopt.
QString WorkspaceRepairAction::RunDetailsText(const QString& workingFolder, const QString& commandText,
                                              const QString& tail, const std::optional<QString>& space) {
    QString details = QStringLiteral("Working folder:\n") + workingFolder + QStringLiteral("\n\n");
    if (space) details += QStringLiteral("Space:\n") + *space + QStringLiteral("\n\n");
    return details + QStringLiteral("Command:\nkavel ") + commandText + QStringLiteral("\n\nTAIL (truncated):\n") + tail;
}

// Not a coroutine itself: it fills in the spec and returns the frame's future as it is. Cancels,
// failures and errors are shown by the frame, so callers stay silent when the result is not a
// success.
QFuture<std::optional<CommandResult>> WorkspaceRepairAction::RunWithProgressAsync(RepairRunRequest request) {
    WorkspaceCommandRunSpec run =
        ActionUi::NewSpec(Commands(), Dialogs(), request.Owner, request.WorkingFolder, request.Arguments);
    run.ProgressTitle = request.ProgressText;
    run.CanceledTitle = request.CanceledTitle;
    // A non-zero exit and an unexpected error share one title; FailedMessage and ErrorMessage tell
    // them apart.
    run.FailedStatus = run.FailedTitle = request.FailedTitle;
    run.FailedMessage = ActionUi::FailedRunMessage(request.CommandWords);
    run.ErrorStatus = run.ErrorTitle = request.FailedTitle;
    run.ErrorMessage = QStringLiteral("An unexpected error occurred while running the repair command.");
    run.CanceledTail = TailLimits{80, 16000};
    run.FailedTail = TailLimits{160, 32000};
    run.JoinedTail = true;
    // Success is reported by the callers, which first have to format or parse the output. A
    // completion message from the frame would come on top of theirs, even before a parse that then
    // fails.
    run.ReportCompletion = false;
    // Has to match what the caller passes to Succeeded. If the frame took 6 for a failure the user
    // would see an error for a usable estimate, and if Succeeded did not take it the result would
    // vanish without a message.
    if (request.AcceptExitCode6) run.AlsoSuccessfulExitCodes = {6};
    // Every line reaches the progress window as it comes: kavel's progress shows live.
    CommandOutputOptions output;
    output.ReadMode = CommandReadMode::Line;
    output.ProgressFlushInterval = std::chrono::milliseconds(0);
    output.MaxBufferedItems = 10000;
    run.OutputOptions = output;
    return ActionUi::RunWorkspaceCommandForResultAsync(std::move(run));
}

// Asks with OK and Cancel and takes nothing but OK as a yes. The caller chooses which button is
// the default: Cancel for estimate, prepare, prune and clear, OK for the repair, which has its dry
// run behind it.
QFuture<bool> WorkspaceRepairAction::ConfirmAsync(QPointer<QWidget> owner, QString title, QString message,
                                                  QString details, MessageWindowIcon icon,
                                                  MessageWindowResult defaultAnswer, Unowned unowned) {
    // With no window to ask from, estimate and prepare go ahead as if confirmed. Repair, prune and
    // clear pass AskAnyway, so their start still depends on the dialog's answer.
    if (owner.isNull() && unowned == Unowned::RunUnasked) co_return true;
    MessageWindowOptions options;
    options.Title = title;
    options.Message = message;
    options.Details = details;
    options.Buttons = MessageWindowButtons::OKCancel;
    options.Icon = icon;
    options.DefaultResult = defaultAnswer;
    options.CancelResult = MessageWindowResult::Cancel;
    auto pending = Dialogs()->ShowAsync(owner, options);
    const MessageWindowResult answer = co_await pending;
    co_return answer == MessageWindowResult::OK;
}

// For operations whose exit code is the whole answer. Returns false without a word when the run
// was not a success, since reporting that is the frame's part; true comes after the completion
// message.
QFuture<bool> WorkspaceRepairAction::RunReportedAsync(RepairRunRequest request, QString completedTitle,
                                                      QString completedMessage, TailLimits tail,
                                                      std::optional<QString> spaceRow) {
    // Copied before the move further down, after which the request's strings and lists can no
    // longer be relied on.
    const QPointer<QWidget> owner = request.Owner;
    const QString workingFolder = request.WorkingFolder;
    const QString commandText = CommandLineFormatter::Format(request.Arguments);
    auto run = RunWithProgressAsync(std::move(request));
    const std::optional<CommandResult> result = co_await run;
    // Takes 0 alone, whatever the request says, so requests with AcceptExitCode6 set belong in
    // RunParsedAsync.
    if (!Succeeded(result, false)) co_return false;
    const QString details = RunDetailsText(workingFolder, commandText,
                                           RepairCliOutputParser::FormatTail(*result, tail.Lines, tail.Characters),
                                           spaceRow);
    auto shown = ActionUi::ShowMessageAsync(Dialogs(), owner, completedTitle, completedMessage, details,
                                            MessageWindowIcon::Info);
    co_await shown;
    co_return true;
}

// Runs the command and turns its output into a Preview with the given parser. nullopt covers a
// cancel, a failure and output that the parser rejects by throwing; the last is reported here. As
// a template defined in a .cpp file it serves the operations beside it, and a use from another
// source file would need an explicit instantiation.
template <typename Preview>
QFuture<std::optional<WorkspaceRepairAction::Parsed<Preview>>> WorkspaceRepairAction::RunParsedAsync(
    RepairRunRequest request, Preview (*parse)(const CommandResult&), QString parseFailedTitle,
    QString parseFailedMessage, TailLimits tail) {
    const QPointer<QWidget> owner = request.Owner;
    const QString workingFolder = request.WorkingFolder;
    const QString commandText = CommandLineFormatter::Format(request.Arguments);
    const bool acceptExitCode6 = request.AcceptExitCode6;
    auto run = RunWithProgressAsync(std::move(request));
    const std::optional<CommandResult> result = co_await run;
    if (!Succeeded(result, acceptExitCode6)) co_return std::nullopt;
    QString error;
    try {
        // The raw result goes along with the parsed value because the completion message of the
        // repair cuts its tail from it.
        co_return Parsed<Preview>{parse(*result), *result};
    } catch (...) {
        // A handler may not contain co_await, so the text is kept and the message shown after the
        // try block.
        error = ActionUi::FullErrorText(std::current_exception());
    }
    const QString details = QStringLiteral("Working folder:\n") + workingFolder + QStringLiteral("\n\nCommand:\nkavel ") +
                            commandText + QStringLiteral("\n\nError:\n") + error +
                            QStringLiteral("\n\nTAIL (truncated):\n") +
                            RepairCliOutputParser::FormatTail(*result, tail.Lines, tail.Characters);
    auto shown = ActionUi::ShowMessageAsync(Dialogs(), owner, parseFailedTitle, parseFailedMessage, details,
                                            MessageWindowIcon::Error);
    co_await shown;
    co_return std::nullopt;
}

// ---- Estimate and prepare ----

QFuture<std::optional<RepairEstimatePreview>> WorkspaceRepairAction::TryEstimateWithConfirmationAsync(
    QWidget* control, QString workingFolder, QString space, QString selector) {
    // Asks, estimates, then shows the figures, all with the space and selector cleaned up once.
    // The result is nullopt for a refusal, a no or a failed run; a preview that found damaged
    // source chunks is still returned.
    const QPointer<QWidget> owner = OwnerOf(control);
    const QString title = QStringLiteral("Repair Data Estimate");
    auto ready = ValidateWorkspaceAndSelectorAsync(owner, workingFolder, selector, title);
    if (!co_await ready) co_return std::nullopt;
    const QString effectiveSpace = SpaceOrMain(space);
    const QString effectiveSelector = selector.trimmed();
    auto confirmed = ConfirmAsync(
        owner, title,
        QStringLiteral("Estimate repair data for the selected snapshot?\nThis may take time for large snapshots."),
        ConfirmDetails(workingFolder, effectiveSpace, {QStringLiteral("Snapshot:\n") + effectiveSelector},
                       QStringLiteral("No repair data will be written.")),
        MessageWindowIcon::Question, MessageWindowResult::Cancel, Unowned::RunUnasked);
    if (!co_await confirmed) co_return std::nullopt;
    // Checks folder and selector a second time, as it can also be called alone; this also catches
    // a folder that disappeared while the question was open. owner.data() is null by now if the
    // window has gone.
    auto estimate = TryEstimateAsync(owner.data(), workingFolder, effectiveSpace, effectiveSelector);
    const std::optional<RepairEstimatePreview> preview = co_await estimate;
    if (!preview) co_return std::nullopt;
    // Exit codes 0 and 6 have both been accepted by this point, so the state of the source is read
    // from the parsed output: clean picks the plain message, anything else a warning about missing
    // or corrupted chunks.
    const bool clean = preview->SourceIsClean;
    auto shown = ActionUi::ShowMessageAsync(
        Dialogs(), owner,
        clean ? QStringLiteral("Repair estimate completed") : QStringLiteral("Repair estimate completed with warnings"),
        clean ? QStringLiteral("Repair data estimate finished successfully.")
              : QStringLiteral("The selected snapshot has missing or corrupted chunks. Prepare repair data only "
                               "after resolving the source CAS issues."),
        EstimateBlock(workingFolder, effectiveSpace, effectiveSelector, *preview),
        clean ? MessageWindowIcon::Info : MessageWindowIcon::Warning);
    co_await shown;
    co_return preview;
}

// Estimates without asking and without a message on success; showing the preview is left to the
// caller, such as TryEstimateWithConfirmationAsync. Refusals, failures and unreadable output are
// still reported.
QFuture<std::optional<RepairEstimatePreview>> WorkspaceRepairAction::TryEstimateAsync(QWidget* control,
                                                                                      QString workingFolder,
                                                                                      QString space,
                                                                                      QString selector) {
    const QPointer<QWidget> owner = OwnerOf(control);
    auto ready = ValidateWorkspaceAndSelectorAsync(owner, workingFolder, selector, QStringLiteral("Repair estimate"));
    if (!co_await ready) co_return std::nullopt;
    const QStringList arguments =
        BuildRepairSnapshotArgList(QStringLiteral("estimate"), SpaceOrMain(space), selector.trimmed());
    auto run = RunParsedAsync<RepairEstimatePreview>(
        Frame(owner, workingFolder, arguments, kEstimate), &RepairCliOutputParser::ParseEstimate,
        QStringLiteral("Repair estimate parse failed"),
        QStringLiteral("Repair estimate completed, but the output could not be parsed."), TailLimits{120, 24000});
    const std::optional<Parsed<RepairEstimatePreview>> parsed = co_await run;
    if (!parsed) co_return std::nullopt;
    co_return parsed->Value;
}

// Puts a check and a question in front of TryPrepareAsync, which does the work and reports it. No
// estimate is started on the way, as the note in the dialog says.
QFuture<bool> WorkspaceRepairAction::TryPrepareWithConfirmationAsync(QWidget* control, QString workingFolder,
                                                                     QString space, QString selector) {
    const QPointer<QWidget> owner = OwnerOf(control);
    auto ready = ValidateWorkspaceAndSelectorAsync(owner, workingFolder, selector, QStringLiteral("Prepare Repair Data"));
    if (!co_await ready) co_return false;
    const QString effectiveSpace = SpaceOrMain(space);
    const QString effectiveSelector = selector.trimmed();
    auto confirmed = ConfirmAsync(
        owner, QStringLiteral("Prepare Repair Data"),
        QStringLiteral("Prepare repair data for the selected snapshot?\nThis may take time and use additional disk space."),
        ConfirmDetails(workingFolder, effectiveSpace, {QStringLiteral("Snapshot:\n") + effectiveSelector},
                       QStringLiteral("This creates repair-layer data only.\nNo snapshots will be deleted.\n\nEstimate "
                                      "is not run automatically from this command. Use Repair Data... -> Estimate... "
                                      "first if needed.")),
        MessageWindowIcon::Question, MessageWindowResult::Cancel, Unowned::RunUnasked);
    if (!co_await confirmed) co_return false;
    auto prepared = TryPrepareAsync(owner.data(), workingFolder, effectiveSpace, effectiveSelector);
    co_return co_await prepared;
}

// Starts the command without asking, so a caller that wants a question uses the method above.
// Space and selector may come untrimmed.
QFuture<bool> WorkspaceRepairAction::TryPrepareAsync(QWidget* control, QString workingFolder, QString space,
                                                     QString selector) {
    const QPointer<QWidget> owner = OwnerOf(control);
    auto ready = ValidateWorkspaceAndSelectorAsync(owner, workingFolder, selector, QStringLiteral("Prepare Repair Data"));
    if (!co_await ready) co_return false;
    const QStringList arguments =
        BuildRepairSnapshotArgList(QStringLiteral("prepare"), SpaceOrMain(space), selector.trimmed());
    auto run = RunReportedAsync(Frame(owner, workingFolder, arguments, kPrepare), QStringLiteral("Repair data prepared"),
                                QStringLiteral("Repair data was prepared successfully."), TailLimits{120, 24000},
                                std::nullopt);
    co_return co_await run;
}

// ---- Verify, dry run and repair ----

QFuture<bool> WorkspaceRepairAction::TryVerifyRepairAsync(QWidget* control, QString workingFolder, QString space,
                                                          QString selector) {
    // Asks nothing beforehand. A non-zero exit code counts as a failed verification, shown by the
    // frame; 0 brings the completion message with up to 100 lines of output.
    const QPointer<QWidget> owner = OwnerOf(control);
    auto ready = ValidateWorkspaceAndSelectorAsync(owner, workingFolder, selector, QStringLiteral("Repair verify"));
    if (!co_await ready) co_return false;
    const QStringList arguments =
        BuildRepairSnapshotArgList(QStringLiteral("verify"), SpaceOrMain(space), selector.trimmed());
    auto run = RunReportedAsync(Frame(owner, workingFolder, arguments, kVerify),
                                QStringLiteral("Repair verify completed"),
                                QStringLiteral("Repair data verification finished successfully."),
                                TailLimits{100, 20000}, std::nullopt);
    co_return co_await run;
}

// Returns the counts without a completion message, because TryRepairMissingChunksAsync goes
// straight on with them. Exit code 6 still yields a preview, as set in kDryRun.
QFuture<std::optional<RepairDryRunPreview>> WorkspaceRepairAction::TryDryRunAsync(QWidget* control,
                                                                                  QString workingFolder, QString space,
                                                                                  QString selector) {
    const QPointer<QWidget> owner = OwnerOf(control);
    auto ready = ValidateWorkspaceAndSelectorAsync(owner, workingFolder, selector, QStringLiteral("Repair dry run"));
    if (!co_await ready) co_return std::nullopt;
    const QStringList arguments = BuildRepairRunDryRunArgList(SpaceOrMain(space), selector.trimmed());
    auto run = RunParsedAsync<RepairDryRunPreview>(
        Frame(owner, workingFolder, arguments, kDryRun), &RepairCliOutputParser::ParseDryRun,
        QStringLiteral("Repair dry run parse failed"),
        QStringLiteral("Repair dry run completed, but the output could not be parsed."), TailLimits{120, 24000});
    const std::optional<Parsed<RepairDryRunPreview>> parsed = co_await run;
    if (!parsed) co_return std::nullopt;
    co_return parsed->Value;
}

QFuture<std::optional<RepairRunPreview>> WorkspaceRepairAction::TryRepairMissingChunksAsync(QWidget* control,
                                                                                            QString workingFolder,
                                                                                            QString space,
                                                                                            QString selector) {
    // Three stages, each of which can end the call with nullopt: the dry run, the question and the
    // real run. The writing command is built and started after the first two have passed, so a
    // stop before that never reaches it.
    const QPointer<QWidget> owner = OwnerOf(control);
    const QString title = QStringLiteral("Repair Missing Chunks");
    auto ready = ValidateWorkspaceAndSelectorAsync(owner, workingFolder, selector, title);
    if (!co_await ready) co_return std::nullopt;
    const QString effectiveSpace = SpaceOrMain(space);
    const QString effectiveSelector = selector.trimmed();
    // Reports its own refusals and failures, so a missing preview ends the call quietly.
    auto dryRun = TryDryRunAsync(owner.data(), workingFolder, effectiveSpace, effectiveSelector);
    const std::optional<RepairDryRunPreview> found = co_await dryRun;
    if (!found) co_return std::nullopt;

    // The dry run decides; the GUI never starts a repair while a chunk is unrecoverable.
    QString stopTitle;
    QString stopMessage;
    QString stopDetails = found->RawOutput;
    MessageWindowIcon stopIcon = MessageWindowIcon::Info;
    // The order decides. 0 damaged chunks end with an info. 5 damaged with 3 recoverable and 2 not
    // are blocked, although 3 could be restored. 5 damaged with 0 recoverable and 0 unrecoverable
    // end in the last case. 5 damaged and 5 recoverable match no case and go on to the question.
    if (found->MissingOrCorruptedChunks <= 0) {
        stopTitle = title;
        stopMessage = QStringLiteral("No missing or corrupted chunks were found.");
    } else if (found->UnrecoverableChunks > 0) {
        stopTitle = QStringLiteral("Repair blocked");
        stopMessage = QStringLiteral("Some chunks are unrecoverable. GUI repair was not started.");
        stopDetails = QStringLiteral("Missing/corrupted chunks: ") + FormatCount(found->MissingOrCorruptedChunks) +
                      QStringLiteral("\nRecoverable: ") + FormatCount(found->RecoverableChunks) +
                      QStringLiteral("\nUnrecoverable: ") + FormatCount(found->UnrecoverableChunks) +
                      QStringLiteral("\n\nUse the CLI for advanced partial repair if needed.\n\n") + found->RawOutput;
        stopIcon = MessageWindowIcon::Warning;
    } else if (found->RecoverableChunks <= 0) {
        stopTitle = title;
        stopMessage = QStringLiteral("No recoverable chunks were found.");
    }
    // The title doubles as the stop flag, so a new case above has to set it to something that is
    // not empty.
    if (!stopTitle.isEmpty()) {
        auto shown = ActionUi::ShowMessageAsync(Dialogs(), owner, stopTitle, stopMessage, stopDetails, stopIcon);
        co_await shown;
        co_return std::nullopt;
    }

    // The counts in the dialog are those of the dry run; the real run reports its own, parsed from
    // its output, at the end.
    auto confirmed = ConfirmAsync(
        owner, title, QStringLiteral("Restore recoverable chunks into normal repository storage?"),
        ConfirmDetails(workingFolder, effectiveSpace,
                       {QStringLiteral("Snapshot:\n") + effectiveSelector,
                        QStringLiteral("Missing/corrupted chunks:\n") + FormatCount(found->MissingOrCorruptedChunks),
                        QStringLiteral("Recoverable:\n") + FormatCount(found->RecoverableChunks),
                        QStringLiteral("Unrecoverable:\n") + FormatCount(found->UnrecoverableChunks)},
                       QStringLiteral("This writes recovered chunks into normal repository storage.\nNo snapshots will "
                                      "be deleted.\n\nDry-run output:\n") +
                           found->RawOutput),
        MessageWindowIcon::Question, MessageWindowResult::OK, Unowned::AskAnyway);
    if (!co_await confirmed) co_return std::nullopt;

    const QStringList arguments = BuildRepairRunArgList(effectiveSpace, effectiveSelector);
    const QString commandText = CommandLineFormatter::Format(arguments);
    auto run = RunParsedAsync<RepairRunPreview>(
        Frame(owner, workingFolder, arguments, kRun), &RepairCliOutputParser::ParseRun,
        QStringLiteral("Repair run parse failed"),
        QStringLiteral("Repair run completed, but the output could not be parsed."), TailLimits{160, 32000});
    const std::optional<Parsed<RepairRunPreview>> repaired = co_await run;
    if (!repaired) co_return std::nullopt;
    auto shown = ActionUi::ShowMessageAsync(
        Dialogs(), owner, QStringLiteral("Repair completed"), QStringLiteral("Repair run finished successfully."),
        RepairBlock(workingFolder, commandText, repaired->Value,
                    RepairCliOutputParser::FormatTail(repaired->Result, 160, 32000)),
        MessageWindowIcon::Info);
    co_await shown;
    co_return repaired->Value;
}

// ---- Prune and clear of one space ----

QFuture<bool> WorkspaceRepairAction::TryPruneDryRunAsync(QWidget* control, QString workingFolder, QString space) {
    // Needs no snapshot, hence the check without a selector. A blank space checks "main", and the
    // space row in the message shows which one was used.
    const QPointer<QWidget> owner = OwnerOf(control);
    auto ready = ValidateWorkspaceOnlyAsync(owner, workingFolder);
    if (!co_await ready) co_return false;
    const QString effectiveSpace = SpaceOrMain(space);
    auto run = RunReportedAsync(Frame(owner, workingFolder, BuildRepairPruneArgList(effectiveSpace, true), kPruneDryRun),
                                QStringLiteral("Repair prune dry run completed"),
                                QStringLiteral("Repair prune dry run completed. No repair data was deleted."),
                                TailLimits{160, 32000}, effectiveSpace);
    co_return co_await run;
}

// Asks even without an owner window, because the run deletes. It does not start a dry run first;
// that is a separate operation.
QFuture<bool> WorkspaceRepairAction::TryPruneWithConfirmationAsync(QWidget* control, QString workingFolder,
                                                                   QString space) {
    const QPointer<QWidget> owner = OwnerOf(control);
    auto ready = ValidateWorkspaceOnlyAsync(owner, workingFolder);
    if (!co_await ready) co_return false;
    const QString effectiveSpace = SpaceOrMain(space);
    // Built before the question so that the dialog shows the very command that is run afterwards.
    const QStringList arguments = BuildRepairPruneArgList(effectiveSpace, false);
    auto confirmed = ConfirmAsync(
        owner, QStringLiteral("Prune Repair Data"),
        QStringLiteral("Delete unused or incomplete repair data for this space?"),
        ConfirmDetails(workingFolder, effectiveSpace,
                       {QStringLiteral("Command:\nkavel ") + CommandLineFormatter::Format(arguments)},
                       QStringLiteral("Snapshots are not deleted. Only unused repair-layer data is removed.")),
        MessageWindowIcon::Warning, MessageWindowResult::Cancel, Unowned::AskAnyway);
    if (!co_await confirmed) co_return false;
    auto run = RunReportedAsync(Frame(owner, workingFolder, arguments, kPrune), QStringLiteral("Repair prune completed"),
                                QStringLiteral("Unused repair data was pruned successfully."), TailLimits{160, 32000},
                                std::nullopt);
    co_return co_await run;
}

QFuture<bool> WorkspaceRepairAction::TryClearCurrentSpaceDryRunAsync(QWidget* control, QString workingFolder,
                                                                     QString space) {
    // The same course as the prune dry run, with the clear list: repair clear --space main
    // --dry-run for a blank space. True says that the check ran, not that there was something to
    // clear.
    const QPointer<QWidget> owner = OwnerOf(control);
    auto ready = ValidateWorkspaceOnlyAsync(owner, workingFolder);
    if (!co_await ready) co_return false;
    const QString effectiveSpace = SpaceOrMain(space);
    auto run = RunReportedAsync(Frame(owner, workingFolder, BuildRepairClearDryRunArgList(effectiveSpace), kClearDryRun),
                                QStringLiteral("Repair clear dry run completed"),
                                QStringLiteral("Repair clear dry run completed. No repair data was deleted."),
                                TailLimits{160, 32000}, effectiveSpace);
    co_return co_await run;
}

// Deletes the repair data of one space after a yes. A blank space means "main" here too, so the
// dialog names the space in effect, along with the full command, before anything is deleted.
QFuture<bool> WorkspaceRepairAction::TryClearCurrentSpaceWithConfirmationAsync(QWidget* control,
                                                                               QString workingFolder, QString space) {
    const QPointer<QWidget> owner = OwnerOf(control);
    auto ready = ValidateWorkspaceOnlyAsync(owner, workingFolder);
    if (!co_await ready) co_return false;
    const QString effectiveSpace = SpaceOrMain(space);
    const QStringList arguments = BuildRepairClearForceArgList(effectiveSpace);
    auto confirmed = ConfirmAsync(
        owner, QStringLiteral("Clear Repair Data"), QStringLiteral("Delete all repair data for the current space?"),
        ConfirmDetails(workingFolder, effectiveSpace,
                       {QStringLiteral("Command:\nkavel ") + CommandLineFormatter::Format(arguments)},
                       QStringLiteral("This does not delete snapshots or normal CAS chunks.\nIt deletes repair data "
                                      "only for the selected space. The GUI never uses --all-spaces.")),
        MessageWindowIcon::Warning, MessageWindowResult::Cancel, Unowned::AskAnyway);
    if (!co_await confirmed) co_return false;
    auto run = RunReportedAsync(Frame(owner, workingFolder, arguments, kClear), QStringLiteral("Repair clear completed"),
                                QStringLiteral("Repair data for the current space was cleared successfully."),
                                TailLimits{160, 32000}, std::nullopt);
    co_return co_await run;
}

} // namespace kavel::gui
