// The main view's commands over a view that carries the layout's element names: routing of every
// menu item, navigation button and context item, the exclusive run with its busy overlay, the
// "Open Recent" submenu, the start-up reopening and the workspace banner.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <filesystem>

#include "core/Common/Threads/WorkerThreads.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Services/RecentsService.h"
#include "gui/Views/Interaction/MainViewCommands.h"
#include "tests/gui/Actions/ActionTestSupport.h"

namespace kavel::gui {
namespace {

using test::Await;

// Pumps the event loop while waiting, so queued work of the commands can run; the 1 ms sleep keeps
// the wait from spinning. A condition that already holds returns true without handling an event.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Stands in for the real windows: each request leaves one word in Opened and gives a finished
// future, so the command that asked is not held up by an open window.
class RecordingWindows final : public IWorkspaceWindowOpener {
public:
    QStringList Opened;
    QFuture<void> OpenDiffWindowAsync(QWidget*, DiffRequest) override { return Record("diff"); }
    QFuture<void> OpenFuseWindowAsync(QWidget*) override { return Record("fuse"); }
    QFuture<void> OpenRepairWindowAsync(QWidget*, IGuiRepairStore*, std::shared_ptr<WorkspaceRepairAction>, QString,
                                        QString) override {
        return Record("repair");
    }
    QFuture<void> OpenSpaceWindowAsync(QWidget*, QString, std::shared_ptr<WorkspaceEditSpaceAction>) override {
        return Record("space");
    }
    QFuture<void> OpenConfigWindowAsync(QWidget*, std::shared_ptr<WorkspaceConfigAction>, QString,
                                        WorkspaceConfigAction::ConfigValues) override {
        return Record("config");
    }
    QFuture<void> OpenGcWindowAsync(QWidget*, std::shared_ptr<WorkspaceGcAction>, QString) override { return Record("gc"); }
    QFuture<void> OpenActivityWindowAsync(QWidget*, QString) override { return Record("activity"); }
    // The one record that carries an argument: for the space "main" it reads "delete-many main",
    // which lets the routing test check that the space was handed over.
    QFuture<void> OpenDeleteSnapshotsWindowAsync(QWidget*, QString, QString space) override {
        return Record("delete-many " + space);
    }

private:
    QFuture<void> Record(const QString& what) {
        Opened << what;
        return CompletedFuture();
    }
};

// Keeps the real action's constructors and replaces only the call that would write a note. The
// record puts the format before the write mode, the reverse of the parameter order:
// "standard/append".
class RecordingAutonote final : public WorkspaceAutonoteAction {
public:
    using WorkspaceAutonoteAction::WorkspaceAutonoteAction;
    QStringList Calls;
    QFuture<bool> TryAutonoteAsync(QWidget*, QString, QString, QString, QString, QString writeMode,
                                   QString format) override {
        Calls << format + "/" + writeMode;
        return CompletedFuture(true);
    }
};

// Object names by which the view's actions are found, so they must match exactly. The routing
// table below triggers each of them except MenuExit; a name added here is covered only once it has
// a row there.
const char* const kActions[] = {
    "MenuOpenFolder", "BandSelectWorkingFolder", "BandShowInFileManager", "MenuRefresh", "MenuExit",
    "MenuWorkspaceInitialize", "MenuWorkspaceSave", "MenuWorkspaceSaveFull", "MenuWorkspaceExtract", "MenuEditSpace",
    "SpaceComboEditSpace", "MenuWorkspaceVerify", "CtxVerify", "MenuSnapshotDiff", "CtxDiff", "MenuWorkspaceRepair",
    "MenuWorkspaceActivity", "MenuSnapshotFuse", "CtxFuse", "MenuSnapshotDelete", "CtxDelete", "MenuSnapshotRestore",
    "CtxRestore", "MenuWorkspaceConfig", "MenuWorkspaceGC", "CtxRepairEstimate", "CtxRepairPrepare",
    "CtxScopedSaveFiles", "CtxScopedSaveFilesFull", "CtxScopedSaveFolders", "CtxScopedSaveFoldersFull",
    "CtxAutonoteStandardAppend", "CtxAutonoteStandardReplace", "CtxAutonoteStandardOverwrite",
    "CtxAutonoteDetailAppend", "CtxAutonoteDetailReplace", "CtxAutonoteDetailOverwrite", "CtxDeleteMultiple",
    "NotesOpenAction"};
const char* const kButtons[] = {"WorkingFolderBadgeButton", "NavWorkingFolderButton", "NavRevealButton",
                                "NavInitializeButton", "NavSaveButton", "NavExtractButton", "NavSpaceButton",
                                "NavVerifyButton", "NavDiffButton", "NavFuseButton", "NavRestoreButton",
                                "NavRepairButton", "NavDeleteButton"};

// A main window whose view carries the element names the commands use.
class MainViewCommandsTest : public ::testing::Test {
protected:
    // Builds the widgets first, then the recorders and the host, and the commands last, because
    // their constructor is given all of these. The window is shown at the end so that focus and
    // shortcuts work.
    void SetUp() override {
        m_window.resize(990, 690);
        auto* view = new QWidget();
        view->setObjectName("MainView");
        auto* layout = new QVBoxLayout(view);
        m_window.setCentralWidget(view);
        for (const char* name : kActions) {
            auto* action = new QAction(QString::fromLatin1(name), view);
            action->setObjectName(name);
            // Being a child lets findChild reach the action; being added to the widget is what
            // lets its shortcut fire.
            view->addAction(action);
        }
        view->findChild<QAction*>("MenuOpenFolder")->setShortcut(QKeySequence(QStringLiteral("Ctrl+O")));
        view->findChild<QAction*>("MenuRefresh")->setShortcut(QKeySequence(Qt::Key_F5));
        // With the window context the shortcut fires whichever child has the focus, as long as the
        // window is active. The exclusive-run test relies on this for both keys.
        for (const char* name : {"MenuOpenFolder", "MenuRefresh"}) view->findChild<QAction*>(name)->setShortcutContext(Qt::WindowShortcut);
        for (const char* name : kButtons) {
            auto* button = new QPushButton(QString::fromLatin1(name), view);
            button->setObjectName(name);
            layout->addWidget(button);
        }
        auto* combo = new QComboBox(view);
        combo->setObjectName("SpaceCombo");
        combo->addItem("main");
        layout->addWidget(combo);
        for (const char* name : {"WorkingFolderPathText", "WorkingFolderStateText"}) {
            auto* label = new QLabel(view);
            label->setObjectName(name);
            layout->addWidget(label);
        }
        auto* recent = new QMenu(view);
        recent->setObjectName("MenuOpenRecent");
        auto* busy = new QFrame(view);
        busy->setObjectName("BusyOverlay");
        auto* overlay = new QFrame(view);
        overlay->setObjectName("WorkspaceOverlay");
        auto* overlayLayout = new QVBoxLayout(overlay);
        // These labels are children of the overlay, so they appear and vanish with it.
        for (const char* name : {"WorkspaceOverlayNameText", "WorkspaceOverlayPathText"}) {
            auto* label = new QLabel(overlay);
            label->setObjectName(name);
            overlayLayout->addWidget(label);
        }
        m_view = view;

        // Has to precede the construction of the commands, which take the composition; the
        // autonote items then end in the recorder.
        m_composition.Actions.WorkspaceAutonote = m_autonote;
        m_state->SetWorkspacePath(m_ws.Path(), false);
        // The callbacks capture the fixture and read its members when called, so a test may choose
        // m_primary or m_secondary after SetUp and the commands see the choice.
        MainViewCommandsHost host;
        host.GetOwnerWindow = [this]() -> QWidget* { return m_dialogs->Owner; };
        host.ReloadAllAsync = [this](bool latest) { return Reload(latest ? "all latest" : "all keep"); };
        host.ReloadSnapshotsAsync = [this](bool latest) { return Reload(latest ? "snapshots latest" : "snapshots keep"); };
        host.PrimarySnapshot = [this] { return m_primary; };
        host.SecondarySnapshot = [this] { return m_secondary; };
        // The selection follows m_primary alone: one row when it is set, an empty list otherwise.
        // m_secondary never appears in it.
        host.SelectedSnapshots = [this] { return m_primary ? QList<SnapshotListItem>{*m_primary} : QList<SnapshotListItem>(); };
        m_dialogs->Owner = &m_window;
        m_commands = std::make_unique<MainViewCommands>(view, m_composition, host,
                                                        ActionSeams{m_dialogs, m_picker, m_shell}, m_windows);
        m_window.show();
        // Key events and focus checks need an active window. The result of the wait is dropped, so
        // a slow activation costs up to 2 s here but does not fail SetUp.
        QApplication::setActiveWindow(&m_window);
        (void)QTest::qWaitForWindowActive(&m_window, 2000);
    }
    void TearDown() override {
        // The commands go first, while the view and the recorders they were built on still exist.
        // The workspace path is cleared because the state object comes from ServiceFactory and is
        // not owned by the fixture. Progress windows that a test left open are deleted last.
        m_commands.reset();
        m_state->SetWorkspacePath(QString(), false);
        for (const auto& window : m_dialogs->Progress) delete window.data();
    }
    // Only notes which reload was asked for and with which mode, such as "snapshots keep"; the
    // finished future lets the command complete.
    QFuture<void> Reload(const QString& what) {
        m_reloads << what;
        return CompletedFuture();
    }
    static SnapshotListItem Row(const QString& id) { return SnapshotListItem("main", id, 1, 0, "1.0", 1, 1); }
    // Everything the commands did, in one comparable record.
    int Effects() const {
        // Adds up the lengths of seven records that grow with each recorded effect, so a higher
        // sum than before means that something new happened. Clearing m_reloads lowers it, so do
        // not clear between taking a count and comparing it. Progress windows are not counted.
        return static_cast<int>(m_ws.Runs().size() + m_dialogs->Shown.size() + m_windows->Opened.size() +
                                m_picker->Titles.size() + m_shell->Opened.size() + m_reloads.size() +
                                m_autonote->Calls.size());
    }

