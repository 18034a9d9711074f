// The commands controller: opening folders, recents, picked paths, repair data, notes and the
// window operations that hold the exclusive run.
#include <gtest/gtest.h>

#include <QFile>

#include "gui/Commands/CommandService.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Services/AppStateService.h"
#include "gui/Services/GuiRepairStore.h"
#include "gui/Services/RecentsService.h"
#include "gui/Views/Interaction/WorkspaceCommandsController.h"
#include "tests/gui/Actions/ActionTestSupport.h"

namespace kavel::gui {
namespace {

using test::Await;

// Records the windows asked for; each "window" closes at once.
class RecordingWindows final : public IWorkspaceWindowOpener {
public:
    // One entry per window asked for, in call order. Tests compare the whole list, so an
    // unexpected window fails them as well as a missing one.
    QStringList Opened;
    // Stays empty until a diff window is asked for, then holds the latest request so that a test
    // can check both of its sides.
    std::optional<DiffRequest> Diff;
    QFuture<void> OpenDiffWindowAsync(QWidget*, DiffRequest request) override {
        Diff = request;
        return Record("diff");
    }
    QFuture<void> OpenFuseWindowAsync(QWidget*) override { return Record("fuse"); }
    QFuture<void> OpenRepairWindowAsync(QWidget*, IGuiRepairStore*, std::shared_ptr<WorkspaceRepairAction>, QString,
                                        QString space) override {
        return Record("repair " + space);
    }
    QFuture<void> OpenSpaceWindowAsync(QWidget*, QString, std::shared_ptr<WorkspaceEditSpaceAction>) override {
        return Record("space");
    }
    QFuture<void> OpenConfigWindowAsync(QWidget*, std::shared_ptr<WorkspaceConfigAction>, QString,
                                        WorkspaceConfigAction::ConfigValues values) override {
        // The values become part of the entry, so the test can check what the window would show:
        // level 9 with parallelism 1 is recorded as "config 9 1".
        return Record(QStringLiteral("config %1 %2").arg(values.ZstdLevel).arg(values.Parallel));
    }
    QFuture<void> OpenGcWindowAsync(QWidget*, std::shared_ptr<WorkspaceGcAction>, QString) override { return Record("gc"); }
    QFuture<void> OpenActivityWindowAsync(QWidget*, QString) override { return Record("activity"); }
    QFuture<void> OpenDeleteSnapshotsWindowAsync(QWidget*, QString, QString space) override {
        return Record("delete-many " + space);
    }

private:
    // The future returned is already finished, so the controller sees the window as closed and can
    // go on to whatever it does after closing, such as a reload.
    QFuture<void> Record(const QString& what) {
        Opened << what;
        return CompletedFuture();
    }
};

// Drives the real controller and the real composed actions against a fake workspace, while
// everything around them is recorded. The host callbacks write into m_reloads and m_exclusive,
// windows go to m_windows, message boxes to m_dialogs and opened files to m_shell. A test sets the
// workspace path or m_primary, awaits one controller call and compares these records. Several
// tests make more than one call, and the records add up across them unless the test clears them.
class CommandsControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_owner.show();
        m_dialogs->Owner = &m_owner;
        const MainViewActions& a = m_composition.Actions;
        // The actions are shared with the controller built below, so the scripted boxes, picker
        // and shell set here also answer when the controller runs them.
        for (ActionBase* action : std::initializer_list<ActionBase*>{
                 a.WorkspaceOpen.get(), a.WorkspaceInit.get(), a.WorkspaceSave.get(), a.WorkspaceVerify.get(),
                 a.WorkspaceRestore.get(), a.WorkspaceDelete.get(), a.WorkspaceGc.get(), a.WorkspaceExtract.get(),
                 a.WorkspaceConfig.get()}) {
            action->UseSeams({m_dialogs, m_picker, m_shell});
        }
        WorkspaceCommandsHost host;
        host.HostControl = &m_owner;
        host.GetOwnerWindow = [this]() -> QWidget* { return m_dialogs->Owner; };
        // The operation runs at once, with no locking, and only its busy flag is kept. m_exclusive
        // therefore has one entry per exclusive run, false meaning that no busy overlay was
        // requested.
        host.RunExclusiveAsync = [this](std::function<QFuture<void>()> op, bool showBusy) {
            m_exclusive << showBusy;
            return op();
        };
        // The label keeps the argument: "latest" for true, "keep" for false. Tests can then tell a
        // reload that moves to the newest snapshot from one that keeps the selection.
        host.ReloadAllAsync = [this](bool latest) { return Reload(latest ? "all latest" : "all keep"); };
        host.ReloadSnapshotsAsync = [this](bool latest) { return Reload(latest ? "snapshots latest" : "snapshots keep"); };
        host.UpdateNotesFromPrimaryAsync = [this] { return Reload("notes"); };
        host.UpdateWorkingFolderText = [this] { m_reloads << "texts"; };
        host.OnWorkspaceOpenedAsync = [this](QString folder) { return Reload("banner " + folder); };
        host.SelectedSpaceItem = [] { return std::optional<QString>(QStringLiteral("main")); };
        // Reads the field on each call, so a test can change m_primary after the controller has
        // been built.
        host.PrimarySnapshot = [this] { return m_primary; };
        // No test here has a second snapshot, so operations that need two take their refusal path.
        host.SecondarySnapshot = [] { return std::optional<SnapshotListItem>(); };
        // Kept in step with m_primary: an empty list without a primary snapshot, otherwise a list
        // of just that one.
        host.SelectedSnapshots = [this] { return m_primary ? QList<SnapshotListItem>{*m_primary} : QList<SnapshotListItem>(); };
        m_controller = std::make_unique<WorkspaceCommandsController>(
            host, &m_state,
            WorkspaceCommandsActions{a.WorkspaceOpen, a.WorkspaceInit, a.WorkspaceSave, a.WorkspaceAutonote,
                                     a.WorkspaceExtract, a.WorkspaceFuse, a.WorkspaceRepair, a.WorkspaceVerify,
                                     a.WorkspaceEditSpace, a.WorkspaceDiff, a.WorkspaceRestore, a.WorkspaceDelete,
                                     a.WorkspaceConfig, a.WorkspaceGc},
            &m_repairStore, m_windows, ActionSeams{m_dialogs, m_picker, m_shell});
    }
    void TearDown() override {
        // Progress windows are deleted by hand while the fixture's members still exist. An entry
        // that is already null does no harm, since deleting null does nothing.
        for (const auto& window : m_dialogs->Progress) delete window.data();
    }
    QFuture<void> Reload(const QString& what) {
        m_reloads << what;
        return CompletedFuture();
    }
    // Only the id matters to these tests. The space is the same "main" that SelectedSpaceItem
    // answers.
    SnapshotListItem Row(const QString& id) const { return SnapshotListItem("main", id, 1, 0, "1.0", 1, 1); }

