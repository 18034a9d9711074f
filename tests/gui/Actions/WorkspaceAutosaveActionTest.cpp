// The autosave pipeline over the fake kavel and an index whose newest ids are scripted.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QWidget>
#include <mutex>
#include <vector>

#include "gui/Actions/WorkspaceAutosaveAction.h"
#include "gui/Commands/CommandService.h"
#include "gui/Services/AutosaveLogService.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/GuiManifestStore.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui {
namespace {

// Gives the scripted newest ids one read after the other (the last one repeats) and notes whether
// any read ran on the UI thread.
class ScriptedIndex : public WorkspaceSnapshotIndexService {
public:
    // A base class is built before the members of the derived class, so both services handed to it
    // are static; as ordinary members they would not exist yet. The list must hold at least one
    // entry, because reading takes size() - 1 as the last index.
    explicit ScriptedIndex(std::vector<std::optional<QString>> newest)
        : WorkspaceSnapshotIndexService(&m_paths, &m_store), m_newest(std::move(newest)) {}
    // Every call counts as one read, whatever folder is asked for. The pipeline reads once before
    // the save and once after it, so the first two entries play the newest id before and after.
    QList<SnapshotListItem> ListSnapshots(const QString&, const QString& space) const override {
        std::lock_guard lock(m_lock);
        if (QThread::currentThread() == qApp->thread()) m_readOnUiThread = true;
        // The index stops at the last entry. With {"OLD", "NEW"} the reads take index 0, then 1,
        // then min(2, 1) = 1 again, so any further read still gives "NEW".
        const std::optional<QString> id = m_newest[std::min(m_reads++, m_newest.size() - 1)];
        // A scripted nullopt stands for a space that has no snapshots, which a caller sees as an
        // empty list.
        if (!id) return {};
        return {SnapshotListItem(space, *id, 1, 0, QString(), 0, 0)};
    }
    // Reads the flag without taking the lock; the tests ask only after Run has returned, when the
    // pipeline has finished.
    bool ReadOnUiThread() const { return m_readOnUiThread; }

private:
    static inline KavelGuiPathService m_paths;
    static inline SqliteGuiManifestStore m_store{&m_paths};
    std::vector<std::optional<QString>> m_newest;
    // ListSnapshots is const in the base class, so the state it changes has to be mutable. The
    // lock is there because reads come from a thread other than the one that owns the test.
    mutable std::mutex m_lock;
    mutable std::size_t m_reads = 0;
    mutable bool m_readOnUiThread = false;
};

// Runs the first command for real and refuses to start any later one.
class SecondRunFailsToStart : public ICommandService {
public:
    QFuture<CommandResult> RunAsync(const CommandLine& cmd, CommandProgressSink progress,
                                    CancellationToken token) override {
        // The counter is raised after the comparison, so only the first call sees 0. In the
        // pipeline that is the autosave, and the second call is the autonote.
        if (m_runs++ == 0) return m_real.RunAsync(cmd, std::move(progress), token);
        return FailedFuture<CommandResult>(std::make_exception_ptr(IoError("Failed to start process 'kavel': gone")));
    }

private:
    CommandService m_real{200};
    int m_runs = 0;
};

// Gives each test a temporary folder that holds the workspace "ws" and the file "calls", where the
// fake kavel notes its runs. Run drives the pipeline to its end; Calls and LogText then read back
// what it started and what it logged.
class AutosavePipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The .kavel folder is what makes this a workspace for the action; a folder without it is
        // refused before anything runs.
        QDir().mkpath(Ws() + "/.kavel");
        qputenv("FAKE_KAVEL_LOG", QByteArray::fromStdString(m_dir / "calls"));
    }
    void TearDown() override {
        // Environment variables belong to the whole process, so a value left behind, such as the
        // waiting mode of the cancel test, would change the tests that follow.
        for (const char* name : {"FAKE_KAVEL_LOG", "FAKE_KAVEL_EXIT", "FAKE_KAVEL_MODE", "FAKE_KAVEL_CANCEL_EXIT"}) {
            qunsetenv(name);
        }
    }
    QString Ws() const { return QString::fromStdString(m_dir / "ws"); }
    // The fake's argument lines of every run, one run a line, arguments joined by spaces.
    QStringList Calls() const {
        QFile file(QString::fromStdString(m_dir / "calls"));
        // No file means that kavel was never started, which is an empty list and not an error.
        if (!file.open(QIODevice::ReadOnly)) return {};
        QStringList runs;
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
            // A "cwd=" line opens a new run and each line after it is one argument behind a
            // four-character prefix. The arguments autosave, -m and "Auto save" become "autosave
            // -m Auto save", so the joined text no longer shows where an argument with a space
            // begins or ends.
            if (line.startsWith("cwd=")) runs << QString();
            else runs.last() += (runs.last().isEmpty() ? "" : " ") + line.mid(4);
        }
        return runs;
    }
    static QString LogText() {
        QFile file(AutosaveLogService::GetLogPath());
        // A missing log and an empty one both give an empty string, so a test can ask for "nothing
        // was logged" without caring which it is.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // Starts one autosave, waits for it and checks that no progress window stays visible. The
    // index remains the caller's and must live until this returns.
    WorkspaceAutosavePipelineResult Run(std::shared_ptr<ICommandService> commands, ScriptedIndex* index,
                                        const QString& folder, const QString& space,
                                        const std::optional<AutosaveGuiSettings>& settings) {
        // The empty deleter keeps the shared pointer from freeing an index that sits on the test's
        // stack.
        std::shared_ptr<WorkspaceSnapshotIndexService> shared(index, [](WorkspaceSnapshotIndexService*) {});
        WorkspaceAutosaveAction action(std::move(commands), shared, &m_paths, &m_log);
        QWidget owner;
        const QFuture<WorkspaceAutosavePipelineResult> future = action.TryAutosaveAsync(&owner, folder, space, settings);
        EXPECT_TRUE(test::WaitFinished(future));
        // Delivers events still queued when the future finishes, so a window that closes through
        // one of them is not counted as left open.
        QCoreApplication::processEvents();
        for (QWidget* w : QApplication::topLevelWidgets()) {
            EXPECT_FALSE(qobject_cast<ProgressWindow*>(w) && w->isVisible()) << "a progress window was left open";
        }
        return future.result();
    }

    kavel::test::TempDir m_dir;
    KavelGuiPathService m_paths;
    AutosaveLogService m_log;
};