    // Declaration order matters: m_autonote is initialized from m_composition, so it must stay
    // below it. The window owns the view as its central widget, which is why m_view is a plain
    // pointer.
    QMainWindow m_window;
    QWidget* m_view = nullptr;
    test::FakeWorkspace m_ws;
    AppStateService* m_state = ServiceFactory::State();
    MainViewComposition m_composition = GuiCompositionRoot::CreateMainViewComposition();
    std::shared_ptr<RecordingAutonote> m_autonote =
        std::make_shared<RecordingAutonote>(m_composition.Services.Commands);
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    std::shared_ptr<test::ScriptedPicker> m_picker = std::make_shared<test::ScriptedPicker>();
    std::shared_ptr<test::RecordingShell> m_shell = std::make_shared<test::RecordingShell>();
    std::shared_ptr<RecordingWindows> m_windows = std::make_shared<RecordingWindows>();
    std::optional<SnapshotListItem> m_primary;
    std::optional<SnapshotListItem> m_secondary;
    QStringList m_reloads;
    std::unique_ptr<MainViewCommands> m_commands;
};

// Triggers each listed element in turn within one fixture and compares the newest entry of the
// matching record with the table. Records pile up from row to row, so the checks look at the last
// entry and not at totals.
TEST_F(MainViewCommandsTest, EveryCommandReachesItsOperation) {
    // Both snapshots are chosen, so commands on one snapshot and on a pair can run. Where an
    // expected text names a snapshot, it is the primary, id-1.
    m_primary = Row("id-1");
    m_secondary = Row("id-0");
    QDir().mkpath(m_ws.Path() + "/.kavel/snapshots/main/id-1");
    // Opening for writing creates the empty note.md, and the temporary QFile closes it at once.
    // The NotesOpenAction row expects this very path.
    QFile(m_ws.Path() + "/.kavel/snapshots/main/id-1/note.md").open(QIODevice::WriteOnly);
    const QString ws = m_ws.Path();
    // What each element leads to: a kavel run, a message title, a window, a picker, the shell, a reload.
    const struct {
        // All names in a row must lead to the same effect. The first word of the effect selects
        // the record to compare with; the rest is the exact text expected there.
        QStringList names;
        QString effect;
    } table[] = {
        {{"MenuOpenFolder", "BandSelectWorkingFolder", "WorkingFolderBadgeButton", "NavWorkingFolderButton"},
         "picker Open Working Folder"},
        {{"BandShowInFileManager", "NavRevealButton"}, "shell " + ws},
        {{"MenuRefresh"}, "reload snapshots keep"},
        {{"MenuWorkspaceInitialize", "NavInitializeButton"}, "message Already initialized"},
        {{"MenuWorkspaceSave", "NavSaveButton"}, "run save --space main"},
        {{"MenuWorkspaceSaveFull"}, "run save --full --space main"},
        {{"MenuWorkspaceExtract", "NavExtractButton"}, "picker Select output folder"},
        {{"MenuEditSpace", "SpaceComboEditSpace", "NavSpaceButton"}, "window space"},
        {{"MenuWorkspaceVerify", "CtxVerify", "NavVerifyButton"}, "run verify --space main id-1"},
        {{"MenuSnapshotDiff", "CtxDiff", "NavDiffButton"}, "window diff"},
        {{"MenuWorkspaceRepair", "NavRepairButton"}, "message No repair data"},
        {{"MenuWorkspaceActivity"}, "window activity"},
        {{"MenuSnapshotFuse", "CtxFuse", "NavFuseButton"}, "window fuse"},
        {{"MenuSnapshotDelete", "CtxDelete", "NavDeleteButton"}, "run delete id-1 --space main"},
        {{"MenuSnapshotRestore", "CtxRestore", "NavRestoreButton"}, "run restore --space main id-1"},
        {{"MenuWorkspaceConfig"}, "window config"},
        {{"MenuWorkspaceGC"}, "window gc"},
        {{"CtxDeleteMultiple"}, "window delete-many main"},
        {{"CtxRepairEstimate"}, "run repair estimate --space main id-1"},
        {{"CtxRepairPrepare"}, "run repair prepare --space main id-1"},
        {{"CtxScopedSaveFiles"}, "picker Scoped Save - Pick Files"},
        {{"CtxScopedSaveFilesFull"}, "picker Scoped Save (Full scan) - Pick Files"},
        {{"CtxScopedSaveFolders"}, "picker Scoped Save - Pick Folders"},
        {{"CtxScopedSaveFoldersFull"}, "picker Scoped Save (Full scan) - Pick Folders"},
        {{"CtxAutonoteStandardAppend"}, "autonote standard/append"},
        {{"CtxAutonoteStandardReplace"}, "autonote standard/replace"},
        {{"CtxAutonoteStandardOverwrite"}, "autonote standard/overwrite"},
        {{"CtxAutonoteDetailAppend"}, "autonote detail/append"},
        {{"CtxAutonoteDetailReplace"}, "autonote detail/replace"},
        {{"CtxAutonoteDetailOverwrite"}, "autonote detail/overwrite"},
        {{"NotesOpenAction"}, "shell " + ws + "/.kavel/snapshots/main/id-1/note.md"},
    };
    for (const auto& row : table) {
        for (const QString& name : row.names) {
            const int before = Effects();
            // A name is tried as an action first and as a button second, so each name in the table
            // must belong to one of the two created in SetUp.
            if (auto* action = m_view->findChild<QAction*>(name)) action->trigger();
            else m_view->findChild<QPushButton*>(name)->click();
            // Both halves are needed. The gate may still be free just after the trigger, so a free
            // gate alone proves nothing; an effect may be recorded while the command still holds
            // the gate, and the next element would then be dropped.
            ASSERT_TRUE(WaitUntil([&] { return Effects() > before && !m_commands->Gate().IsTaken(); })) << name.toStdString();
            QString effect;
            // One command may leave several effects: a save gives a run, a message and a reload.
            // Only the record named by the row is compared.
            if (row.effect.startsWith("run ")) effect = "run " + m_ws.Runs().last();
            else if (row.effect.startsWith("message ")) effect = "message " + m_dialogs->LastTitle();
            else if (row.effect.startsWith("window ")) effect = "window " + m_windows->Opened.last();
            else if (row.effect.startsWith("picker ")) effect = "picker " + m_picker->Titles.back();
            else if (row.effect.startsWith("shell ")) effect = "shell " + m_shell->Opened.last();
            else if (row.effect.startsWith("reload ")) effect = "reload " + m_reloads.last();
            else effect = "autonote " + m_autonote->Calls.last();
            EXPECT_EQ(effect, row.effect) << name.toStdString();
        }
    }
}

// m_primary stays unset here, so the host reports no snapshot. Opening a file then ends in one
// message, while a restore still runs and names the snapshot as @0.
TEST_F(MainViewCommandsTest, FilesOpenWithoutSnapshotSaysSo) {
    Await(m_commands->OnFilesOpenRequestedAsync({QStringLiteral("a.txt"), false}));
    ASSERT_EQ(m_dialogs->Shown.size(), 1u);
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Open"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("Snapshot is not selected."));
    EXPECT_EQ(m_dialogs->Last().Details, QStringLiteral("Select a snapshot in the list first."));
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Info);