    struct EmptyRepairStore final : IGuiRepairStore {
        QStringList Spaces;
        std::optional<QString> Failure;
        QStringList ListSpaces(const QString&) const override { return Spaces; }
        GuiRepairSpaces ReadSpaces(const QString&) const override {
            // Failure wins over Spaces, so a test must reset it before a list of spaces can be
            // read.
            if (Failure) return {GuiRepairReadStatus::Failed, {}, *Failure};
            // An empty list counts as Absent, not as a successful read of nothing, which keeps "no
            // data yet" apart from "unreadable".
            return {Spaces.isEmpty() ? GuiRepairReadStatus::Absent : GuiRepairReadStatus::Read, Spaces, {}};
        }
        QList<GuiRepairSetRow> ListRepairSets(const QString&, const QString&) const override { return {}; }
    };

    QWidget m_owner;
    test::FakeWorkspace m_ws;
    AppStateService m_state;
    MainViewComposition m_composition = GuiCompositionRoot::CreateMainViewComposition();
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    std::shared_ptr<test::ScriptedPicker> m_picker = std::make_shared<test::ScriptedPicker>();
    std::shared_ptr<test::RecordingShell> m_shell = std::make_shared<test::RecordingShell>();
    std::shared_ptr<RecordingWindows> m_windows = std::make_shared<RecordingWindows>();
    EmptyRepairStore m_repairStore;
    std::optional<SnapshotListItem> m_primary;
    QStringList m_reloads;
    QList<bool> m_exclusive;
    // Declared last and so destroyed first, while the state and repair store it holds plain
    // pointers to are still alive.
    std::unique_ptr<WorkspaceCommandsController> m_controller;
};