TEST_F(AutosavePipelineTest, OutcomesFollowTheExitCodeAndTheNewestIds) {
    using S = AutosaveSaveResult;
    using N = AutosaveNoteResult;
    const QString save = "autosave -m Auto save --space main";
    struct Case {
        const char* name;
        std::vector<std::optional<QString>> newest;
        int exit;
        bool autoNote;
        QString scanMode;
        QString detail;
        S saveResult;
        N noteResult;
        // In the row whose save fails the check below uses newest[0] in place of this value.
        std::optional<QString> after;
        QStringList calls;
    };
    // A save counts as Saved when kavel exits with 0 and the newest id has changed: OLD then NEW
    // is a save, OLD twice is no change. The note compares the new snapshot with the one before,
    // so a first snapshot, with nothing before it, is saved but its note is skipped. " FULL " and
    // " DETAIL " show that both settings are trimmed and matched in any case.
    const std::vector<Case> cases = {
        {"new snapshot, noted", {"OLD", "NEW"}, 0, true, "default", "standard", S::Saved, N::Noted, "NEW",
         {save, "autonote --primary NEW --secondary OLD --space main --format standard --overwrite"}},
        {"detail in any case", {"OLD", "NEW"}, 0, true, "default", " DETAIL ", S::Saved, N::Noted, "NEW",
         {save, "autonote --primary NEW --secondary OLD --space main --format detail --overwrite"}},
        {"no change", {"OLD", "OLD"}, 0, true, "default", "standard", S::NoChanges, N::Skipped, "OLD", {save}},
        {"no change, note off", {"OLD", "OLD"}, 0, false, "default", "standard", S::NoChanges, N::NotRequested,
         "OLD", {save}},
        {"note off", {"OLD", "NEW"}, 0, false, "default", "standard", S::Saved, N::NotRequested, "NEW", {save}},
        {"first snapshot of the space", {std::nullopt, "NEW"}, 0, true, "default", "standard", S::Saved, N::Skipped,
         "NEW", {save}},
        {"full scan", {"OLD", "OLD"}, 0, true, " FULL ", "standard", S::NoChanges, N::Skipped, "OLD",
         {"autosave -m Auto save --full --space main"}},
        {"save fails", {"OLD", "NEW"}, 2, true, "default", "standard", S::Failed, N::Skipped, "OLD", {save}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call record and the log both outlive a single case, so each case starts by removing
        // them.
        QFile::remove(QString::fromStdString(m_dir / "calls"));
        QFile::remove(AutosaveLogService::GetLogPath());
        qputenv("FAKE_KAVEL_EXIT", QByteArray::number(c.exit));
        ScriptedIndex index(c.newest);
        AutosaveGuiSettings settings;
        settings.AutoNoteEnabled = c.autoNote;
        settings.ScanMode = c.scanMode;
        settings.Detail = c.detail;
        // The blank space name is on purpose: the expected commands all carry "--space main", the
        // name used when none is given.
        const auto result = Run(std::make_shared<CommandService>(200), &index, Ws(), "  ", settings);
        EXPECT_EQ(result.SaveResult, c.saveResult);
        EXPECT_EQ(result.NoteResult, c.noteResult);
        EXPECT_EQ(result.BeforeLatestSnapshotId, c.newest[0]);
        // A failed save keeps the earlier id as the latest one. The script would offer NEW on a
        // second read, yet the result has to say OLD.
        EXPECT_EQ(result.AfterLatestSnapshotId, c.saveResult == S::Failed ? c.newest[0] : c.after);
        EXPECT_EQ(result.CreatedSnapshot(), c.saveResult == S::Saved);
        EXPECT_TRUE(result.CompletedAt.isValid());
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_FALSE(index.ReadOnUiThread());
        // Only a failure is logged. A save without changes and a skipped note are normal outcomes
        // and leave the log empty.
        if (c.exit != 0) {
            EXPECT_TRUE(LogText().contains("ExitCode: 2")) << LogText().toStdString();
            EXPECT_TRUE(LogText().contains("Reason: Save failed."));
        } else {
            EXPECT_EQ(LogText(), QString());
        }
    }
}

TEST_F(AutosavePipelineTest, ANoteStepThatCannotStartKeepsTheNewSnapshot) {
    ScriptedIndex index({"OLD", "NEW"});
    // Without settings the note step is still wanted; otherwise the result would be NotRequested
    // and the second run would never be tried.
    const auto result = Run(std::make_shared<SecondRunFailsToStart>(), &index, Ws(), "main", std::nullopt);
    EXPECT_EQ(result.SaveResult, AutosaveSaveResult::Saved);
    EXPECT_EQ(result.NoteResult, AutosaveNoteResult::Failed);
    EXPECT_EQ(result.AfterLatestSnapshotId, QString("NEW"));
    EXPECT_TRUE(result.CreatedSnapshot());
    const QString log = LogText();
    EXPECT_TRUE(log.contains("Operation: autonote")) << log.toStdString();
    EXPECT_TRUE(log.contains("Failed to start autonote command.")) << log.toStdString();
}

// A working folder whose name ends with a space is that folder, not its trimmed twin.
TEST_F(AutosavePipelineTest, TheWorkingFolderIsTakenExactly) {
    // The folder without the trailing space is a valid workspace too, so a trimmed path would pass
    // every check and show itself only in the working folder of the run.
    const QString spaced = Ws() + " ";
    QDir().mkpath(spaced + "/.kavel");
    ScriptedIndex index({"OLD", "OLD"});
    const auto result = Run(std::make_shared<CommandService>(200), &index, spaced, "main", std::nullopt);
    EXPECT_EQ(result.SaveResult, AutosaveSaveResult::NoChanges);
    // Reads the raw record because Calls drops the text after "cwd=".
    QFile calls(QString::fromStdString(m_dir / "calls"));
    ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(calls.readAll()).startsWith("cwd=" + spaced + "\n"));
}

