// The delete-snapshots window, the space manager and the GC dialog over a workspace made by the real
// kavel: the bulk delete of two of three snapshots, and the three windows as the main window opens
// them (modal over it, on the main view's services).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QListView>
#include <QTest>

#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Views/Interaction/MainViewCommands.h"
#include "gui/Views/Main/MainWindow.h"
#include "gui/Views/Maintenance/DeleteSnapshotsWindow.h"
#include "gui/Views/Maintenance/GcWindow.h"
#include "gui/Views/Maintenance/SpaceWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

// Three snapshots ID0 (newest), ID1, ID2 in main, and an empty space "other".
class MaintenanceWindowsEndToEndTest : public GuiWorkspaceFixture {
protected:
    // The state comes from ServiceFactory and is shared between tests, so its path is emptied here
    // and again in TearDown; a path left over would reach the next test. Each test then opens its
    // own windows over the finished workspace.
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        // The content differs each time, so each save has a change to store.
        for (const char* content : {"one", "two", "three"}) {
            Put("notes/plan.txt", content);
            SaveOk();
        }
        ASSERT_EQ(Kavel({"space", "create", "other"}).exitCode, 0);
        // Ids begin with their UTC time, so falling text order is newest first. The split skips
        // the empty piece after the last line.
        const QStringList ids =
            QString::fromStdString(Sql("select snapshot_id from snapshots where space='main' and status=1 "
                                       "order by snapshot_id desc;"))
                .split('\n', Qt::SkipEmptyParts);
        // A fatal failure in SetUp keeps the test body from running, so tests can index m_ids[0]
        // to m_ids[2] without a check.
        ASSERT_EQ(ids.size(), 3);
        m_ids = ids;
        ServiceFactory::State()->SetWorkspacePath(QString(), false);
        ServiceFactory::State()->SetSpaceName(QStringLiteral("main"), false);
        m_dialogs->OnProgress = [](ProgressWindow* window) { window->setAttribute(Qt::WA_DeleteOnClose, false); };
    }
    void TearDown() override {
        // The windows use the workspace and the shared services, so they go before the base class
        // takes its part down.
        delete m_window.data();
        m_main.reset();
        for (const auto& window : m_dialogs->Progress) delete window.data();
        ServiceFactory::State()->SetWorkspacePath(QString(), false);
        GuiWorkspaceFixture::TearDown();
    }
    // Reads the disk itself, one folder per snapshot named by its id, so a delete is proven apart
    // from what the window lists.
    QStringList SnapshotFolders() const {
        return QDir(Ws() + "/.kavel/snapshots/main").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }
    // The visible top-level window of type T (a window the main window owns is one of its children).
    template <typename T>
    T* OpenWindow() const {
        // Closed windows may linger until they are deleted; the visibility check passes over them,
        // so null means that no such window is open.
        for (QWidget* widget : QApplication::allWidgets()) {
            if (auto* window = qobject_cast<T*>(widget); window != nullptr && window->isVisible()) return window;
        }
        return nullptr;
    }

    QStringList m_ids;
    std::shared_ptr<ScriptedDialogs> m_dialogs = std::make_shared<ScriptedDialogs>();
    QPointer<DeleteSnapshotsWindow> m_window;
    std::unique_ptr<MainWindow> m_main;
};

TEST_F(MaintenanceWindowsEndToEndTest, BulkDeleteOfTheNewestAndTheOldest) {
    const MainViewComposition composition = GuiCompositionRoot::CreateMainViewComposition();
    // A reference into composition, which therefore has to live as long as the services are read
    // through it.
    const MainViewServices& services = composition.Services;
    m_window = new DeleteSnapshotsWindow(services.State, services.Paths, services.IndexService, services.Commands, Ws(),
                                         QStringLiteral("main"));
    m_window->UseSeams({m_dialogs, nullptr, nullptr});
    m_dialogs->Owner = m_window;
    m_window->show();
    Await(m_window->OpenedAsync());
    auto* combo = Find<QComboBox>(m_window.data(), "SpaceCombo");
    EXPECT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->currentText(), QStringLiteral("main"));

    auto* list = Find<QListView>(m_window.data(), "SnapshotList");
    ASSERT_EQ(list->model()->rowCount(), 3);
    // Ctrl adds the second row to the first; leaving out row 1 shows that a gap in the selection
    // is respected.
    for (const int row : {0, 2}) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          list->visualRect(list->model()->index(row, 0)).center());
    }
    auto* status = Find<QLabel>(m_window.data(), "StatusText");
    EXPECT_EQ(status->text(), QStringLiteral("2 selected"));

    Await(m_window->OnDeleteClick());
    ProgressWindow* progress = m_dialogs->Progress.back();
    // The OnProgress hook keeps the progress window alive after it closes, so its log can still be
    // read; the flush brings in text still waiting.
    progress->FlushPendingToUi(true);
    const QString log = progress->LogTextForTesting();
    const qsizetype first = log.indexOf("[1/2] delete " + m_ids[0]);
    const qsizetype second = log.indexOf("[2/2] delete " + m_ids[2]);
    EXPECT_GE(first, 0) << log.toStdString();
    EXPECT_GT(second, first);
    // kavel's own report of each run lands under its line.
    EXPECT_GT(log.indexOf("Snapshot    : " + m_ids[0]), first);
    EXPECT_GT(log.indexOf("Snapshot    : " + m_ids[2]), second);

    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Delete completed"));
    EXPECT_TRUE(m_dialogs->Last().Details.value_or(QString()).endsWith(QStringLiteral("\n\nDeleted:\n2")));
    // The middle snapshot remains, on disk and in the reloaded list.
    EXPECT_EQ(SnapshotFolders(), QStringList{m_ids[1]});
    ASSERT_EQ(list->model()->rowCount(), 1);
    EXPECT_EQ(m_window->VisibleSnapshots()->first().SnapshotId(), m_ids[1]);
    EXPECT_TRUE(m_window->GetSelectedSnapshots().isEmpty());
    EXPECT_EQ(status->text(), QStringLiteral("Use Ctrl/Shift to select multiple snapshots."));
}

