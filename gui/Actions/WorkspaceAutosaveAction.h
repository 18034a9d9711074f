#pragma once
// The autosave pipeline: one unattended run of 'kavel autosave' and, when that made a new snapshot
// and auto-note is on, 'kavel autonote' of the new snapshot against the previous one. It shows a
// progress window while it works, closes it whatever happens, shows no message: every problem goes
// to the autosave log and the outcome comes back as a result the autosave panel shows.

#include <QDateTime>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>

#include "gui/Actions/CommandAction.h"
#include "gui/Services/AutosaveGuiSettings.h"

class QWidget;

namespace kavel::gui {

class WorkspaceSnapshotIndexService;
class KavelGuiPathService;
class AutosaveLogService;
class ProgressWindow;

enum class AutosaveSaveResult : std::int32_t { Saved = 0, NoChanges = 1, Failed = 2, Cancelled = 3 };
enum class AutosaveNoteResult : std::int32_t { NotRequested = 0, Noted = 1, Skipped = 2, Failed = 3, Cancelled = 4 };

struct WorkspaceAutosavePipelineResult {
    AutosaveSaveResult SaveResult = AutosaveSaveResult::Failed;
    AutosaveNoteResult NoteResult = AutosaveNoteResult::NotRequested;
    std::optional<QString> BeforeLatestSnapshotId;
    std::optional<QString> AfterLatestSnapshotId;
    QDateTime CompletedAt;
    // Why the failed step (the save, else the note) failed: the last line kavel wrote, or the
    // error's message, cut to its first sentence; empty when no step failed.
    QString FailureLine;

    // The after id is not blank and differs from the before id.
    bool CreatedSnapshot() const;
    bool operator==(const WorkspaceAutosavePipelineResult&) const = default;
};

class WorkspaceAutosaveAction : public CommandAction {
public:
    WorkspaceAutosaveAction(std::shared_ptr<ICommandService> commands,
                            std::shared_ptr<WorkspaceSnapshotIndexService> index, const KavelGuiPathService* paths,
                            AutosaveLogService* log)
        : CommandAction(std::move(commands)), m_index(std::move(index)), m_paths(paths), m_log(log) {
        if (!m_index) throw ArgumentNullError("index");
        if (m_paths == nullptr) throw ArgumentNullError("paths");
        if (m_log == nullptr) throw ArgumentNullError("log");
    }
    const std::shared_ptr<WorkspaceSnapshotIndexService>& Index() const { return m_index; }
    const KavelGuiPathService* Paths() const { return m_paths; }
    AutosaveLogService* Log() const { return m_log; }

    // Runs the pipeline on the UI thread; its errors become results. The action must outlive the
    // returned future.
    QFuture<WorkspaceAutosavePipelineResult> TryAutosaveAsync(QWidget* control, const QString& workingFolder,
                                                              const QString& space,
                                                              const std::optional<AutosaveGuiSettings>& settings);

    static QStringList BuildAutosaveArgList(const QString& space, const QString& scanMode);
    static QStringList BuildAutonoteArgList(const QString& space, const QString& primaryId, const QString& secondaryId,
                                            const QString& detail);
    static CommandLine BuildAutosaveCommand(const QString& workingFolder, const QStringList& arguments);
    static CommandLine BuildAutonoteCommand(const QString& workingFolder, const QStringList& arguments);
    // Why a run of 'kavel <command>' failed, for the readout's tool tip: how it ended when a signal
    // ended it ("'kavel autosave' ended by signal 9 (killed)."), else kavel's error
    // (CommandFailureText::KavelError), else the last line that is not blank of its output
    // (standard error first); cut to a sentence.
    static QString FailureLineOf(const QString& command, const CommandResult& result);
    // The text up to the end of its first sentence (". ", "! " or "? "), at most 200 characters
    // (more are cut, ending in "..."); trimmed.
    static QString CutToSentence(const QString& text);
    // The newest snapshot of the space, or none. Reads the manifest database: not for the UI thread.
    std::optional<QString> GetLatestSnapshotId(const QString& workingFolder, const QString& space) const;

private:
    struct Run;
    QFuture<std::optional<QString>> GetLatestSnapshotIdInBackground(const QString& workingFolder,
                                                                    const QString& space) const;
    void ContinueAfterSave(const std::shared_ptr<Run>& run);
    void RunNoteStep(const std::shared_ptr<Run>& run);

    std::shared_ptr<WorkspaceSnapshotIndexService> m_index;
    const KavelGuiPathService* m_paths;
    AutosaveLogService* m_log;
};

} // namespace kavel::gui
