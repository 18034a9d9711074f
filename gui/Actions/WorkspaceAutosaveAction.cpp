/*
 * Runs one autosave tick as a chain of future continuations: read the latest snapshot id, run
 * autosave, read the id again and, if it changed and notes are enabled, run autonote for the new
 * snapshot against the previous one. All steps share one Run object, which each continuation keeps
 * alive through a shared pointer. The index is read in the background, while the continuations run
 * on the application object's thread, where they may touch the progress window. Outcomes after the
 * window opens go through Run::Finish, which closes it and publishes the result. The continuations
 * hold a plain pointer to the action, which must therefore outlive the tick.
 */
#include "gui/Actions/WorkspaceAutosaveAction.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QWidget>

#include "core/Common/Base/Errors.h"
#include "gui/Actions/ActionUi.h"
#include "gui/Commands/CommandFailureText.h"
#include "gui/Services/AutosaveLogService.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/KavelGuiPathService.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "gui/Views/Widgets/ProgressWindow.h"

namespace kavel::gui {

namespace {

const QString kAutosaveOperation = QStringLiteral("autosave");
const QString kAutonoteOperation = QStringLiteral("autonote");

// An id that is missing, empty or made only of white space counts as no id.
bool IsBlank(const std::optional<QString>& text) { return !text || text->trimmed().isEmpty(); }

// Tests only that the folder and a ".kavel" directory inside it exist. A plain file named ".kavel"
// does not count, and nothing inside the directory is read.
bool FolderLooksInitialized(const QString& folder) {
    if (folder.isEmpty()) return false;
    const QFileInfo root(folder);
    return root.isDir() && QFileInfo(QDir(folder).filePath(QStringLiteral(".kavel"))).isDir();
}

// The error a future carries; rethrown into the caller's handler.
template <typename T>
T TakeResult(QFuture<T> future) {
    // The continuations receive the finished future itself instead of its value, so this call does
    // not block there, and a stored error surfaces inside their try blocks.
    return future.result();
}

}  // namespace

// With "a1" before and "a2" after this is true, and also with no id before and "a1" after. Failed
// and canceled saves are given the before id twice, which makes it false.
bool WorkspaceAutosavePipelineResult::CreatedSnapshot() const {
    return !IsBlank(AfterLatestSnapshotId) && AfterLatestSnapshotId != BeforeLatestSnapshotId;
}

// The state of one tick. It is shared by the continuations and by the window's cancel connection,
// and is freed when the last of them lets go.
struct WorkspaceAutosaveAction::Run {
    QString Folder;
    QString Space;
    AutosaveGuiSettings Settings;
    CancellationSource Cancel;
    // The window deletes itself on close, so this can become null between two steps; test it
    // before each use.
    QPointer<ProgressWindow> Window;
    // The newest snapshot ids around the save. No value means that the space had no snapshot, or
    // that the step has not run yet.
    std::optional<QString> Before;
    std::optional<QString> After;
    // Names the step in progress for the error log. Set it before a step starts, or a failure is
    // logged under the previous step.
    QString Operation;
    // Stays empty until the autosave command is built, so an error while reading the first id is
    // logged without a command.
    std::optional<CommandLine> Command;
    QPromise<WorkspaceAutosavePipelineResult> Promise;