    // Restoring a selection with the root in it restores the whole snapshot (no id: the latest).
    Await(m_commands->OnFilesRestoreManyRequestedAsync({{QStringLiteral("docs"), true}, {QString(), true}}));
    EXPECT_EQ(m_ws.Runs().last(), QStringLiteral("restore --space main @0"));
    // Repeated items collapse and case counts: "docs" given twice yields one --path docs/, while
    // "Docs" stays an item of its own. A folder is marked by the trailing slash.
    Await(m_commands->OnFilesRestoreManyRequestedAsync(
        {{QStringLiteral("docs"), true}, {QStringLiteral("docs"), true}, {QStringLiteral("Docs"), true}}));
    EXPECT_EQ(m_ws.Runs().last(), QStringLiteral("restore --space main @0 --path docs/ --path Docs/"));
}

// Names from the snapshot may begin or end with spaces and may hold '\': every Files-tab request
// passes them to kavel byte for byte ('trail ' is not 'trail', ' lead' is not 'lead', 'a\b' is not
// 'a/b').
TEST_F(MainViewCommandsTest, FilesRequestsPassSnapshotNamesExactly) {
    m_primary = Row("id-1");
    kavel::test::TempDir out;
    // The folder the scripted picker answers with; the extract below must receive it as --output.
    m_picker->Folder = QString::fromStdString(out.Path()) + "/o";
    // The items exist in the working folder under these exact names. On Linux a backslash is an
    // ordinary character in a file name, so "a\b" is one file and not a file b in a folder a.
    QFile(m_ws.Path() + "/trail ").open(QIODevice::WriteOnly);
    QFile(m_ws.Path() + "/a\\b").open(QIODevice::WriteOnly);
    QDir(m_ws.Path()).mkpath(" lead");
    const QList<FilesItemRequest> items{
        {QStringLiteral("trail "), false}, {QStringLiteral(" lead"), true}, {QStringLiteral("a\\b"), false}};
    // Gives the arguments of the newest run as separate strings. A joined line could not show
    // whether a space belongs to "trail " or merely parts two arguments.
    const auto lastRun = [&] {
        QStringList args;
        for (const QString& line : m_ws.Log()) {
            // A "cwd=" line begins a run, so clearing there leaves just the arguments of the last
            // one. The other lines lose their four-character prefix and are otherwise kept
            // untouched, outer spaces included.
            if (line.startsWith("cwd=")) args.clear();
            else args << line.mid(4);
        }
        return args;
    };
    // Restore uses --path for files and folders alike, so the slash in " lead/" is what tells the
    // folder apart.
    Await(m_commands->OnFilesRestoreManyRequestedAsync(items));
    EXPECT_EQ(lastRun(), (QStringList{"restore", "--space", "main", "id-1", "--path", "trail ", "--path", " lead/", "--path",
                                      "a\\b"}));
    // Validate marks the folder with --dir and adds no slash; files still go through --path.
    Await(m_commands->OnFilesValidateManyRequestedAsync(items));
    EXPECT_EQ(lastRun(), (QStringList{"validate", "--space", "main", "id-1", "--path", "trail ", "--dir", " lead", "--path",
                                      "a\\b"}));
    // Extract uses --file and --dir, and here the folder does carry the slash. The four requests
    // differ in these forms, so each is spelled out in full.
    Await(m_commands->OnFilesOpenManyRequestedAsync(items));
    EXPECT_EQ(lastRun(), (QStringList{"extract", "--space", "main", "--output", *m_picker->Folder, "id-1", "--file",
                                      "trail ", "--dir", " lead/", "--file", "a\\b"}));
    // A scoped save brings its own workspace, space and base snapshot in the request. The items
    // are held through a shared pointer to a constant list.
    FilesScopedSaveRequest save;
    save.WorkspacePath = m_ws.Path();
    save.SpaceName = QStringLiteral("main");
    save.BaseSnapshotId = QStringLiteral("id-1");
    save.Items = std::make_shared<const QList<FilesItemRequest>>(items);
    // The base snapshot is passed as --base, and the folder goes without a trailing slash, as for
    // validate.
    Await(m_commands->OnFilesScopedSaveRequestedAsync(save));
    EXPECT_EQ(lastRun(), (QStringList{"save", "--space", "main", "--base", "id-1", "--file", "trail ", "--dir", " lead",
                                      "--file", "a\\b"}));
    // Four requests, four runs: none started a second process or ended early in a dialog. The last
    // dialog title is printed to show the reason if one did.
    EXPECT_EQ(m_ws.Runs().size(), 4) << m_dialogs->LastTitle().toStdString();
}

TEST_F(MainViewCommandsTest, FilesExtractRunsForTheSelectedItems) {
    m_primary = Row("id-1");
    kavel::test::TempDir out;
    const QString folder = QString::fromStdString(out.Path()) + "/o";
    m_picker->Folder = folder;
    // The leading slash of "/docs" is removed and a trailing one is added, giving --dir docs/; the
    // file passes as it is.
    Await(m_commands->OnFilesOpenManyRequestedAsync({{QStringLiteral("/docs"), true}, {QStringLiteral("a.txt"), false}}));
    ASSERT_EQ(m_ws.Runs().size(), 1) << m_dialogs->LastTitle().toStdString();
    EXPECT_EQ(m_ws.Runs().last(), "extract --space main --output " + folder + " id-1 --dir docs/ --file a.txt");
    // After a successful extract the output folder is shown once, and the completion message is
    // the last dialog.
    EXPECT_EQ(m_shell->Opened, QStringList{folder});
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Extract completed"));
}

TEST_F(MainViewCommandsTest, ExclusiveRunDropsOtherCommandsAndSwallowsInput) {
    m_primary = Row("id-1");
    // The shortcuts work while no run is active.
    QTest::keyClick(&m_window, Qt::Key_F5);
    // Proves that the key reaches the commands, so the empty record further down means the key was
    // held back and not that shortcuts do not work in this window.
    ASSERT_EQ(m_reloads, QStringList{"snapshots keep"});
    m_reloads.clear();
    // In this mode the fake kavel keeps running until it is cancelled, so the gate stays taken for
    // as long as the checks below need.
    m_ws.Env().Set("FAKE_KAVEL_MODE", QStringLiteral("wait-cancel"));
    m_view->findChild<QAction*>("MenuWorkspaceSave")->trigger();
    // The trigger returns before the child has started; its entry in the log shows that the run is
    // really under way.
    ASSERT_TRUE(WaitUntil([&] { return m_ws.Runs().size() == 1; }));
    auto* busy = m_view->findChild<QWidget*>("BusyOverlay");
    EXPECT_TRUE(busy->isVisible());
    // The overlay holds the keyboard focus during the run, so typed keys go to it and not to a
    // control behind it.
    EXPECT_EQ(m_window.focusWidget(), busy);

    // Tries the ways in: trigger() skips input handling and so tests the gate itself, while the
    // two keys and the click test that input is swallowed.
    m_view->findChild<QAction*>("MenuWorkspaceVerify")->trigger();
    QTest::keyClick(&m_window, Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(&m_window, Qt::Key_F5);
    QTest::mouseClick(m_view->findChild<QPushButton*>("NavVerifyButton"), Qt::LeftButton);
    // That nothing happens cannot be waited for, so a fixed pause gives a wrongly accepted command
    // time to leave a trace.
    QTest::qWait(300);
    EXPECT_EQ(m_ws.Runs().size(), 1);
    EXPECT_TRUE(m_picker->Titles.empty());
    EXPECT_TRUE(m_reloads.isEmpty());

    m_dialogs->Progress.back()->RequestCancel();
    ASSERT_TRUE(WaitUntil([&] { return !m_commands->Gate().IsTaken(); }));
    EXPECT_FALSE(busy->isVisible());
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Save canceled"));

    m_ws.Env().Set("FAKE_KAVEL_MODE", QString());
    m_view->findChild<QAction*>("MenuWorkspaceVerify")->trigger();
    // Exactly two runs: the verify triggered during the save was dropped and not queued, or a
    // third would turn up. It also shows that the gate can be taken again after a cancel.
    ASSERT_TRUE(WaitUntil([&] { return m_ws.Runs().size() == 2 && !m_commands->Gate().IsTaken(); }));
    EXPECT_EQ(m_ws.Runs().last(), QStringLiteral("verify --space main id-1"));
    // The progress window of the canceled run stays open; back in the main window F5 works again.
    QApplication::setActiveWindow(&m_window);
    QTest::keyClick(&m_window, Qt::Key_F5);
    // Just this one entry: neither the canceled save nor the verify asked for a reload.
    EXPECT_EQ(m_reloads, QStringList{"snapshots keep"});
}

// Cancel pressed as the save finishes: a child that still exits 0 (the snapshot was committed) is the
// success it was, with its message and the reload; one that exits 130 was cancelled.
TEST_F(MainViewCommandsTest, ACancelledSaveThatFinishedAnywayIsASuccess) {
    m_ws.Env().Set("FAKE_KAVEL_MODE", QStringLiteral("wait-cancel"));
    // Each case gives the exit code of the child after the cancel, the title the last dialog must
    // have, and whether a reload must follow.
    const struct {
        const char* exitCode;
        const char* title;
        bool reloads;
    } cases[] = {{"0", "Save completed", true}, {"130", "Save canceled", false}};
    for (const auto& c : cases) {
        m_reloads.clear();
        m_ws.Env().Set("FAKE_KAVEL_CANCEL_EXIT", QString::fromLatin1(c.exitCode));
        // The fixture's records carry over from the first case to the second, so each case counts
        // from where it starts.
        const auto runs = m_ws.Runs().size();
        const std::size_t windows = m_dialogs->Progress.size();
        m_view->findChild<QAction*>("MenuWorkspaceSave")->trigger();
        // Waits for the new progress window as well as the run. Otherwise back() could still be
        // the window of the case before, and the cancel would go to a save that has already ended.
        ASSERT_TRUE(WaitUntil([&] { return m_ws.Runs().size() == runs + 1 && m_dialogs->Progress.size() == windows + 1; }));
        m_dialogs->Progress.back()->RequestCancel();
        ASSERT_TRUE(WaitUntil([&] { return !m_commands->Gate().IsTaken(); }));
        EXPECT_EQ(m_dialogs->LastTitle(), QLatin1String(c.title)) << c.exitCode;
        // Only whether a reload was asked for is compared; its mode is printed if the check fails.
        EXPECT_EQ(!m_reloads.isEmpty(), c.reloads) << c.exitCode << m_reloads.join('|').toStdString();
    }
}

// Opens seven folders one after another, then checks the submenu as it is rebuilt on opening, both
// with entries and after they were cleared.
TEST_F(MainViewCommandsTest, OpenRecentListsTheNewestFive) {
    QStringList folders;
    for (int i = 0; i < 7; ++i) {
        // The "&" in each name is there to test the escaping of the menu text. The folders run
        // from "r&0" to "r&6", so the last one opened is the newest.
        folders << m_ws.Path() + QStringLiteral("/r&%1").arg(i);
        QDir().mkpath(folders.last());
        Await(m_commands->Controller().OnOpenWorkspacePathAsync(folders.last(), true, false));
    }
    auto* menu = m_view->findChild<QMenu*>("MenuOpenRecent");
    Await(m_commands->OnMenuOpenRecentSubmenuOpened());
    const QList<QAction*> items = menu->actions();
    // Five folders, a separator and "Clear Recent" make seven; the two oldest, "r&0" and "r&1",
    // are no longer offered.
    ASSERT_EQ(items.size(), 7);
    // Qt menus read a single "&" as the mark of a shortcut letter, so the shown text doubles it.
    // The data holds the path unescaped, and that is the value to open.
    EXPECT_EQ(items[0]->text(), QString(folders[6]).replace("&", "&&"));
    EXPECT_EQ(items[0]->data().toString(), folders[6]);
    // The newest comes first, so item i holds folder 6 - i: item 4 is folders[2].
    EXPECT_EQ(items[4]->data().toString(), folders[2]);
    EXPECT_TRUE(items[5]->isSeparator());
    EXPECT_EQ(items[6]->text(), QStringLiteral("Clear Recent"));

    items[6]->trigger();
    // The list is emptied at once and stored in the background: the file holds no path once stored
    // (until then the test's end would remove the folder under the store).
    ASSERT_TRUE(WaitUntil([] {
        QFile file(RecentsService::GetFilePath());
        // The three bytes are the UTF-8 byte order mark, all that remains of the file. Checking
        // the list in memory alone would pass before the background write is done.
        return RecentsService::Top(5).isEmpty() && file.open(QIODevice::ReadOnly) && file.readAll() == "\xEF\xBB\xBF";
    }));
    Await(m_commands->OnMenuOpenRecentSubmenuOpened());
    // Opening the submenu again replaces the old items: one disabled placeholder stands where
    // seven items were.
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("(Empty)"));
    EXPECT_FALSE(menu->actions()[0]->isEnabled());
}

// Writes the recent list by hand and checks that start-up passes over entries it cannot open
// without asking the user.
TEST_F(MainViewCommandsTest, StartupReopensTheFirstExistingRecent) {
    const QString existing = m_ws.Path();
    QFile file(RecentsService::GetFilePath());
    QDir().mkpath(QFileInfo(file).absolutePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The file holds a blank line, a folder that does not exist and the existing workspace, in
    // this order. The first two must be skipped, and the third is opened.
    file.write(("\xEF\xBB\xBF   \r\n" + (existing + "/deleted").toUtf8() + "\r\n" + existing.toUtf8() + "\r\n"));
    file.close();
    // SetUp has already set this same path, so it is cleared first; otherwise the check below
    // would hold without any start-up work.
    m_state->SetWorkspacePath(QString(), false);
    Await(m_commands->RunStartupOpenFlowSafeAsync());
    EXPECT_EQ(m_state->WorkspacePath(), existing);
    EXPECT_TRUE(m_picker->Titles.empty());
}

// A process limit at start (no thread for the desktop's reads) leaves the recent list unread: the
// window says so instead of opening empty without a word, "Open Recent" says why it lists nothing,
// and once a thread can be had it reads the list. The desktop's reads keep the threads they got, so
// this runs in a child run of the test, whose first thread start is refused.
TEST_F(MainViewCommandsTest, ARecentListThatCannotBeReadIsSaidAtStartAndInTheMenu) {
    // The variable tells the two roles apart: without it the test starts itself again and judges
    // the child's result; with it the real checks below run.
    if (!qEnvironmentVariableIsSet("KAVEL_TEST_UNREAD_RECENTS_CHILD")) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        kavel::test::RunOptions options;
        options.env = {{"KAVEL_TEST_UNREAD_RECENTS_CHILD", "1"}};
        // /proc/self/exe leads to the test binary now running, and the filter picks this one test
        // in it.
        const auto child = kavel::test::RunProgram(
            std::filesystem::read_symlink("/proc/self/exe").string(),
            {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, options);
        EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
        // Google Test also exits with 0 when a filter matches nothing, so the output must show
        // that one test did pass.
        EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
        return;
    }
    QFile file(RecentsService::GetFilePath());
    QDir().mkpath(QFileInfo(file).absolutePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\xEF\xBB\xBF" + m_ws.Path().toUtf8() + "\r\n");
    file.close();
    m_state->SetWorkspacePath(QString(), false);
    auto* menu = m_view->findChild<QMenu*>("MenuOpenRecent");
    {
        // Thread starts are refused from the first one on, for as long as this block lasts. Its
        // end lifts the refusal, which the last part of the test depends on.
        ScopedThreadStartRefusal limit(1, ThreadStartRefusal::FromNth);
        Await(m_commands->RunStartupOpenFlowSafeAsync());
        // Guards the premise: with no start refused, a reading thread existed before and the
        // checks below would say nothing about a failed read.
        ASSERT_GE(limit.Refused(), 1u) << "the desktop had a reading thread already";
        EXPECT_TRUE(m_state->WorkspacePath().isEmpty());
        EXPECT_TRUE(m_picker->Titles.empty());
        ASSERT_EQ(m_dialogs->Shown.size(), 1u);
        EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Recent workspaces not read"));
        EXPECT_EQ(m_dialogs->Last().Message,
                  QStringLiteral("Could not start a worker thread (Resource temporarily unavailable). The list of "
                                 "recent workspaces was not read; File > Open Recent reads it again."));
        EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Warning);
        Await(m_commands->OnMenuOpenRecentSubmenuOpened());
        // The submenu gives the reason in a disabled item instead of "(Empty)", which would
        // wrongly claim that there are no recent folders.
        ASSERT_EQ(menu->actions().size(), 1);
        EXPECT_EQ(menu->actions()[0]->text(),
                  QStringLiteral("(Not read: Could not start a worker thread (Resource temporarily unavailable).)"));
        EXPECT_FALSE(menu->actions()[0]->isEnabled());
    }
    // The same call as inside the block, now with threads to be had: it reads the file that the
    // start-up could not.
    Await(m_commands->OnMenuOpenRecentSubmenuOpened());
    const QList<QAction*> items = menu->actions();
    // The one stored folder, the separator and "Clear Recent".
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->data().toString(), m_ws.Path());
}

TEST_F(MainViewCommandsTest, StartupAndOpenRecentKeepAFolderNameEndingInASpace) {
    // "ws " beside "ws": two folders, two entries, and start-up opens the first as written.
    const QString spaced = m_ws.Path() + "/ws ";
    const QString plain = m_ws.Path() + "/ws";
    QDir().mkpath(spaced);
    QDir().mkpath(plain);
    QFile file(RecentsService::GetFilePath());
    QDir().mkpath(QFileInfo(file).absolutePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Only the line end parts the entries. The space before the first "\r\n" belongs to the folder
    // name; trimming the line would turn both entries into "ws".
    file.write(("\xEF\xBB\xBF" + spaced.toUtf8() + "\r\n" + plain.toUtf8() + "\r\n"));
    file.close();
    m_state->SetWorkspacePath(QString(), false);
    Await(m_commands->RunStartupOpenFlowSafeAsync());
    EXPECT_EQ(m_state->WorkspacePath(), spaced);
    Await(m_commands->OnMenuOpenRecentSubmenuOpened());
    const QList<QAction*> items = m_view->findChild<QMenu*>("MenuOpenRecent")->actions();
    // Two folders, the separator and "Clear Recent". If the names were treated as equal, one entry
    // would be gone and the count would be 3.
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0]->data().toString(), spaced);
    EXPECT_EQ(items[1]->data().toString(), plain);
}

