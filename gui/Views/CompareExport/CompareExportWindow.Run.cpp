// The export run of the compare export window: the confirmation for the whole workspace, the
// staging folder, one progress step per side (kavel extract for a snapshot side, a copy for the
// working folder), the promotion into the destination and the clean-up.
//
// A run, step by step (ExportButton_Click):
//  1. A second click while a run is active cancels it.
//  2. The destination check (its message shown); the question for the whole workspace.
//  3. Export disabled, Close reads "Cancel", a new cancellation source.
//  4. On workers: the staging folders of ended runs that the check found are removed; a staging
//     folder ".compare-export-working-<hex>" in the destination, locked for the whole run; the left
//     side, then the right side, each into its side folder inside it (each a progress step); the
//     side folders moved up into the destination (undone on a clash).
//  5. Always: a step window still running is finished as cancelled, the source dropped, the
//     buttons restored, the destination checked again; a failure outside a step (staging folder,
//     target not selected, a clash) shows its message; a success opens the destination.
// A failed or cancelled run removes the staging folder. Steps that fail or are cancelled keep their
// progress window open with the log; that window is then the report.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "gui/Actions/WorkspaceExtractActions.h"
#include "gui/Commands/CommandFailureText.h"
#include "gui/Commands/CommandLine.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/InvariantNumbers.h"
#include "gui/Views/Compare/ComparePathRules.h"
#include "gui/Views/Compare/SnapshotPickerUiHelper.h"
#include "gui/Views/Compare/SnapshotSelectorText.h"
#include "gui/Views/CompareExport/CompareExportWindow.h"
#include "gui/Views/CompareExport/WorkspaceTreeCopy.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#include "ui_CompareExportWindow.h"