    // Separates a note that was wanted but not reached from one that the settings never asked for.
    AutosaveNoteResult SkippedNote() const {
        return Settings.AutoNoteEnabled ? AutosaveNoteResult::Skipped : AutosaveNoteResult::NotRequested;
    }
    // Closes the window and gives the result.
    void Finish(AutosaveSaveResult save, AutosaveNoteResult note, std::optional<QString> before,
                std::optional<QString> after, QString failureLine = QString()) {
        // The window is closed this way for failed and canceled ticks too; the outcome is told by
        // the result, not by the window.
        if (Window) Window->CompleteSuccessAndClose();
        Promise.addResult(WorkspaceAutosavePipelineResult{save, note, std::move(before), std::move(after),
                                                          QDateTime::currentDateTime(), std::move(failureLine)});
        Promise.finish();
    }
};

// Space " docs " with a scan mode that normalizes to "full" gives autosave -m "Auto save" --full
// --space docs. A blank space leaves the option out, though TryAutosaveAsync never passes one.
QStringList WorkspaceAutosaveAction::BuildAutosaveArgList(const QString& space, const QString& scanMode) {
    QStringList args{QStringLiteral("autosave"), QStringLiteral("-m"), QStringLiteral("Auto save")};
    if (AutosaveGuiSettings::NormalizeScanMode(scanMode) == QLatin1String("full")) args << QStringLiteral("--full");
    if (!space.trimmed().isEmpty()) args << QStringLiteral("--space") << space.trimmed();
    return args;
}

// Always asks for overwriting, without a confirmation. In this pipeline the primary snapshot is
// the one that the tick has just found as new.
QStringList WorkspaceAutosaveAction::BuildAutonoteArgList(const QString& space, const QString& primaryId,
                                                          const QString& secondaryId, const QString& detail) {
    return {QStringLiteral("autonote"), QStringLiteral("--primary"), primaryId, QStringLiteral("--secondary"),
            secondaryId, QStringLiteral("--space"), space, QStringLiteral("--format"),
            AutosaveGuiSettings::NormalizeDetail(detail), QStringLiteral("--overwrite")};
}

CommandLine WorkspaceAutosaveAction::BuildAutosaveCommand(const QString& workingFolder, const QStringList& arguments) {
    return ActionUi::KavelCommand(workingFolder, arguments);
}

CommandLine WorkspaceAutosaveAction::BuildAutonoteCommand(const QString& workingFolder, const QStringList& arguments) {
    return BuildAutosaveCommand(workingFolder, arguments);
}

// Cuts after the first '.', '!' or '?' that is followed by white space: "Disk full. Try again."
// gives "Disk full.", while "v1.2 is missing" stays whole because a digit follows the dot. Text
// still longer than 200 characters keeps at most 197 and gets "...", so the result never exceeds
// 200.
QString WorkspaceAutosaveAction::CutToSentence(const QString& text) {
    constexpr qsizetype kLongest = 200;
    QString sentence = text.trimmed();
    for (qsizetype i = 0; i + 1 < sentence.size(); ++i) {
        const QChar c = sentence[i];
        if ((c == QLatin1Char('.') || c == QLatin1Char('!') || c == QLatin1Char('?')) && sentence[i + 1].isSpace()) {
            sentence.truncate(i + 1);
            break;
        }
    }
    if (sentence.size() > kLongest) sentence = sentence.left(kLongest - 3).trimmed() + QStringLiteral("...");
    return sentence;
}

// Picks the most telling source first: the ending by signal, then kavel's own error, then the
// newest line that is not blank. Standard error is searched completely before standard output, so
// an older error line wins over newer normal output. The result is empty when no source has text.
QString WorkspaceAutosaveAction::FailureLineOf(const QString& command, const CommandResult& result) {
    if (result.Signal) return CommandFailureText::Ending(command, result);
    if (const QString error = CommandFailureText::KavelError(result); !error.isEmpty()) return CutToSentence(error);
    for (const CommandOutputKind kind : {CommandOutputKind::StdErr, CommandOutputKind::StdOut}) {
        for (auto item = result.Tail.crbegin(); item != result.Tail.crend(); ++item) {
            if (item->Kind != kind) continue;
            // One record can hold several lines, so it is split and read from its end as well, to
            // keep to the newest line.
            const QStringList lines = item->Text.split(QRegularExpression(QStringLiteral("[\\r\\n]")), Qt::SkipEmptyParts);
            for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
                if (!line->trimmed().isEmpty()) return CutToSentence(*line);
            }
        }
    }
    return QString();
}