TEST_F(CommandsControllerTest, PickedPathsMustLieInsideTheWorkingFolder) {
    QStringList relative;
    QString error;
    QStringList outside;
    // One path more than the message lists: f0 to f49 make 50 lines and the truncation mark is the
    // 51st, so f50 is never named.
    for (int i = 0; i < 51; ++i) outside << QStringLiteral("/elsewhere/f%1").arg(i);
    EXPECT_FALSE(WorkspaceCommandsController::TryConvertToWorkspaceRelativePaths(m_ws.Path(), outside, relative, error));
    EXPECT_EQ(error.split(QStringLiteral("\r\n")).size(), 51);
    EXPECT_TRUE(error.endsWith(QStringLiteral("/elsewhere/f49\r\n...(truncated)")));

    const QString ws = m_ws.Path();
    // The cases in order: exact duplicates and blanks are dropped, but paths differing in case are
    // both kept; the working folder itself is refused, though "docs" before it stays in the
    // output; the metadata folder is refused whatever its case; a sibling folder that merely
    // shares the name's prefix is outside; and blanks alone count as no selection.
    struct Case {
        QStringList paths;
        bool ok;
        QStringList relative;
        QString error;
    } cases[] = {
        {{ws + "/src/a.c", ws + "/src/a.c", ws + "/SRC/a.c", " "}, true, {"src/a.c", "SRC/a.c"}, ""},
        {{ws + "/docs", ws}, false, {"docs"}, ws},
        {{ws + "/.KAVEL/x"}, false, {}, ws + "/.KAVEL/x"},
        {{ws + "-other/x"}, false, {}, ws + "-other/x"},
        {{"  "}, false, {}, "No valid items were selected."},
    };
    for (const Case& c : cases) {
        // The two outputs are reused from call to call and still hold the previous result, so the
        // comparisons also prove that each call clears them first.
        EXPECT_EQ(WorkspaceCommandsController::TryConvertToWorkspaceRelativePaths(ws, c.paths, relative, error), c.ok);
        EXPECT_EQ(relative, c.relative);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(CommandsControllerTest, OpeningFoldersAndRecents) {
    // A vanished folder: "Folder not found", the workspace unchanged.
    Await(m_controller->OnOpenWorkspacePathAsync(m_ws.Path() + "/gone", true, true));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Folder not found"));
    // The path is stored only after the folder has been found to exist.
    EXPECT_TRUE(m_state.WorkspacePath().isEmpty());

    // Picking the metadata folder opens its workspace, which joins the recents and shows the banner.
    m_picker->Folder = m_ws.Path() + "/.kavel/";
    Await(m_controller->OnMenuOpenFolderAsync());
    // The picked path ended in "/.kavel/", so both the metadata folder and the trailing slash were
    // removed before the path was stored.
    EXPECT_EQ(m_state.WorkspacePath(), m_ws.Path());
    // A single entry also shows that the vanished folder did not join the recents.
    EXPECT_EQ(RecentsService::Top(5), QStringList{m_ws.Path()});
    EXPECT_EQ(m_reloads, QStringList{"banner " + m_ws.Path()});

    // The same folder again: reload keeping the selection, no banner.
    m_reloads.clear();
    Await(m_controller->OnOpenWorkspacePathAsync(m_ws.Path(), false, true));
    // Reopening the current folder takes the plain reload path, which is why the list is cleared
    // first and no banner entry may appear.
    EXPECT_EQ(m_reloads, QStringList{"all keep"});

    // A folder without .kavel becomes current and is warned about.
    QDir().mkpath(m_ws.Path() + "/plain");
    Await(m_controller->OnOpenWorkspacePathAsync(m_ws.Path() + "/plain", false, true));
    // The warning does not block the change: the path is already the new folder when the box has
    // been answered.
    EXPECT_EQ(m_state.WorkspacePath(), m_ws.Path() + "/plain");
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Not initialized"));
}

TEST_F(CommandsControllerTest, RepairNeedsRepairData) {
    m_state.SetWorkspacePath(m_ws.Path(), false);
    Await(m_controller->OnMenuWorkspaceRepairAsync());
    // The store starts with no spaces and no failure, so it answers Absent.
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("No repair data"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("No repair data exists yet."));
    EXPECT_TRUE(m_windows->Opened.isEmpty());
    // A repair.db that cannot be read is said so, not taken for "no repair data".
    m_repairStore.Failure = QStringLiteral("file is not a database");
    Await(m_controller->OnMenuWorkspaceRepairAsync());
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Repair data unreadable"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("The repair data could not be read."));
    EXPECT_EQ(m_dialogs->Last().Details,
              "Working folder:\n" + m_ws.Path() + "\n\nError:\nfile is not a database");
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Error);
    EXPECT_TRUE(m_windows->Opened.isEmpty());
    // Cleared before the spaces are set, because ReadSpaces reports a failure ahead of any list.
    m_repairStore.Failure.reset();
    m_repairStore.Spaces = {"main"};
    Await(m_controller->OnMenuWorkspaceRepairAsync());
    EXPECT_EQ(m_windows->Opened, QStringList{"repair main"});
    // The window held the exclusive run without the busy overlay.
    EXPECT_EQ(m_exclusive, QList<bool>{false});
}

TEST_F(CommandsControllerTest, WindowsNeedAnInitializedFolder) {
    // No workspace path is set yet, so the command must stop at a message before it opens
    // anything.
    Await(m_controller->OnMenuWorkspaceGCAsync());
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Not initialized"));
    EXPECT_EQ(m_dialogs->Last().Details, QStringLiteral("Select a working folder first."));
    m_state.SetWorkspacePath(m_ws.Path(), false);
    Await(m_controller->OnMenuWorkspaceGCAsync());
    Await(m_controller->OnMenuEditSpaceCoreAsync());
    Await(m_controller->OnSnapshotFuseAsync());
    // "gc" appears once although it was asked for twice, which proves that the first attempt
    // opened no window.
    EXPECT_EQ(m_windows->Opened, (QStringList{"gc", "space", "fuse"}));
    // Three windows leave two reload entries, so one of them closes without asking the host for a
    // reload. The refused first attempt adds none either.
    EXPECT_EQ(m_reloads, (QStringList{"all keep", "snapshots latest"}));
}

TEST_F(CommandsControllerTest, ConfigurationOpensWithTheValuesInEffect) {
    m_state.SetWorkspacePath(m_ws.Path(), false);
    // Truncating makes each call replace the whole file. The file closes when the lambda returns,
    // so the text is on disk before the controller reads it. A failed ASSERT leaves only the
    // lambda, not the test.
    const auto write = [this](const QByteArray& text) {
        QFile file(m_ws.Path() + "/.kavel/config.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    };
    // The trailing comment is not strict JSON, yet the values must still be read, so a
    // hand-annotated file keeps working.
    write("{\"zstdLevel\": 9, \"defaultParallelism\": 1} // set by hand");
    Await(m_controller->OnMenuWorkspaceConfigAsync());
    EXPECT_EQ(m_windows->Opened, QStringList{"config 9 1"});
    EXPECT_EQ(m_exclusive, QList<bool>{false});
    // A file kavel rejects: the reason, and no window.
    write("{");
    Await(m_controller->OnMenuWorkspaceConfigAsync());
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Config read failed"));
    // Still the one entry from the first call: the rejected file did not open a window with
    // default values.
    EXPECT_EQ(m_windows->Opened, QStringList{"config 9 1"});
}

TEST_F(CommandsControllerTest, NoteOpensOnlyInsideTheWorkspace) {
    m_state.SetWorkspacePath(m_ws.Path(), false);
    const QString notes = m_ws.Path() + "/.kavel/snapshots/main/id-1";
    QDir().mkpath(notes);
    // The temporary creates an empty file and closes it at the end of the statement. The note only
    // has to exist, as its content is not read here.
    QFile(notes + "/note.md").open(QIODevice::WriteOnly);
    m_primary = Row("id-1");
    m_controller->OnNoteOpen();
    // Notes live at .kavel/snapshots/<space>/<id>/note.md, and the shell receives that full path.
    EXPECT_EQ(m_shell->Opened, QStringList{notes + "/note.md"});

    // A snapshot id or space that climbs out of the workspace opens nothing.
    QDir().mkpath(m_ws.Path() + "/x");
    QFile(m_ws.Path() + "/x/note.md").open(QIODevice::WriteOnly);
    m_primary = Row("../../x");
    m_controller->OnNoteOpen();
    // Row fixes the space to "main", so a climbing space is tested by calling the path function
    // directly. It answers with no path at all rather than a corrected one.
    EXPECT_EQ(WorkspaceCommandsController::SafeNotePath(m_ws.Path(), "../../x", "id-1"), std::nullopt);
    // A note that is a link out of the workspace opens nothing either.
    QDir().mkpath(m_ws.Path() + "/.kavel/snapshots/main/id-2");
    // The link's own path has the same shape as the accepted note above, so checking the text of
    // the path is not enough; the link has to be followed to be refused.
    QFile::link(m_ws.Path() + "/x/note.md", m_ws.Path() + "/.kavel/snapshots/main/id-2/note.md");
    m_primary = Row("id-2");
    m_controller->OnNoteOpen();
    // The count is still 1, from id-1, so neither the climbing id nor the link reached the shell.
    EXPECT_EQ(m_shell->Opened.size(), 1);
}

TEST_F(CommandsControllerTest, DiffAndAutonoteNeedTheirSnapshots) {
    m_state.SetWorkspacePath(m_ws.Path(), false);
    // Nothing is selected at this point, so the command only shows a message.
    Await(m_controller->OnSnapshotDiffAsync());
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("Select 1 or 2 snapshots first."));
    m_primary = Row("aaa");
    Await(m_controller->OnSnapshotDiffAsync());
    ASSERT_TRUE(m_windows->Diff.has_value());
    // With one snapshot selected, it becomes the left side and the working folder stands in on the
    // right. The empty last field goes with a comparison of whole folders, as IsFolder confirms
    // below.
    EXPECT_EQ(m_windows->Diff->Left, (DiffSide{"snapshot", "main", "aaa", ""}));
    EXPECT_EQ(m_windows->Diff->Right.Kind, QStringLiteral("workspace"));
    EXPECT_TRUE(m_windows->Diff->IsFolder);

    // The same single snapshot that was enough for a diff is not enough here: autonote has no
    // fallback to the working folder and needs both snapshots.
    Await(m_controller->OnSnapshotAutonoteAsync("append", "standard"));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("AutoNote"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("Select two snapshots first."));
}

} // namespace
} // namespace kavel::gui