TEST_F(AutosavePipelineTest, AFolderThatIsNotAWorkspaceFailsAtOnceWithoutAWindow) {
    // A blank name, a folder that does not exist, and an existing folder that has no .kavel.
    for (const QString& folder : {QString("  "), Ws() + "/missing", QString::fromStdString(m_dir.Path())}) {
        SCOPED_TRACE(folder.toStdString());
        QFile::remove(AutosaveLogService::GetLogPath());
        ScriptedIndex index({"OLD"});
        auto commands = std::make_shared<CommandService>(200);
        std::shared_ptr<WorkspaceSnapshotIndexService> shared(&index, [](WorkspaceSnapshotIndexService*) {});
        WorkspaceAutosaveAction action(commands, shared, &m_paths, &m_log);
        const auto future = action.TryAutosaveAsync(nullptr, folder, QString(), std::nullopt);
        // No event loop has turned since the call, so the future must have been finished when it
        // was returned. Stopping here also keeps result() from blocking on an unfinished one.
        ASSERT_TRUE(future.isFinished());
        // The finishing time cannot be predicted, so it is copied from the result itself and the
        // comparison covers the other four fields.
        EXPECT_EQ(future.result(), (WorkspaceAutosavePipelineResult{AutosaveSaveResult::Failed,
                                                                    AutosaveNoteResult::Skipped, std::nullopt,
                                                                    std::nullopt, future.result().CompletedAt}));
        EXPECT_TRUE(LogText().contains("Workspace is not initialized or no longer exists."));
        EXPECT_TRUE(LogText().contains("main"));
        EXPECT_EQ(Calls(), QStringList());
    }
}