std::optional<QString> WorkspaceAutosaveAction::GetLatestSnapshotId(const QString& workingFolder,
                                                                    const QString& space) const {
    const QList<SnapshotListItem> snapshots = m_index->ListSnapshots(workingFolder, space);
    // An empty list is a normal state, a space before its first snapshot, and gives no value
    // instead of an error. Otherwise the first entry is taken as the latest.
    if (snapshots.isEmpty()) return std::nullopt;
    return snapshots.first().SnapshotId();
}

QFuture<std::optional<QString>> WorkspaceAutosaveAction::GetLatestSnapshotIdInBackground(const QString& workingFolder,
                                                                                         const QString& space) const {
    // The strings are captured by value because the caller's references may be gone when the task
    // runs.
    return RunInBackground([this, workingFolder, space] { return GetLatestSnapshotId(workingFolder, space); });
}

// This is not a coroutine, so the reference parameters are copied into the Run before the function
// returns. The caller gets the future while the chain is still working, except for an unusable
// folder, where it is already finished.
QFuture<WorkspaceAutosavePipelineResult> WorkspaceAutosaveAction::TryAutosaveAsync(
    QWidget* control, const QString& workingFolder, const QString& space,
    const std::optional<AutosaveGuiSettings>& settings) {
    auto run = std::make_shared<Run>();
    run->Settings = settings.value_or(AutosaveGuiSettings::CreateDefault()).CloneNormalized();
    run->Folder = KavelGuiPathService::WorkingFolderOrEmpty(workingFolder);
    // A blank space becomes "main" once, here, so that the index, the commands and the log all use
    // the same name.
    run->Space = space.trimmed().isEmpty() ? QStringLiteral("main") : space.trimmed();
    QFuture<WorkspaceAutosavePipelineResult> future = run->Promise.future();
    run->Promise.start();

    // Tested before the window is created, so a vanished workspace shows no progress window. The
    // result has no ids, and the reason goes to the log.
    if (!FolderLooksInitialized(run->Folder)) {
        m_log->WriteMessage(kAutosaveOperation, QStringLiteral("Workspace is not initialized or no longer exists."),
                            run->Folder, run->Space);
        run->Promise.addResult(WorkspaceAutosavePipelineResult{AutosaveSaveResult::Failed, run->SkippedNote(),
                                                               std::nullopt, std::nullopt,
                                                               QDateTime::currentDateTime()});
        run->Promise.finish();
        return future;
    }

    QWidget* owner = control != nullptr ? control->window() : nullptr;
    auto* window = new ProgressWindow(owner);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Autosaving..."));
    // The window is also the context object, so the connection ends with it and releases its share
    // of the Run. Both commands use a token from the same source, so one cancel reaches whichever
    // is running.
    QObject::connect(window, &ProgressWindow::CancelRequested, window, [run] { run->Cancel.Cancel(); });
    run->Window = window;
    window->show();

    // Errors of the autosave step end the pipeline as a failed save.
    auto failAutosave = [this, run](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const IoError& e) {
            m_log->WriteException(run->Operation, QStringLiteral("Failed to start autosave command."), run->Folder,
                                  run->Space, run->Command, e);
        } catch (const std::exception& e) {
            m_log->WriteException(run->Operation, QStringLiteral("Autosave failed with an exception."), run->Folder,
                                  run->Space, run->Command, e);
        } catch (...) {
            // Something that is not a std::exception has no text of its own, so a substitute is
            // logged.
            const std::runtime_error e("Unknown error.");
            m_log->WriteException(run->Operation, QStringLiteral("Autosave failed with an exception."), run->Folder,
                                  run->Space, run->Command, e);
        }
        // The before id is passed as the after id too, so CreatedSnapshot gives false for a failed
        // save.
        run->Finish(AutosaveSaveResult::Failed, run->SkippedNote(), run->Before, run->Before,
                    CutToSentence(QString::fromStdString(MessageOf(error))));
    };

    run->Operation = kAutosaveOperation;
    GetLatestSnapshotIdInBackground(run->Folder, run->Space)
        .then(qApp, [this, run, failAutosave](QFuture<std::optional<QString>> before) {
            try {
                run->Before = TakeResult(before);
                if (run->Window) {
                    run->Window->TitleText()->setText(QStringLiteral("Autosaving..."));
                    run->Window->AppendOutput(QStringLiteral("=== autosave ==="));
                }
                // The command is stored before it is started, so that failAutosave can log it when
                // the start fails.
                run->Command = BuildAutosaveCommand(run->Folder, BuildAutosaveArgList(run->Space, run->Settings.ScanMode));
                ActionUi::RunCommandAsync(Commands(), *run->Command, run->Cancel.Token(),
                                          ActionUi::ProgressSink(run->Window))
                    .then(qApp, [this, run, failAutosave](QFuture<CommandRunOutcome> finished) {
                        try {
                            const CommandRunOutcome outcome = TakeResult(finished);
                            // The error has to be tested before the result is dereferenced on the
                            // next line; rethrowing sends it to the same handler as every other
                            // failure of this step.
                            if (outcome.Error) std::rethrow_exception(outcome.Error);
                            const CommandResult& result = *outcome.Result;
                            // Cancellation is tested before the exit code, so that a canceled
                            // command that ended with a nonzero code is not reported as a failed
                            // save.
                            if (result.WasCancelled) {
                                m_log->WriteCommandResult(kAutosaveOperation, QStringLiteral("Autosave was canceled."),
                                                          run->Folder, run->Space, *run->Command, result);
                                run->Finish(AutosaveSaveResult::Cancelled, run->SkippedNote(), run->Before, run->Before);
                                return;
                            }
                            if (result.ExitCode != 0) {
                                m_log->WriteCommandResult(kAutosaveOperation, QStringLiteral("Save failed."), run->Folder,
                                                          run->Space, *run->Command, result);
                                run->Finish(AutosaveSaveResult::Failed, run->SkippedNote(), run->Before, run->Before,
                                            FailureLineOf(QStringLiteral("autosave"), result));
                                return;
                            }
                            // Exit code 0 alone does not tell whether a snapshot was made, so the
                            // latest id is read again and compared with the earlier one.
                            GetLatestSnapshotIdInBackground(run->Folder, run->Space)
                                .then(qApp, [this, run, failAutosave](QFuture<std::optional<QString>> after) {
                                    try {
                                        run->After = TakeResult(after);
                                    } catch (...) {
                                        failAutosave(std::current_exception());
                                        return;
                                    }
                                    // Called outside the try block above: errors of the note step
                                    // belong to failNote, which reports the save as done, and not
                                    // to failAutosave, which reports it as failed.
                                    ContinueAfterSave(run);
                                });
                        } catch (...) {
                            failAutosave(std::current_exception());
                        }
                    });
            } catch (...) {
                failAutosave(std::current_exception());
            }
        });
    return future;
}