namespace kavel::gui {

namespace {

constexpr int kExtractBufferedItems = 100000;

// A failure that its progress step already reports in its window.
class ExportStepError final : public InvalidOperationError {
public:
    using InvalidOperationError::InvalidOperationError;
};

// Finds the type by rethrowing, since an exception_ptr can't be inspected directly. The pointer
// must not be null: rethrowing an empty one is undefined, so RunExportAsync tests failure first.
bool IsStepError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ExportStepError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Trailing slashes go first, so "/data/src/" gives "src" rather than an empty name. Text without a
// slash comes back whole, because lastIndexOf returns -1 and mid then starts at 0. An empty path
// or "/" gives an empty name.
QString FileNameOf(const QString& path) {
    QString text = path;
    while (text.endsWith(QLatin1Char('/'))) text.chop(1);
    return text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
}

// Gives the folder part of a relative file path: "src/ui/a.cpp" gives "src/ui". A bare name has no
// slash and gives an empty text, which means the file lies directly in the side folder.
QString ParentRelative(const QString& relative) {
    const QString sub = SnapshotMaterializeHelper::RelPathToOsSubPath(relative);
    const auto slash = sub.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : sub.left(slash);
}

} // namespace

// ---- Progress steps ----

void CompareExportWindow::BeginProgressStep(const QString& title) {
    // m_progressWindow is a single slot, so steps can't overlap. The previous step must have
    // passed through TakeProgressWindow, which is one reason why ExportAsync awaits the left side
    // before it starts the right.
    if (m_progressWindow) throw InvalidOperationError("A progress step is already running.");
    ProgressWindow* window = m_composition.WorkspaceOpenExtracted->Seams().Dialogs->ShowProgress(this, title);
    // The slot then stays empty, and the append and complete methods do nothing, so a step runs
    // the same way without a window.
    if (!window) return;  // dialogs that show no progress windows
    if (!title.trimmed().isEmpty()) window->TitleText()->setText(title);
    // TakeProgressWindow drops this connection again, so a report window that stays open after its
    // step can't cancel a later one.
    connect(window, &ProgressWindow::CancelRequested, this, &CompareExportWindow::OnProgressCancelRequested);
    m_progressWindow = window;
}

void CompareExportWindow::AppendProgress(const QString& text) {
    if (m_progressWindow) m_progressWindow->AppendOutput(text);
}

// Empties the slot before the caller finishes the window, so a step is completed at most once and
// the next BeginProgressStep is accepted. The result is a QPointer because the window may already
// have been destroyed.
QPointer<ProgressWindow> CompareExportWindow::TakeProgressWindow() {
    QPointer<ProgressWindow> window = m_progressWindow;
    m_progressWindow = nullptr;
    if (window) disconnect(window, nullptr, this, nullptr);
    return window;
}

void CompareExportWindow::CompleteProgressSuccess() {
    if (QPointer<ProgressWindow> window = TakeProgressWindow()) window->CompleteSuccessAndClose();
}

void CompareExportWindow::CompleteProgressCancelled() {
    if (QPointer<ProgressWindow> window = TakeProgressWindow()) window->CompleteCancelled();
}

// The heading replaces the step's title, and the window is left for the user to close, with the
// log that was appended before this call.
void CompareExportWindow::CompleteProgressFailed(const QString& message) {
    QPointer<ProgressWindow> window = TakeProgressWindow();
    if (!window) return;
    window->TitleText()->setText(message);
    window->FinishForUserClose();
}

// Ends a step that nothing else has finished, both when the window closes and at the end of a run.
// After a completed step the slot is empty and this does nothing.
void CompareExportWindow::CloseProgressWindowSilently() {
    if (m_progressWindow) CompleteProgressCancelled();
}

// Ends a step that did not succeed, and leaves by an exception on every path. Without an error the
// step counts as cancelled. The window passed in is compared with the current slot, so that a step
// finishes its own window and no other.
void CompareExportWindow::FailStep(QPointer<ProgressWindow> step, const std::optional<QString>& error,
                                   const QString& heading, const std::string& thrown) {
    if (!error) {
        // When RunKavelExtractDirectAsync has already closed the step as cancelled, the slot is
        // null while step may still point to the window. The comparison then fails and the window
        // isn't completed twice.
        if (m_progressWindow == step) CompleteProgressCancelled();
        throw OperationCanceledError();
    }
    if (step && m_progressWindow == step) {
        AppendProgress(QStringLiteral("\nERROR: ") + *error + QLatin1Char('\n'));
        CompleteProgressFailed(heading);
    }
    // The extraction passes a fixed text. The copy steps pass an empty one, so their exception
    // carries the error text itself. The type ExportStepError keeps RunExportAsync from showing a
    // second message for it.
    throw ExportStepError(thrown.empty() ? error->toStdString() : thrown);
}

void CompareExportWindow::OnProgressCancelRequested() {
    // This is a request only. The step window stays in the slot until the running step notices the
    // cancelled token and ends through its own error path.
    if (m_exportCancellation) m_exportCancellation->Cancel();
}

// ---- The run ----

QFuture<void> CompareExportWindow::ExportButton_Click() {
    // The source doubles as the sign that a run is active. CancelButton_Click and
    // ValidateDestinationAndUpdateUi read it the same way, so it must exist exactly as long as the
    // run does.
    if (m_exportCancellation) {
        m_exportCancellation->Cancel();
        co_return;
    }
    // The window can be destroyed during a wait, so members may be touched after a co_await only
    // once this pointer has been tested.
    QPointer<CompareExportWindow> self(this);
    const DestinationCheck check = TryValidateDestination();
    m_ui->DestinationValidationText->setText(check.Message);
    if (!check.Valid || !check.FullPath) co_return;
    const QString destination = *check.FullPath;
    // A folder item with a blank relative path stands for the whole workspace. A single file with
    // a blank path is not asked about; ExportAsync gives it a file name instead.
    if (m_request.IsDirectory && GetEffectiveRelativePathForExport().trimmed().isEmpty()) {
        auto asking = ConfirmRootExportAsync(destination);
        const bool confirmed = co_await asking;
        if (!self) co_return;
        if (!confirmed) {
            // A declined question is reported as a finished, unsuccessful export, while a
            // destination that fails the check above returns without the signal.
            emit ExportFinished(false);
            co_return;
        }
        // Another click may have started a run while the question was open. Going on would replace
        // that run's source, and its cancel button would no longer reach it.
        if (m_exportCancellation) co_return;
    }
    m_ui->ExportButton->setEnabled(false);
    m_ui->CancelButton->setText(QStringLiteral("Cancel"));
    // Must be set before RunExportAsync is called, which copies the source and takes its token at
    // once.
    m_exportCancellation = std::make_shared<CancellationSource>();
    auto running = RunExportAsync(destination);
    co_await running;
}

// Both the default and the cancel result are No, so dismissing the question doesn't start the
// export; nothing but Yes gives true.
QFuture<bool> CompareExportWindow::ConfirmRootExportAsync(QString destination) {
    MessageWindowOptions options;
    options.Title = QStringLiteral("Export entire project?");
    options.Message = QStringLiteral("This exports the project root. It may take a long time for large projects.");
    // An index above 0 means a snapshot target. Index 0, and -1 for no selection, count as the
    // workspace, as they do wherever this class reads the combo.
    options.Details = QStringLiteral("Destination:\n") + destination + QStringLiteral("\n\nTarget:\n") +
                      (m_ui->CompareTargetCombo->currentIndex() > 0 ? QStringLiteral("Snapshot <-> Snapshot")
                                                                    : QStringLiteral("Snapshot <-> Workspace"));
    options.Buttons = MessageWindowButtons::YesNo;
    options.Icon = MessageWindowIcon::Warning;
    options.DefaultResult = MessageWindowResult::No;
    options.CancelResult = MessageWindowResult::No;
    auto asking = m_composition.WorkspaceOpenExtracted->Seams().Dialogs->ShowAsync(this, options);
    const MessageWindowResult answer = co_await asking;
    co_return answer == MessageWindowResult::Yes;
}

// Failures are caught and kept rather than passed on, because the clean-up has to wait for a
// worker and co_await isn't allowed inside a catch handler. Everything after the try block
// therefore runs for success, failure and cancellation alike. The destination is a copy, so later
// edits in the path box don't affect the run.
QFuture<void> CompareExportWindow::RunExportAsync(QString destination) {
    QPointer<CompareExportWindow> self(this);
    // The local copy keeps the source alive when the window is destroyed in the middle of a run.
    const std::shared_ptr<CancellationSource> source = m_exportCancellation;
    const CancellationToken token = source->Token();
    // An empty Path means that there is no folder to remove, which is the case until
    // CreateStagingFolder has returned.
    StagingFolder staging;
    bool succeeded = false;
    std::exception_ptr failure;
    try {
        SetBanner(std::nullopt);
        // Staging folders that ended runs left go only while the destination, checked again here,
        // passes every rule (outside the workspace among them).
        auto creating = RunInBackground([destination, root = m_workspaceRoot] {
            const DestinationCheck check = CompareExportDisk::ValidateDestination(destination, root);
            // The path must also resolve to the same folder as at the click, so that the list of
            // abandoned folders belongs to the destination this run writes to.
            if (check.Valid && check.FullPath == destination) {
                for (const QString& folder : check.AbandonedStaging) {
                    CompareExportDisk::RemoveAbandonedStagingFolder(folder);
                }
            }
            return CompareExportDisk::CreateStagingFolder(destination);
        });
        staging = co_await creating;
        // Throwing instead of returning leads to the clean-up below, so a window destroyed here
        // doesn't leave its staging folder behind.
        if (!self) throw OperationCanceledError();
        auto exporting = ExportAsync(staging.Path, token);
        co_await exporting;
        if (!self) throw OperationCanceledError();
        auto promoting = RunInBackground([folder = staging.Path, destination, token] {
            CompareExportDisk::PromoteStagingFolder(folder, destination, token);
        });
        co_await promoting;
        // Reached only when the promotion went through. If it throws, for a clash or a
        // cancellation, Path is still set and the block below removes the folder.
        staging = {};
        succeeded = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Uses local values only and comes before the test of self, so the folder is removed even when
    // the window no longer exists.
    if (!staging.Path.isEmpty()) {
        // The lock goes with the last copy of staging, after the folder.
        auto removing =
            RunInBackground([staging] { SnapshotMaterializeHelper::TryDeleteDirectoryBestEffort(staging.Path); });
        co_await removing;
        staging = {};
    }
    if (!self) co_return;
    CloseProgressWindowSilently();
    m_exportCancellation.reset();
    m_ui->ExportButton->setEnabled(true);
    m_ui->CancelButton->setText(QStringLiteral("Close"));
    // Has to follow the reset of m_exportCancellation, because it enables Export only when no run
    // is active. It also overrides the plain enabling above: the destination has new content after
    // a success and may no longer pass.
    ValidateDestinationAndUpdateUi();
    // A cancellation needs no message, a step failure is already reported in its own window, and a
    // closed window shouldn't bring up a dialog.
    if (failure && !IsCancellation(failure) && !IsStepError(failure) && !IsClosed()) {
        auto shown = ShowSimpleErrorAsync(QStringLiteral("Compare Export"),
                                          QString::fromStdString(MessageOf(failure)));
        co_await shown;
        if (!self) co_return;
    }
    if (succeeded) {
        auto opening = TryOpenFolderBestEffortAsync(destination);
        co_await opening;
        if (!self) co_return;
    }
    // Comes last, after the error message has been dismissed or the opening of the folder has been
    // tried, so a listener sees the run completely over.
    emit ExportFinished(succeeded);
}

QFuture<void> CompareExportWindow::TryOpenFolderBestEffortAsync(QString folder) {
    if (folder.trimmed().isEmpty()) co_return;
    try {
        m_composition.WorkspaceOpenExtracted->Seams().Shell->Open(folder);
    } catch (...) {
        // the export has succeeded; opening it is a courtesy
    }
}

// Fills the two side folders inside the staging folder, left first. A side whose item or metadata
// is missing gets a placeholder and the run goes on. A failed command or copy throws, and the rest
// is skipped.
QFuture<void> CompareExportWindow::ExportAsync(QString staging, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    QPointer<CompareExportWindow> self(this);
    // The choices, all read before the first wait.
    const QString leftName = GetLeftFolderName();
    const QString rightName = GetRightFolderName();
    const bool snapshotTarget = m_ui->CompareTargetCombo->currentIndex() > 0;
    const std::optional<QString> targetSpace = SnapshotPickerUiHelper::SelectedText(m_ui->TargetSpaceCombo);
    const std::optional<QString> targetSnapshot = SnapshotPickerUiHelper::SelectedText(m_ui->TargetSnapshotCombo);
    const bool isDirectory = m_request.IsDirectory;
    const QString workspaceSource = m_workspaceSide.FilePath;

    const QString leftRoot = staging + QLatin1Char('/') + leftName;
    const QString rightRoot = staging + QLatin1Char('/') + rightName;
    // Both side folders are made before either side is exported, so the extraction, the copies and
    // the placeholders have a root to write into.
    for (const QString& root : {leftRoot, rightRoot}) posix::MakeDirectory(root.toStdString(), 0755);

    QString relative = GetEffectiveRelativePathForExport();
    // A folder may keep a blank path, which means its root, but a file needs a name to be written
    // under. The right file's name is tried first, then the left one's: "/work/src/a.cpp" gives
    // "a.cpp".
    if (!isDirectory && relative.trimmed().isEmpty()) relative = FileNameOf(m_rightFilePath);
    if (!isDirectory && relative.trimmed().isEmpty()) relative = FileNameOf(m_leftFilePath);

    // Left side.
    const CompareExportSide& left = m_request.Left;
    // A folder may have a blank path, since that selects the whole snapshot. A file may not, as
    // there would be nothing to ask kavel for.
    const bool leftComplete = !m_workspaceRoot.trimmed().isEmpty() && left.IsSnapshotSide() &&
                              (isDirectory || !m_relativePath.trimmed().isEmpty());
    if (!leftComplete) {
        const QString note = QStringLiteral("Missing snapshot metadata for extract.\n");
        auto writing = RunInBackground([leftRoot, relative, note, isDirectory, token] {
            if (isDirectory) CompareExportDisk::WriteMissingDirectoryPlaceholder(leftRoot, relative, note, token);
            else CompareExportDisk::WriteMissingPlaceholder(leftRoot, relative, note, token);
        });
        co_await writing;
    } else {
        const QString selector = SnapshotSelectorText::NormalizeForCli(left.SnapshotId);
        auto exporting = ExportSnapshotSideAsync(left.Space.value_or(QString()).trimmed(), selector, relative,
                                                 leftRoot, isDirectory, true, token);
        co_await exporting;
    }
    // Members are used again further down, so the window must still exist. A cancellation that
    // came late in the left side stops the run here, before the right side opens a step.
    if (!self) throw OperationCanceledError();
    token.ThrowIfCancellationRequested();

    // Right side.
    if (!snapshotTarget) {
        if (isDirectory) {
            // A blank path makes this a copy of the whole workspace, which leaves out .kavel at
            // its root and follows the root if it is a link.
            auto copying = ExportWorkspaceDirectoryAsync(workspaceSource, rightRoot, relative,
                                                         relative.trimmed().isEmpty(), token);
            co_await copying;
        } else {
            auto copying = ExportWorkspaceFileAsync(workspaceSource, rightRoot, relative, token);
            co_await copying;
        }
        co_return;
    }
    // Unlike missing data on the left, this ends the run. It is thrown outside a progress step, so
    // RunExportAsync shows the text, and the left side already written goes with the staging
    // folder.
    if (!targetSpace || !targetSnapshot || m_workspaceRoot.trimmed().isEmpty()) {
        throw InvalidOperationError("Target snapshot is not selected.");
    }
    const QString display = SnapshotSelectorText::NormalizeForDisplay(*targetSnapshot);
    // The picker's text is brought to its display form and normalised with a leading "@". The bare
    // text serves only if that gives a blank selector.
    QString selector = SnapshotSelectorText::NormalizeForCli(QStringLiteral("@") + display);
    if (selector.trimmed().isEmpty()) selector = SnapshotSelectorText::NormalizeForCli(display);
    // The file name found above says where to write, not where the file lies in the snapshot, so
    // without a workspace-relative path the side gets a placeholder.
    if (!isDirectory && m_relativePath.trimmed().isEmpty()) {
        const QString note = QStringLiteral("Missing relative path for extract.\n");
        auto writing = RunInBackground([rightRoot, relative, note, token] {
            CompareExportDisk::WriteMissingPlaceholder(rightRoot, relative, note, token);
        });
        co_await writing;
        co_return;
    }
    auto exporting = ExportSnapshotSideAsync(targetSpace->trimmed(), selector, relative, rightRoot, isDirectory, false,
                                             token);
    co_await exporting;
}

// Extracts one side and then looks on disk for the result, because a command that ended well
// doesn't prove that the snapshot held the item. The command is given m_relativePath, while
// relative says where the item is expected inside the side folder.
QFuture<void> CompareExportWindow::ExportSnapshotSideAsync(QString space, QString selector, QString relative,
                                                           QString sideRoot, bool isDirectory, bool isLeft,
                                                           CancellationToken token) {
    token.ThrowIfCancellationRequested();
    QPointer<CompareExportWindow> self(this);
    auto extracting = RunKavelExtractDirectAsync(space, sideRoot, selector, m_relativePath, isDirectory,
                                                 isLeft ? QStringLiteral("Extract left snapshot")
                                                        : QStringLiteral("Extract right snapshot"),
                                                 token);
    co_await extracting;
    if (!self) throw OperationCanceledError();
    const QString expected = CompareExportDisk::JoinRelative(sideRoot, relative);
    const QString shownPath = isDirectory ? FormatRelativePathForDisplay(m_relativePath) : m_relativePath;
    const QString note = QStringLiteral("Missing in snapshot: ") + space + QLatin1Char(' ') + selector +
                         QLatin1Char(' ') + shownPath + QLatin1Char('\n');
    // A folder's extraction also writes a file or link the snapshot holds at its path (the other side
    // has a folder there): that item is this side's, not a missing one.
    auto checking = RunInBackground([expected, sideRoot, relative, note, isDirectory, token] {
        // Anything found at the expected path counts as the item, whatever its kind. The
        // placeholder is written only when nothing is there, so it can't replace extracted
        // content.
        if (CompareExportDisk::KindOf(expected) != CompareExportDisk::ItemKind::None) return;
        if (isDirectory) {
            CompareExportDisk::WriteMissingDirectoryPlaceholder(sideRoot, relative, note, token);
        } else {
            CompareExportDisk::WriteMissingPlaceholder(sideRoot, relative, note, token);
        }
    });
    co_await checking;
}

// Runs kavel extract as one progress step. Success returns normally. A cancellation leaves as
// OperationCanceledError and a failure as ExportStepError, in both cases after the step's window
// has been dealt with.
QFuture<void> CompareExportWindow::RunKavelExtractDirectAsync(QString space, QString outputFolder, QString selector,
                                                              QString relativePath, bool isDirectory,
                                                              QString stepTitle, CancellationToken token) {
    const QStringList args = SnapshotMaterializeHelper::BuildExtractArgList(space, outputFolder, selector, relativePath,
                                                                            isDirectory, true);
    // This joined text is for the log. The process gets the argument list itself, so spaces in
    // paths don't depend on quoting.
    const QString display = CommandLineFormatter::Format(args);
    BeginProgressStep(stepTitle);
    AppendProgress(QStringLiteral("Working folder: ") + m_workspaceRoot + QLatin1Char('\n'));
    AppendProgress(QStringLiteral("Output folder : ") + outputFolder + QLatin1Char('\n'));
    AppendProgress(QStringLiteral("Command       : kavel ") + display + QStringLiteral("\n\n"));

    CommandLine line;
    line.FileName = QStringLiteral("kavel");
    line.ArgumentList = args;
    line.WorkingDirectory = m_workspaceRoot;
    CommandOutputOptions options;
    options.ReadMode = CommandReadMode::Chunk;
    options.ProgressFlushInterval = std::chrono::milliseconds(0);
    options.MaxBufferedItems = kExtractBufferedItems;
    line.OutputOptions = options;

    QPointer<CompareExportWindow> self(this);
    // Remembers which window belongs to this step, for the comparison in FailStep.
    QPointer<ProgressWindow> step = m_progressWindow;
    // Output may arrive on another thread, while the progress window may be touched only on the
    // GUI thread. Each piece is therefore queued to the application object, and self is tested
    // there, when the piece is delivered.
    const ActionProgress<CommandOutput> progress([self](const CommandOutput& piece) {
        if (piece.Text.isEmpty()) return;
        QMetaObject::invokeMethod(
            qApp, [self, text = piece.Text] {
                if (self) self->AppendProgress(text);
            },
            Qt::QueuedConnection);
    });
    // A copy held by the coroutine keeps the command service alive through the wait, even if the
    // window and its composition go away.
    const std::shared_ptr<ICommandService> commands = m_composition.Commands;
    std::optional<QString> error;
    bool cancelled = false;
    try {
        auto running = commands->RunAsync(line, [progress](const CommandOutput& piece) { progress.Report(piece); },
                                          token);
        const CommandResult result = co_await running;
        if (!self) throw OperationCanceledError();
        // A cancelled command may come back as a result instead of an exception. The flag set here
        // sends both forms to the same end below.
        if (result.WasCancelled) {
            AppendProgress(QStringLiteral("\nCommand canceled.\n"));
            CompleteProgressCancelled();
            cancelled = true;
        } else {
            // A missing exit code becomes -1 and so counts as a failure. A process ended by a
            // signal gets its own wording in the log in place of a number.
            const int exitCode = result.ExitCode.value_or(-1);
            if (exitCode != 0) {
                AppendProgress(result.Signal
                                   ? QStringLiteral("\nCommand failed. ") +
                                         CommandFailureText::Ending(QStringLiteral("extract"), result) + QLatin1Char('\n')
                                   : QStringLiteral("\nCommand failed. Exit code: %1\n").arg(exitCode));
                CompleteProgressFailed(QStringLiteral("Extract failed (%1)").arg(CommandFailureText::Status(result)));
                throw ExportStepError("Snapshot extract failed.");
            }
            CompleteProgressSuccess();
        }
    } catch (const ExportStepError&) {
        // The window already shows its heading and log at this point. In the catch-all the
        // exception would be turned into a plain error text and handled a second time.
        throw;
    } catch (const OperationCanceledError&) {
        cancelled = true;
    } catch (...) {
        error = QString::fromStdString(MessageOf(std::current_exception()));
    }
    if (!cancelled && !error) co_return;
    // FailStep reads members, so a destroyed window has to leave before the call.
    if (!self) throw OperationCanceledError();
    FailStep(step, error, QStringLiteral("Extract error"), "Snapshot extract failed.");
}

// Copies one file of the workspace, or writes a placeholder if it is missing. The worker captures
// values and not the window, so it can finish after the window has gone.
QFuture<void> CompareExportWindow::ExportWorkspaceFileAsync(QString source, QString sideRoot, QString relative,
                                                            CancellationToken token) {
    token.ThrowIfCancellationRequested();
    QPointer<CompareExportWindow> self(this);
    const QString output = CompareExportDisk::JoinRelative(sideRoot, relative);
    BeginProgressStep(QStringLiteral("Copy right workspace"));
    QPointer<ProgressWindow> step = m_progressWindow;
    AppendProgress(QStringLiteral("Source: ") + source + QLatin1Char('\n'));
    AppendProgress(QStringLiteral("Output: ") + output + QStringLiteral("\n\n"));
    std::optional<QString> error;
    bool cancelled = false;
    try {
        auto copying = RunInBackground([source, sideRoot, relative, output, token] {
            const CompareExportDisk::ItemKind kind = CompareExportDisk::KindOf(source);
            // A link counts as an item of its own here and is handed to CopyFile, not reported as
            // missing.
            if (kind == CompareExportDisk::ItemKind::File || kind == CompareExportDisk::ItemKind::Link) {
                // The parent folders must exist before the copy: for "src/ui/a.cpp" this makes
                // "src/ui" below the side folder.
                CompareExportDisk::EnsureRealFolders(sideRoot.toStdString(), ParentRelative(relative).toStdString());
                CompareExportDisk::CopyFile(source, output, token);
                return true;
            }
            CompareExportDisk::WriteMissingPlaceholder(sideRoot, relative,
                                                       QStringLiteral("Missing: ") + source + QLatin1Char('\n'), token);
            return false;
        });
        const bool copied = co_await copying;
        if (!self) throw OperationCanceledError();
        AppendProgress(copied ? QStringLiteral("Copied 1 file.\n")
                              : QStringLiteral("Missing source file. Placeholder written.\n"));
        CompleteProgressSuccess();
    } catch (const OperationCanceledError&) {
        cancelled = true;
    } catch (...) {
        error = QString::fromStdString(MessageOf(std::current_exception()));
    }
    if (!cancelled && !error) co_return;
    if (!self) throw OperationCanceledError();
    // The empty last argument makes the exception carry the error text itself.
    FailStep(step, error, QStringLiteral("Copy failed"), std::string());
}

// Copies a workspace folder as one progress step. The kind of the source, found first, decides
// between a tree copy, the copy of a single item and a placeholder. All three end the step as a
// success.
QFuture<void> CompareExportWindow::ExportWorkspaceDirectoryAsync(QString source, QString sideRoot, QString relative,
                                                                 bool wholeWorkspace, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    QPointer<CompareExportWindow> self(this);
    const QString output = CompareExportDisk::JoinRelative(sideRoot, relative);
    BeginProgressStep(QStringLiteral("Copy right workspace"));
    QPointer<ProgressWindow> step = m_progressWindow;
    AppendProgress(QStringLiteral("Source: ") + source + QLatin1Char('\n'));
    AppendProgress(QStringLiteral("Output: ") + output + QLatin1Char('\n'));
    if (wholeWorkspace) AppendProgress(QStringLiteral("Skipping .kavel at workspace root.\n"));
    AppendProgress(QStringLiteral("\n"));
    std::optional<QString> error;
    bool cancelled = false;
    try {
        // The workspace's content, whatever path reached it: only a root that is the whole
        // workspace is followed when it is a link.
        auto probing = RunInBackground([source, wholeWorkspace] {
            return CompareExportDisk::KindOf(source, wholeWorkspace ? CompareExportDisk::FinalLink::Follow
                                                                    : CompareExportDisk::FinalLink::Keep);
        });
        const CompareExportDisk::ItemKind kind = co_await probing;
        if (!self) throw OperationCanceledError();
        if (kind == CompareExportDisk::ItemKind::Directory) {
            auto preparing = RunInBackground([sideRoot, relative] {
                // The whole relative path is made here, not just its parent as for a file, because
                // the source folder's content goes inside it.
                CompareExportDisk::EnsureRealFolders(sideRoot.toStdString(),
                                                     SnapshotMaterializeHelper::RelPathToOsSubPath(relative).toStdString());
            });
            co_await preparing;
            if (!self) throw OperationCanceledError();
            // Shared between this coroutine and the worker, so the copy's state outlives the
            // window while a slice is still running.
            auto copy = std::make_shared<WorkspaceTreeCopy>(source, output, wholeWorkspace);
            while (true) {
                // The tree is copied in slices, one worker task after another. Between two slices
                // the GUI thread writes the log and the test of self can end the copy. No two
                // slices run at once, so copy needs no lock here.
                auto advancing = RunInBackground([copy, token] { return copy->Advance(token); });
                const WorkspaceTreeCopy::Slice slice = co_await advancing;
                if (!self) throw OperationCanceledError();
                for (const QString& text : slice.Lines) AppendProgress(text);
                // Tested after the lines have been appended, since the last slice may carry text
                // too.
                if (slice.Done) break;
            }
            // Read once the last slice has ended, so no worker is changing the count.
            AppendProgress(QStringLiteral("Copied %1 files.\n").arg(FormatCount(copy->Count())));
        } else if (kind == CompareExportDisk::ItemKind::Link || kind == CompareExportDisk::ItemKind::File) {
            // A link, or a file where the other side has a folder: copied as it is.
            auto copying = RunInBackground([source, sideRoot, relative, output, token] {
                // Only the parent is made: a folder at the output path itself would be in the way
                // of the file or link.
                CompareExportDisk::EnsureRealFolders(sideRoot.toStdString(), ParentRelative(relative).toStdString());
                CompareExportDisk::CopyFile(source, output, token);
            });
            co_await copying;
            if (!self) throw OperationCanceledError();
            AppendProgress(QStringLiteral("Copied 1 file.\n"));
        } else {
            auto writing = RunInBackground([source, sideRoot, relative, token] {
                CompareExportDisk::WriteMissingDirectoryPlaceholder(
                    sideRoot, relative, QStringLiteral("Missing: ") + source + QLatin1Char('\n'), token);
            });
            co_await writing;
            if (!self) throw OperationCanceledError();
            AppendProgress(QStringLiteral("Missing source directory. Placeholder written.\n"));
        }
        CompleteProgressSuccess();
    } catch (const OperationCanceledError&) {
        cancelled = true;
    } catch (...) {
        error = QString::fromStdString(MessageOf(std::current_exception()));
    }
    if (!cancelled && !error) co_return;
    if (!self) throw OperationCanceledError();
    FailStep(step, error, QStringLiteral("Copy failed"), std::string());
}

} // namespace kavel::gui