TEST_F(MaintenanceWindowsEndToEndTest, TheMainWindowOpensEachWindowModalOverItself) {
    auto composition = NewMainComposition();
    m_main = std::make_unique<MainWindow>(new MainView(composition));
    m_main->show();
    ServiceFactory::State()->SetWorkspacePath(Ws(), true);
    // The view has to take in the new path before an action is triggered.
    ASSERT_TRUE(WaitUntil([&] { return m_main->View()->PrimaryIndex() == 0; }));

    // Delete multiple: the window lists the main view's space and reloads the main view on closing.
    Find<QAction>(m_main->View(), "CtxDeleteMultiple")->trigger();
    DeleteSnapshotsWindow* deleting = nullptr;
    // The window may open some time after trigger(); the predicate stores the pointer as it polls,
    // so it is set once the wait succeeds.
    ASSERT_TRUE(WaitUntil([&] { return (deleting = OpenWindow<DeleteSnapshotsWindow>()) != nullptr; }));
    EXPECT_EQ(deleting->windowModality(), Qt::WindowModal);
    EXPECT_EQ(deleting->parentWidget(), m_main.get());
    ASSERT_TRUE(WaitUntil([&] { return deleting->VisibleSnapshots()->size() == 3; }));
    EXPECT_EQ(Find<QComboBox>(deleting, "SpaceCombo")->currentText(), QStringLiteral("main"));
    // Closing it reloads the main view's snapshots (a new rows instance).
    const SnapshotRows shown = m_main->View()->Rows();
    deleting->close();
    // Nothing was deleted, so the reloaded list has the same ids and only its instance tells the
    // reload. The gate must be free as well, or the next action would be triggered while this
    // command still holds it. The pointer deleting is not used after this point.
    ASSERT_TRUE(WaitUntil([&] {
        return OpenWindow<DeleteSnapshotsWindow>() == nullptr && !m_main->View()->Commands().Gate().IsTaken() &&
               m_main->View()->Rows() != shown;
    }));

    Find<QAction>(m_main->View(), "MenuEditSpace")->trigger();
    SpaceWindow* spaces = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (spaces = OpenWindow<SpaceWindow>()) != nullptr; }));
    EXPECT_EQ(spaces->windowModality(), Qt::WindowModal);
    // The rows are the spaces main and other.
    ASSERT_TRUE(WaitUntil([&] { return spaces->Model().rowCount() == 2; }));
    const SnapshotRows listed = m_main->View()->Rows();
    // Escape closes the space manager, unlike the other two windows, where the key does nothing.
    QTest::keyClick(spaces, Qt::Key_Escape);
    ASSERT_TRUE(WaitUntil([&] {
        return OpenWindow<SpaceWindow>() == nullptr && !m_main->View()->Commands().Gate().IsTaken() &&
               m_main->View()->Rows() != listed;
    }));

    Find<QAction>(m_main->View(), "MenuWorkspaceGC")->trigger();
    GcWindow* gc = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (gc = OpenWindow<GcWindow>()) != nullptr; }));
    EXPECT_EQ(gc->windowModality(), Qt::WindowModal);
    EXPECT_EQ(gc->WorkspacePath(), Ws());
    gc->close();
    // Closing without a run has to free the gate too; a reload of the rows is not part of this
    // check.
    ASSERT_TRUE(WaitUntil([&] { return OpenWindow<GcWindow>() == nullptr && !m_main->View()->Commands().Gate().IsTaken(); }));
}

} // namespace
} // namespace kavel::gui::test
