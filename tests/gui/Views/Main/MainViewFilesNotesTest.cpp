// The main view's Files and Notes tabs over a workspace saved by the real kavel.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTreeView>

#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Views/Interaction/FilesTabPresenter.h"
#include "gui/Views/Interaction/MainViewCommands.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/gui/Views/Interaction/CompareLauncherTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

// Clears the shared workspace path after each test. The views are locals of the test bodies, so
// they are already destroyed when TearDown runs.
class MainViewFilesNotesTest : public GuiWorkspaceFixture {
protected:
    void TearDown() override {
        ServiceFactory::State()->SetWorkspacePath(QString(), false);
        GuiWorkspaceFixture::TearDown();
    }
};

TEST_F(MainViewFilesNotesTest, TheDetailTabsFollowThePrimarySnapshotAndEmptyOnAWorkspaceChange) {
    Put("src/a.c", "int a;\n");
    Put("docs/readme.md", "# readme\n");
    // The text given with -m is what the Notes tab must show later.
    ASSERT_EQ(Save({"-m", "hello"}).exitCode, 0);
    const QString id = QString::fromStdString(Sql("select snapshot_id from snapshots where status=1"));
    // The path is set before the view is built, so the view has to pick up the workspace that is
    // already there, without a later change to prompt it.
    ServiceFactory::State()->SetWorkspacePath(Ws(), false);
    MainView view(NewMainComposition());
    view.resize(990, 690);
    view.show();
    ASSERT_TRUE(WaitUntil([&] { return view.PrimaryIndex() == 0; }));
    auto* tabs = Find<QTabWidget>(&view, "DetailTabs");
    auto* notes = Find<QPlainTextEdit>(&view, "NotesText");
    auto* status = Find<QLabel>(&view, "FilesStatus");

    // Hidden tabs load nothing; choosing one loads it.
    EXPECT_TRUE(notes->toPlainText().isEmpty());
    EXPECT_TRUE(status->text().isEmpty());
    tabs->setCurrentWidget(Find<QWidget>(&view, "NotesTab"));
    ASSERT_TRUE(WaitUntil([&] { return notes->toPlainText() == "hello"; }));
    EXPECT_TRUE(notes->isReadOnly());
    tabs->setCurrentWidget(Find<QWidget>(&view, "FilesTab"));
    ASSERT_TRUE(WaitUntil([&] { return status->text() == "Snapshot: " + id; }));
    auto* tree = Find<QTreeView>(&view, "FilesTree");
    // The top level holds a single "(root)" row even though the snapshot has two folders; src and
    // docs belong below it.
    ASSERT_EQ(tree->model()->rowCount(), 1);
    EXPECT_EQ(tree->model()->index(0, 0).data().toString(), "(root)");

    // Another workspace empties both tabs at once.
    ServiceFactory::State()->SetWorkspacePath(QString(), false);
    // Only the tree is waited for. The status line and the notes are checked right after it
    // without a wait, so they must be emptied no later than the tree.
    ASSERT_TRUE(WaitUntil([&] { return tree->model()->rowCount() == 0; }));
    EXPECT_TRUE(status->text().isEmpty());
    EXPECT_TRUE(notes->toPlainText().isEmpty());
}

TEST_F(MainViewFilesNotesTest, TheFilesTabComparesInsideTheExclusiveRun) {
    Put("src/a.c", "int a;\n");
    ASSERT_EQ(Save().exitCode, 0);
    ServiceFactory::State()->SetWorkspacePath(Ws(), false);
    // This launcher stays open until Finish is called, which lets the test look at the state in
    // the middle of a compare. The other two launchers are separate objects, so a launch sent to
    // one of them would not count in diff->Launches.
    auto diff = std::make_shared<HoldingLauncher>();
    MainView view(NewMainComposition(), nullptr, nullptr,
                  SnapshotCompareLaunchers{diff, std::make_shared<HoldingLauncher>(), std::make_shared<HoldingLauncher>()});
    view.resize(990, 690);
    view.show();
    ASSERT_TRUE(WaitUntil([&] { return view.PrimaryIndex() == 0; }));
    Find<QTabWidget>(&view, "DetailTabs")->setCurrentWidget(Find<QWidget>(&view, "FilesTab"));
    auto* status = Find<QLabel>(&view, "FilesStatus");
    ASSERT_TRUE(WaitUntil([&] { return status->text().startsWith("Snapshot: "); }));
    auto* tree = Find<QTreeView>(&view, "FilesTree");
    // The diff request works on the tree's selected folder, so the root row is made current first.
    tree->setCurrentIndex(tree->model()->index(0, 0));

    // The diff window holds the exclusive run while it is open: an autosave tick is dropped.
    auto open = view.FilesPresenter()->RequestDiffTreeSelectedAsync();
    // There is no wait here: the launch must have happened by the time the request returns its
    // future.
    ASSERT_EQ(diff->Launches.size(), 1) << diff->Messages.join(";").toStdString();
    EXPECT_TRUE(diff->Launches[0].endsWith("||dir")) << diff->Launches[0].toStdString();
    // The gate is taken while the busy overlay stays hidden, so an open diff window blocks other
    // runs without covering the main view.
    EXPECT_TRUE(view.Commands().Gate().IsTaken());
    EXPECT_FALSE(Find<QWidget>(&view, "BusyOverlay")->isVisible());

    // A second request meanwhile shows nothing and clears the status line.
    auto* listStatus = Find<QLabel>(&view, "FilesListStatus");
    // A text is planted first, because a line that was already empty would pass the check below
    // without anything having cleared it.
    listStatus->setText("Loading...");
    auto refused = view.FilesPresenter()->RequestDiffTreeSelectedAsync();
    // The refused request must be finished as soon as it returns; it does not queue behind the
    // open one.
    EXPECT_TRUE(refused.isFinished());
    EXPECT_EQ(diff->Launches.size(), 1);
    EXPECT_TRUE(listStatus->text().isEmpty());

    // Ending the held launch lets the first request complete. The gate is read only after that
    // future has finished, as the run keeps it until its end.
    diff->Finish();
    ASSERT_TRUE(WaitFinished(open));
    EXPECT_FALSE(view.Commands().Gate().IsTaken());
    // The path is cleared here while the view still exists. TearDown clears it again, which covers
    // a test that an ASSERT left early.
    ServiceFactory::State()->SetWorkspacePath(QString(), false);
}

} // namespace
} // namespace kavel::gui::test
