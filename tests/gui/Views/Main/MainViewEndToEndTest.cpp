// The main window's commands end to end: menus and Files-tab requests run the actions over
// workspaces made by the real kavel, with scripted message boxes.
#include <gtest/gtest.h>

#include <QAction>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QTabWidget>
#include <QTreeView>
#include <algorithm>

#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Views/Interaction/FilesTabPresenter.h"
#include "gui/Views/Main/MainWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

// The tests first build snapshots with Put and SaveOk, then call Open, which shows the window over
// that workspace. Commands are then triggered through real menu items, Finished waits for the
// outcome box, and the test checks the database, the files on disk or the view. m_dialogs and
// m_window are the shared state: the window's actions write to the first and the helpers read from
// both, so View, Files and the helpers built on them need Open to have run.
class MainViewEndToEndTest : public GuiWorkspaceFixture {
protected:
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        // The application state is reached through a static accessor, so a path or space name set
        // by one test would still be there for the next. Both are reset before each test, and the
        // path again in TearDown.
        ServiceFactory::State()->SetWorkspacePath(QString(), false);
        ServiceFactory::State()->SetSpaceName(QStringLiteral("main"), false);
    }
    void TearDown() override {
        // The window goes first, so nothing in it is left to react when the path is cleared or the
        // fixture takes the workspace down. Deleting a null pointer does nothing, so an entry
        // whose data() is null needs no check.
        m_window.reset();
        for (const auto& window : m_dialogs->Progress) delete window.data();
        ServiceFactory::State()->SetWorkspacePath(QString(), false);
        GuiWorkspaceFixture::TearDown();
    }

    // The main window over the workspace, its actions answering through the scripted boxes; waits
    // until the newest snapshot is the primary one.
    MainView* Open() {
        // The scripted boxes are put into the actions before the view is built, so no command
        // triggered through the window can run without them. Only the five actions in the list are
        // switched; a test that triggers another command must add its action here.
        auto composition = NewMainComposition();
        const MainViewActions& a = composition->Actions;
        for (CommandAction* action : std::initializer_list<CommandAction*>{
                 a.WorkspaceSave.get(), a.WorkspaceRestore.get(), a.WorkspaceRestorePath.get(),
                 a.WorkspaceValidate.get(), a.WorkspaceVerify.get()}) {
            action->UseSeams({m_dialogs, nullptr, nullptr});
        }
        m_window = std::make_unique<MainWindow>(new MainView(composition));
        m_window->resize(990, 690);
        m_window->show();
        m_dialogs->Owner = m_window.get();
        // The path is set after the window is shown, so the snapshots arrive through a state
        // change and not at construction. The wait needs at least one saved snapshot: without one
        // no row 0 can become primary and the expectation fails. It is an EXPECT because the
        // ASSERT macros can't be used in a function that returns a value.
        ServiceFactory::State()->SetWorkspacePath(Ws(), true);
        EXPECT_TRUE(WaitUntil([&] { return View()->PrimaryIndex() == 0; }));
        return View();
    }
    MainView* View() const { return m_window->View(); }
    FilesTabPresenter* Files() const { return View()->FilesPresenter(); }
    QString NewestId() const {
        // Sorting by id in descending order with a limit of 1 gives the highest id among the rows
        // with status 1, the same rows SnapshotCount counts.
        return QString::fromStdString(Sql("select snapshot_id from snapshots where status=1 order by snapshot_id desc limit 1;"));
    }
    int SnapshotCount() const { return std::stoi(Sql("select count(*) from snapshots where status=1;")); }
    QList<int> SelectedSnapshotRows() const {
        QList<int> rows;
        for (const QModelIndex& index : Find<QListView>(View(), "SnapshotList")->selectionModel()->selectedIndexes()) {
            rows << index.row();
        }
        // A selection model promises no order for its selected indexes, so the rows are sorted to
        // let callers compare with a fixed list such as {0, 1}.
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // Shows the Files tab with its root expanded and gives the named folder below the root.
    ManifestDirectoryNode* ShowFolder(const QString& name) {
        // The steps depend on each other: a hidden tab loads nothing, so the tab is chosen first,
        // then the root must exist before it can be expanded, and its children are read only once
        // they are marked loaded. The returned pointer is not owned by the caller. If no child has
        // the name, a failure is recorded and null is returned.
        Find<QTabWidget>(View(), "DetailTabs")->setCurrentWidget(Find<QWidget>(View(), "FilesTab"));
        EXPECT_TRUE(WaitUntil([&] { return Files()->TreeModel()->Root() != nullptr; }));
        auto* tree = Find<QTreeView>(View(), "FilesTree");
        tree->expand(Files()->TreeModel()->IndexOf(Files()->TreeModel()->Root()));
        EXPECT_TRUE(WaitUntil([&] { return Files()->TreeModel()->Root()->ChildrenLoaded; }));
        for (const auto& child : Files()->TreeModel()->Root()->Children()) {
            if (child->Name == name) return child.get();
        }
        ADD_FAILURE() << "no folder " << name.toStdString();
        return nullptr;
    }
    // Only the menu's own items are searched, by exact text including the dots, and the first
    // match is triggered without opening the menu. A missing item is recorded as a failure but
    // does not stop the test.
    static void Trigger(QMenu* menu, const QString& text) {
        for (QAction* action : menu->actions()) {
            if (action->text() == text) return action->trigger();
        }
        ADD_FAILURE() << "no menu item " << text.toStdString();
    }
    // Waits until a run's outcome box (the title given) was shown.
    bool Finished(const QString& title) const {
        // Only the latest title is compared. If a run ends with another box, the wait lasts for
        // its full limit and then gives false, which is why some callers print LastTitle.
        return WaitUntil([&] { return m_dialogs->LastTitle() == title; }, 60000);
    }

    // One object is shared by the actions that show boxes and the test that reads them, so
    // LastTitle sees what the window's commands produced.
    std::shared_ptr<ScriptedDialogs> m_dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<MainWindow> m_window;
};