void WorkspaceAutosaveAction::ContinueAfterSave(const std::shared_ptr<Run>& run) {
    // Two missing ids are equal as well, so a space that still has no snapshot after the save
    // counts as unchanged.
    if (run->After == run->Before) {
        run->Finish(AutosaveSaveResult::NoChanges, run->SkippedNote(), run->Before, run->After);
        return;
    }
    if (!run->Settings.AutoNoteEnabled) {
        run->Finish(AutosaveSaveResult::Saved, AutosaveNoteResult::NotRequested, run->Before, run->After);
        return;
    }
    // The first snapshot of a space, with no id before and "a1" after, has nothing to be compared
    // with. The note is skipped and the save still counts. This test also ensures that RunNoteStep
    // finds both ids set.
    if (IsBlank(run->Before) || IsBlank(run->After)) {
        run->Finish(AutosaveSaveResult::Saved, AutosaveNoteResult::Skipped, run->Before, run->After);
        return;
    }
    // Cancel stops the whole tick. A save that completed anyway stays saved (the list shows the
    // new snapshot), but no note command starts after it.
    if (run->Cancel.IsCancellationRequested()) {
        m_log->WriteMessage(kAutonoteOperation, QStringLiteral("Autonote was canceled."), run->Folder, run->Space);
        run->Finish(AutosaveSaveResult::Saved, AutosaveNoteResult::Cancelled, run->Before, run->After);
        return;
    }
    RunNoteStep(run);
}