// A cancel that reached kavel after its work was done (exit code 0) leaves a saved snapshot, not a
// cancelled one, and ends the tick there; exit code 130 is the cancel.
TEST_F(AutosavePipelineTest, CancelFromTheProgressWindowEndsAsTheExitCodeSays) {
    qputenv("FAKE_KAVEL_MODE", "wait-cancel");
    for (const bool finished : {false, true}) {
        SCOPED_TRACE(finished);
        QFile::remove(AutosaveLogService::GetLogPath());
        QFile::remove(QString::fromStdString(m_dir / "calls"));
        // The exit code the fake gives once it is cancelled. It must be in the environment before
        // the run starts, as the process takes its copy then.
        qputenv("FAKE_KAVEL_CANCEL_EXIT", finished ? "0" : "130");
        ScriptedIndex index({"OLD", "NEW"});
        std::shared_ptr<WorkspaceSnapshotIndexService> shared(&index, [](WorkspaceSnapshotIndexService*) {});
        WorkspaceAutosaveAction action(std::make_shared<CommandService>(200), shared, &m_paths, &m_log);
        const auto future = action.TryAutosaveAsync(nullptr, Ws(), "main", std::nullopt);
        ProgressWindow* window = nullptr;
        // No events are processed between the call and this search, so the window has to be open
        // by the time TryAutosaveAsync returns.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* p = qobject_cast<ProgressWindow*>(w); p && p->isVisible()) window = p;
        }
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->windowTitle(), QString("Autosaving..."));
        // Let the run start, then cancel as the user would.
        QElapsedTimer wait;
        // The loop below goes on until the fake has noted its run, for ten seconds at most. A
        // cancel sent before that could end the pipeline without kavel having started, which is a
        // different case.
        wait.start();
        while (Calls().isEmpty() && wait.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        window->RequestCancel();
        ASSERT_TRUE(test::WaitFinished(future));
        if (finished) {
            // The save is kept and shown, but the cancel stops the tick: no note command starts.
            EXPECT_EQ(future.result().SaveResult, AutosaveSaveResult::Saved);
            // With OLD and NEW in the script a note would be due, so Cancelled shows that the
            // request outlives the save that ended well.
            EXPECT_EQ(future.result().NoteResult, AutosaveNoteResult::Cancelled);
            EXPECT_TRUE(future.result().CreatedSnapshot());
            ASSERT_EQ(Calls().size(), 1) << Calls().join('|').toStdString();
            EXPECT_TRUE(Calls()[0].startsWith("autosave -m Auto save --space main")) << Calls()[0].toStdString();
            EXPECT_TRUE(LogText().contains("Operation: autonote")) << LogText().toStdString();
            EXPECT_TRUE(LogText().contains("Autonote was canceled."));
            EXPECT_FALSE(LogText().contains("Autosave was canceled."));
        } else {
            EXPECT_EQ(future.result().SaveResult, AutosaveSaveResult::Cancelled);
            // Skipped and not Cancelled: with no saved snapshot the note step was never reached.
            EXPECT_EQ(future.result().NoteResult, AutosaveNoteResult::Skipped);
            EXPECT_FALSE(future.result().CreatedSnapshot());
            EXPECT_TRUE(LogText().contains("Autosave was canceled."));
            EXPECT_TRUE(LogText().contains("Canceled: True"));
        }
    }
}

}  // namespace
}  // namespace kavel::gui