TEST_F(MainViewEndToEndTest, AfterASaveTheNewSnapshotIsTheOnlySelection) {
    Put("a.txt", "one\n");
    SaveOk();
    Put("b.txt", "two\n");
    SaveOk();
    Open();
    // Both snapshots selected before the save.
    auto* list = Find<QListView>(View(), "SnapshotList");
    // Open leaves row 0 selected. The plain Select flag adds row 1 without clearing it, which
    // gives {0, 1}.
    list->selectionModel()->select(list->model()->index(1, 0), QItemSelectionModel::Select);
    ASSERT_TRUE(WaitUntil([&] { return SelectedSnapshotRows() == QList<int>({0, 1}); }));

    Put("c.txt", "three\n");
    View()->findChild<QAction*>("MenuWorkspaceSave")->trigger();
    ASSERT_TRUE(Finished("Save completed"));
    EXPECT_EQ(SnapshotCount(), 3);
    // Row count and selection are awaited together because the list may be refreshed after the
    // outcome box. The new snapshot takes row 0 and pushes the old ones down, so a kept selection
    // would show as {1, 2} and not {0}.
    ASSERT_TRUE(WaitUntil([&] { return View()->Rows()->size() == 3 && SelectedSnapshotRows() == QList<int>{0}; }));
    EXPECT_EQ(View()->Rows()->at(0).SnapshotId(), NewestId());
    EXPECT_EQ(View()->PrimaryIndex(), 0);
}

TEST_F(MainViewEndToEndTest, ListRestoreBringsBackTheSavedFile) {
    Put("src/a.c", "int a;\n");
    Put("src/b.c", "int b;\n");
    SaveOk();
    // The hash is taken before the edit. The output of sha256sum includes the file name, so the
    // later comparison must use the same relative path.
    const std::string saved = Shell("sha256sum src/a.c");
    Put("src/a.c", "int a = 2;\n");
    Put("src/b.c", "int b = 2;\n");
    Open();

    auto* list = Find<QListView>(View(), "FilesList");
    Files()->SetTreeSelectionToSingle(ShowFolder("src"), true, true);
    // Both conditions are needed: the row count alone could be met while a listing is still
    // running.
    ASSERT_TRUE(WaitUntil([&] { return !Files()->IsListingInProgress() && list->model()->rowCount() == 2; }));
    const QModelIndex a = list->model()->index(0, 0);
    ASSERT_EQ(a.data().toString(), "a.c");
    // ClearAndSelect leaves a.c as the sole selected row, so the restore has one file to act on
    // and b.c must keep its edited text.
    list->selectionModel()->setCurrentIndex(a, QItemSelectionModel::ClearAndSelect);
    Trigger(Files()->ListMenu(), "Restore...");

    ASSERT_TRUE(Finished("Restore completed")) << m_dialogs->LastTitle().toStdString();
    EXPECT_EQ(Shell("sha256sum src/a.c"), saved);
    // Only the chosen file came back.
    EXPECT_EQ(kavel::test::TrimNewline(Shell("cat src/b.c")), "int b = 2;");
}

TEST_F(MainViewEndToEndTest, TreeValidateRunsKavelWithTheFolder) {
    Put("docs/readme.md", "# readme\n");
    Put("src/a.c", "int a;\n");
    SaveOk();
    const QString id = NewestId();
    Open();

    // The run goes to the fake, which logs its arguments.
    FakeWorkspace fake;
    // The program is switched only after SaveOk and Open, so the snapshot and its id come from the
    // real kavel while the validate run goes to the fake.
    KavelProgramScope program(FakeKavelPath());
    Files()->SetTreeSelectionToSingle(ShowFolder("docs"), true, true);
    Trigger(Files()->TreeMenu(), "Validate...");
    ASSERT_TRUE(Finished("Validate completed")) << m_dialogs->LastTitle().toStdString();
    // Comparing with a one-element list also proves that there was exactly one run. The folder is
    // passed relative to the root, as "docs", together with the space and the snapshot id.
    EXPECT_EQ(fake.Runs(), QStringList{"validate --space main " + id + " --dir docs"});
    EXPECT_EQ(fake.Log().first(), "cwd=" + Ws());
}

} // namespace
} // namespace kavel::gui::test