// Walks through the three states of the working folder labels: initialized, not initialized and
// not selected. The test calls UpdateWorkingFolderText after each change of the path before it
// reads the labels.
TEST_F(MainViewCommandsTest, WorkingFolderTexts) {
    m_commands->UpdateWorkingFolderText();
    auto* path = m_view->findChild<QLabel*>("WorkingFolderPathText");
    auto* state = m_view->findChild<QLabel*>("WorkingFolderStateText");
    EXPECT_EQ(path->text(), m_ws.Path());
    // isHidden asks whether the label itself was hidden, whatever the state of its parents, so the
    // check does not depend on the window being shown.
    EXPECT_TRUE(state->isHidden());
    QDir().mkpath(m_ws.Path() + "/plain");
    // This folder lies inside an initialized workspace but is not one itself; the workspace above
    // it does not count.
    m_state->SetWorkspacePath(m_ws.Path() + "/plain", false);
    m_commands->UpdateWorkingFolderText();
    EXPECT_EQ(state->text(), QStringLiteral("(not initialized)"));
    EXPECT_FALSE(state->isHidden());
    // A path of spaces alone counts as no folder: the path label is hidden and the state label
    // says so.
    m_state->SetWorkspacePath(QStringLiteral("  "), false);
    m_commands->UpdateWorkingFolderText();
    EXPECT_TRUE(path->isHidden());
    EXPECT_EQ(state->text(), QStringLiteral("(not selected)"));
}