void WorkspaceAutosaveAction::RunNoteStep(const std::shared_ptr<Run>& run) {
    // A note step that goes wrong leaves the new snapshot in the result, so the list still shows it.
    auto failNote = [this, run](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const IoError& e) {
            m_log->WriteException(run->Operation, QStringLiteral("Failed to start autonote command."), run->Folder,
                                  run->Space, run->Command, e);
        } catch (const std::exception& e) {
            m_log->WriteException(run->Operation, QStringLiteral("Autonote failed with an exception."), run->Folder,
                                  run->Space, run->Command, e);
        } catch (...) {
            const std::runtime_error e("Unknown error.");
            m_log->WriteException(run->Operation, QStringLiteral("Autonote failed with an exception."), run->Folder,
                                  run->Space, run->Command, e);
        }
        // Unlike failAutosave, this passes on the real after id, so "a1" and "a2" stay apart and
        // CreatedSnapshot is true.
        run->Finish(AutosaveSaveResult::Saved, AutosaveNoteResult::Failed, run->Before, run->After,
                    CutToSentence(QString::fromStdString(MessageOf(error))));
    };
    try {
        // Set first, so that a failure from here on is logged as autonote.
        run->Operation = kAutonoteOperation;
        if (run->Window) {
            run->Window->TitleText()->setText(QStringLiteral("Writing note..."));
            run->Window->AppendOutput(QStringLiteral("=== autonote ==="));
        }
        // The order matters: the new snapshot is the primary and receives the note, the previous
        // one is what it is compared with. Swapped, the note of the older snapshot would be
        // overwritten.
        run->Command = BuildAutonoteCommand(
            run->Folder, BuildAutonoteArgList(run->Space, *run->After, *run->Before, run->Settings.Detail));
        ActionUi::RunCommandAsync(Commands(), *run->Command, run->Cancel.Token(), ActionUi::ProgressSink(run->Window))
            .then(qApp, [this, run, failNote](QFuture<CommandRunOutcome> finished) {
                try {
                    const CommandRunOutcome outcome = TakeResult(finished);
                    if (outcome.Error) std::rethrow_exception(outcome.Error);
                    const CommandResult& result = *outcome.Result;
                    AutosaveNoteResult note = AutosaveNoteResult::Noted;
                    QString failureLine;
                    if (result.WasCancelled) {
                        m_log->WriteCommandResult(kAutonoteOperation, QStringLiteral("Autonote was canceled."),
                                                  run->Folder, run->Space, *run->Command, result);
                        // The failure line stays empty here, as a cancel is not an error to
                        // explain.
                        note = AutosaveNoteResult::Cancelled;
                    } else if (result.ExitCode != 0) {
                        m_log->WriteCommandResult(kAutonoteOperation, QStringLiteral("Note failed."), run->Folder,
                                                  run->Space, *run->Command, result);
                        note = AutosaveNoteResult::Failed;
                        failureLine = FailureLineOf(QStringLiteral("autonote"), result);
                    }
                    // The save is reported as done whatever became of the note, because the
                    // snapshot already exists.
                    run->Finish(AutosaveSaveResult::Saved, note, run->Before, run->After, failureLine);
                } catch (...) {
                    failNote(std::current_exception());
                }
            });
    } catch (...) {
        // Catches what goes wrong before the continuation is attached, such as an error while
        // building the command; later errors are handled inside the continuation.
        failNote(std::current_exception());
    }
}

}  // namespace kavel::gui