// Checks the text helpers of the banner first, then two banners that overlap in time.
TEST_F(MainViewCommandsTest, BannerShowsTheNewestFolder) {
    // One slash and 76 letters make 77 characters, one more than the limit used below.
    const QString path77 = QStringLiteral("/") + QString(76, QLatin1Char('p'));
    const QString shortened = *WorkspaceOverlayPresenter::ShortenPathForOverlay(path77, 76);
    // The cut takes out the middle: 24 characters, three dots and 49 characters are exactly 76.
    // More is kept of the end than of the start.
    EXPECT_EQ(shortened, path77.left(24) + "..." + path77.right(49));
    // A path of exactly 76 characters is within the limit and comes back unchanged.
    EXPECT_EQ(*WorkspaceOverlayPresenter::ShortenPathForOverlay(path77.left(76), 76), path77.left(76));
    // With a limit as small as 10 there are no dots, just the first ten characters.
    EXPECT_EQ(*WorkspaceOverlayPresenter::ShortenPathForOverlay(path77, 10), path77.left(10));
    // The name is the last part of the path once trailing slashes are cut. A path of slashes alone
    // is kept whole so that the name is not empty, and a backslash does not split a name.
    EXPECT_EQ(WorkspaceOverlayPresenter::GetWorkspaceOverlayDisplayName("/work/proj//"), QStringLiteral("proj"));
    EXPECT_EQ(WorkspaceOverlayPresenter::GetWorkspaceOverlayDisplayName("///"), QStringLiteral("///"));
    EXPECT_EQ(WorkspaceOverlayPresenter::GetWorkspaceOverlayDisplayName("a\\b"), QStringLiteral("a\\b"));

    auto* overlay = m_view->findChild<QWidget*>("WorkspaceOverlay");
    auto* name = m_view->findChild<QLabel*>("WorkspaceOverlayNameText");
    QFuture<void> first = m_commands->OnWorkspaceOpenedAsync("/work/first");
    QTest::qWait(200);
    // Comes while the first banner is still up, so it takes over the same overlay and starts its
    // own display time.
    QFuture<void> second = m_commands->OnWorkspaceOpenedAsync("/work/second");
    ASSERT_TRUE(WaitUntil([&] { return first.isFinished(); }, 3000));
    // The first call has ended, yet the overlay must stay and show "second": a banner that was
    // replaced may not hide the one that followed it.
    EXPECT_FALSE(second.isFinished());
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(name->text(), QStringLiteral("second"));
    // The banner stays within 760 pixels although the window is 990 wide.
    EXPECT_LE(overlay->width(), 760);
    ASSERT_TRUE(WaitUntil([&] { return second.isFinished(); }, 3000));
    // The overlay is hidden only when the newest banner has run its time.
    EXPECT_FALSE(overlay->isVisible());
}

} // namespace
} // namespace kavel::gui
