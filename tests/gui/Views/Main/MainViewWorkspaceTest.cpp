// The main view over workspaces made by the real kavel: spaces and snapshots, selection roles,
// reloads, the Overview and the application state.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <algorithm>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTabBar>
#include <QTabWidget>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <QtConcurrent/QtConcurrentRun>

#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Views/Interaction/FileListEntryView.h"
#include "gui/Views/Interaction/SnapshotSelectionCoordinator.h"
#include "gui/Views/Main/MainWindow.h"
#include "gui/Views/SnapshotList/SnapshotCardList.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

// The keys pressed on a widget that reached it.
class KeyRecorder : public QObject {
public:
    QList<int> keys;
    // Returning false lets the event go on to the widget. The filter runs before the widget's own
    // handling, so a key missing from the list was taken before it got here.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) keys << static_cast<QKeyEvent*>(event)->key();
        return false;
    }
};

// Opens the main window over the fixture's workspace by way of the application state, as the view
// is never given a path directly. That state outlives a test, so SetUp and TearDown both reset it
// to no workspace and the space "main"; otherwise a new view would start from what the last test
// left.
class MainViewWorkspaceTest : public GuiWorkspaceFixture {
protected:
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        State()->SetWorkspacePath(QString(), false);
        State()->SetSpaceName(QStringLiteral("main"), false);
    }
    void TearDown() override {
        // The window goes first, so no view is left to react when the state is reset and the base
        // fixture is torn down.
        m_window.reset();
        State()->SetWorkspacePath(QString(), false);
        State()->SetSpaceName(QStringLiteral("main"), false);
        GuiWorkspaceFixture::TearDown();
    }
    static AppStateService* State() { return ServiceFactory::State(); }

    // Three saves and a second space "beta".
    void MakeHistory() {
        // Each save changes the same file, which gives three snapshots whose newest holds one
        // file. Space beta gets no snapshots, and a later test relies on it being empty.
        for (const char* content : {"one", "two", "three"}) {
            Put("a.txt", content);
            SaveOk();
        }
        ASSERT_EQ(Kavel({"space", "create", "beta"}).exitCode, 0);
    }

    // The window is shown without a workspace, then the path is set with true so that the view
    // loads by following the change. This returns before the load has ended, so callers wait with
    // Loaded(). The view belongs to m_window.
    MainView* Open(const QString& workspace) {
        m_window = std::make_unique<MainWindow>(new MainView(NewMainComposition()));
        m_window->show();
        State()->SetWorkspacePath(workspace, true);
        return View();
    }
    MainView* View() const { return m_window->View(); }
    QListView* List() const { return Find<QListView>(View(), "SnapshotList"); }
    QComboBox* Spaces() const { return Find<QComboBox>(View(), "SpaceCombo"); }
    QString Text(const char* name) const { return Find<QLabel>(View(), name)->text(); }

    QStringList ListedIds() const {
        QStringList ids;
        for (const SnapshotListItem& row : *View()->Rows()) ids << row.SnapshotId();
        return ids;
    }
    QList<int> SelectedRows() const {
        // Qt gives selected indexes in no fixed order, so they are sorted and the order of the
        // clicks does not matter to a comparison.
        QList<int> rows;
        for (const QModelIndex& index : List()->selectionModel()->selectedIndexes()) rows << index.row();
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    QString RoleOf(int row) const { return View()->SnapshotModel().ItemClass(row); }
    int PrimaryRow() const { return View()->PrimaryIndex(); }
    // Gives -1 when there is no secondary snapshot.
    int SecondaryRow() const { return View()->GetIndexOfItem(View()->SelectionCoordinator().Secondary()); }
    // The row count alone is not enough, since the tests go on to use the selection and the
    // Overview. Three rows with an empty OvSnapshotId still count as not loaded. An empty list
    // never passes, as one row must be selected; tests wait for Rows() to be empty instead.
    bool Loaded(int rows) const {
        return View()->Rows()->size() == rows && SelectedRows().size() == 1 && !Text("OvSnapshotId").isEmpty();
    }
    // Asks the kavel program itself, so the expected ids and their order do not come from the code
    // under test. Output that is no valid JSON gives an empty list.
    QStringList HistoryIds() const {
        const auto result = Kavel({"history", "list", "--json"});
        const QJsonArray items = QJsonDocument::fromJson(QByteArray::fromStdString(result.out)).object()["items"].toArray();
        QStringList ids;
        for (const QJsonValue& item : items) ids << item.toObject()["snapshotId"].toString();
        return ids;
    }
    // Sends a real mouse click, so the selection passes through the list's own handling of
    // modifiers. The row's rectangle is in viewport coordinates, which is why the viewport is the
    // target.
    void Click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const {
        const QRect rect = List()->visualRect(List()->model()->index(row, 0));
        QTest::mouseClick(List()->viewport(), Qt::LeftButton, modifiers, rect.center());
    }

    std::unique_ptr<MainWindow> m_window;
};

TEST_F(MainViewWorkspaceTest, ShowsSpacesSnapshotsAndTheNewestSnapshotsOverview) {
    MakeHistory();
    Open(Ws());
    ASSERT_TRUE(WaitUntil([&] { return Loaded(3); }));

    QStringList spaces;
    for (int i = 0; i < Spaces()->count(); ++i) spaces << Spaces()->itemText(i);
    // The spaces are listed by name, not by age: beta was created last but comes first, while main
    // stays the current one.
    EXPECT_EQ(spaces, QStringList({"beta", "main"}));
    EXPECT_EQ(Spaces()->currentText(), QStringLiteral("main"));

    EXPECT_EQ(ListedIds(), HistoryIds());
    EXPECT_EQ(SelectedRows(), QList<int>{0});
    EXPECT_EQ(PrimaryRow(), 0);
    EXPECT_EQ(RoleOf(0), QStringLiteral("KavelPrimary"));

    const SnapshotListItem& newest = View()->Rows()->at(0);
    EXPECT_EQ(Text("DetailHeaderSpace"), QStringLiteral("main"));
    EXPECT_EQ(Text("DetailHeaderSeparator"), QStringLiteral(">"));
    EXPECT_EQ(Text("DetailHeaderDate"), newest.CreatedLocalText());
    EXPECT_EQ(Text("OvSnapshotId"), newest.SnapshotId());
    EXPECT_EQ(Text("OvSpace"), QStringLiteral("main"));
    EXPECT_EQ(Text("OvFiles"), QStringLiteral("1"));
    // The three labels joined must give back the whole formatted size, as "1.5", " " and "KB" give
    // "1.5 KB".
    EXPECT_EQ(Text("OvTotalSizeValue") + Text("OvTotalSizeSpacer") + Text("OvTotalSizeUnit"),
              FileListEntryView::FormatBytes(newest.TotalBytes()));
    EXPECT_FALSE(Text("OvVersion").isEmpty());

    // The Files tab loads the primary snapshot's folders when it is shown.
    Find<QTabWidget>(View(), "DetailTabs")->setCurrentWidget(Find<QWidget>(View(), "FilesTab"));
    auto* tree = Find<QTreeView>(View(), "FilesTree");
    // The tree may have no model until the folders arrive, so that is tested before the rows are
    // counted.
    EXPECT_TRUE(WaitUntil([&] { return tree->model() != nullptr && tree->model()->rowCount() > 0; }));
}

TEST_F(MainViewWorkspaceTest, AtMostTwoSnapshotsAreSelectedAndTheirRolesFollowTheSelection) {
    MakeHistory();
    Open(Ws());
    ASSERT_TRUE(WaitUntil([&] { return Loaded(3); }));

    // Row 0 is already selected by the load, so this click adds a second row and the first stays
    // primary.
    Click(1, Qt::ControlModifier);
    EXPECT_EQ(SelectedRows(), QList<int>({0, 1}));
    EXPECT_EQ(PrimaryRow(), 0);
    EXPECT_EQ(SecondaryRow(), 1);

    // A third row with Ctrl is taken back at once; the first two keep their roles.
    Click(2, Qt::ControlModifier);
    EXPECT_EQ(SelectedRows(), QList<int>({0, 1}));
    EXPECT_EQ(PrimaryRow(), 0);
    EXPECT_EQ(SecondaryRow(), 1);
    EXPECT_EQ(RoleOf(0), QStringLiteral("KavelPrimary"));
    EXPECT_EQ(RoleOf(1), QStringLiteral("KavelSecondary"));
    EXPECT_EQ(RoleOf(2), QString());

    // Deselecting the primary makes the other one primary, with no secondary.
    Click(0, Qt::ControlModifier);
    EXPECT_EQ(SelectedRows(), QList<int>{1});
    EXPECT_EQ(PrimaryRow(), 1);
    EXPECT_EQ(SecondaryRow(), -1);
    EXPECT_EQ(RoleOf(0), QString());
    EXPECT_EQ(RoleOf(1), QStringLiteral("KavelPrimary"));
    EXPECT_EQ(Text("OvSnapshotId"), View()->Rows()->at(1).SnapshotId());

    // Selecting all at once keeps two.
    List()->selectAll();
    // Which second row is kept is left open; the primary must still be row 1.
    EXPECT_EQ(SelectedRows().size(), 2);
    EXPECT_EQ(PrimaryRow(), 1);
}

TEST_F(MainViewWorkspaceTest, ReloadsKeepTheSelectionByIdOrSelectTheNewest) {
    MakeHistory();
    Open(Ws());
    ASSERT_TRUE(WaitUntil([&] { return Loaded(3); }));
    // Neither selected row is the newest, so a kept selection cannot be confused with the default
    // of row 0.
    Click(1);
    Click(2, Qt::ControlModifier);
    // The ids are noted before the save, because the new snapshot takes row 0 and moves rows 1 and
    // 2 to 2 and 3.
    const QString first = View()->Rows()->at(1).SnapshotId();
    const QString second = View()->Rows()->at(2).SnapshotId();

    Put("b.txt", "four");
    SaveOk();
    ASSERT_TRUE(WaitFinished(View()->ReloadSnapshotsAsync(false)));
    ASSERT_EQ(View()->Rows()->size(), 4);
    EXPECT_EQ(SelectedRows(), QList<int>({2, 3}));
    EXPECT_EQ(View()->Rows()->at(2).SnapshotId(), first);
    EXPECT_EQ(View()->Rows()->at(3).SnapshotId(), second);
    EXPECT_EQ(PrimaryRow(), 2);
    EXPECT_EQ(SecondaryRow(), 3);
    EXPECT_EQ(RoleOf(2), QStringLiteral("KavelPrimary"));
    EXPECT_EQ(Text("OvSnapshotId"), first);

    // With true the old selection is dropped for the newest snapshot; with false, above, it is
    // found again by id.
    ASSERT_TRUE(WaitFinished(View()->ReloadAllAsync(true)));
    EXPECT_EQ(SelectedRows(), QList<int>{0});
    EXPECT_EQ(PrimaryRow(), 0);
    EXPECT_EQ(SecondaryRow(), -1);
    EXPECT_EQ(RoleOf(3), QString());
}

TEST_F(MainViewWorkspaceTest, AFolderWithoutAWorkspaceShowsNothing) {
    MakeHistory();
    Open(Ws());
    ASSERT_TRUE(WaitUntil([&] { return Loaded(3); }));
    kavel::test::TempDir plain;
    State()->SetWorkspacePath(QString::fromStdString(plain.Path()), true);
    // Setting the path returns no future to wait for, so a reload is started here that the test
    // can await.
    ASSERT_TRUE(WaitFinished(View()->ReloadAllAsync(true)));
    EXPECT_EQ(Spaces()->count(), 0);
    EXPECT_EQ(List()->model()->rowCount(), 0);
    EXPECT_TRUE(View()->Rows()->isEmpty());
    EXPECT_EQ(PrimaryRow(), -1);
    for (const char* name : {"DetailHeaderSpace", "DetailHeaderSeparator", "OvSnapshotId", "OvFiles", "OvSpace",
                             "OvTotalSizeValue", "OvTotalSizeUnit"}) {
        EXPECT_EQ(Text(name), QString()) << name;
    }
}

// A snapshot list that cannot be read says why in the list's place, instead of showing no snapshots;
// once the manifest reads again, the list is back.
TEST_F(MainViewWorkspaceTest, ASnapshotListThatCannotBeReadSaysWhyInItsPlace) {
    MakeHistory();
    Open(Ws());
    ASSERT_TRUE(WaitUntil([&] { return Loaded(3); }));
    auto* failure = Find<QLabel>(View(), "SnapshotListFailure");
    EXPECT_FALSE(failure->isVisible());
    // The checkpoint first moves pending changes into manifest.db, so the saved copy is complete
    // on its own. The companion files are removed so that they do not stand beside the
    // replacement, 4096 bytes of "x", which SQLite rejects as no database.
    Shell("cd .kavel/store/manifests && sqlite3 manifest.db 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null && "
          "mv manifest.db saved.db && rm -f manifest.db-wal manifest.db-shm && head -c 4096 /dev/zero | tr '\\0' x > "
          "manifest.db");
    ASSERT_TRUE(WaitFinished(View()->ReloadAllAsync(true)));
    EXPECT_TRUE(failure->isVisible());
    EXPECT_FALSE(List()->isVisible());
    EXPECT_EQ(failure->text(), QStringLiteral("The snapshots could not be read:\nThe manifest database is damaged (file "
                                              "is not a database). Run 'kavel verify'."));
    // As plain text, a "<" or "&" in an error message is shown as it is and not read as markup.
    EXPECT_EQ(failure->textFormat(), Qt::PlainText);
    EXPECT_TRUE(View()->Rows()->isEmpty());

    Shell("cd .kavel/store/manifests && mv saved.db manifest.db");
    ASSERT_TRUE(WaitFinished(View()->ReloadAllAsync(true)));
    ASSERT_TRUE(WaitUntil([&] { return Loaded(3); }));
    EXPECT_FALSE(failure->isVisible());
    EXPECT_TRUE(List()->isVisible());
}

TEST_F(MainViewWorkspaceTest, FollowsTheApplicationState) {
    MakeHistory();
    Open(Ws());
    ASSERT_TRUE(WaitUntil([&] { return Loaded(3); }));

    // Blanks around a path name another folder (a folder name may begin or end with spaces): the view
    // leaves the workspace, and comes back to it with the exact path.
    State()->SetWorkspacePath(Ws() + QStringLiteral(" "), true);
    ASSERT_TRUE(WaitUntil([&] { return View()->Rows()->isEmpty(); }));
    State()->SetWorkspacePath(Ws(), true);
    ASSERT_TRUE(WaitUntil([&] { return Loaded(3); }));
    // Lets what remains of the reload run out first, so the spies below count only what the next
    // steps cause.
    Settle(100);
    // Refilling the combo box would remove its rows, so a count of zero means the space list was
    // left alone.
    QSignalSpy spaceResets(Spaces()->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy listResets(List()->model(), &QAbstractItemModel::modelReset);

    // Choosing another space of the same workspace makes it current and reloads the snapshot list only.
    Spaces()->setCurrentText(QStringLiteral("beta"));
    EXPECT_EQ(State()->SpaceName(), QStringLiteral("beta"));
    // The reset shows that the reload for beta took place, and the empty rows that it was beta's
    // list.
    ASSERT_TRUE(WaitUntil([&] { return listResets.count() > 0 && View()->Rows()->isEmpty(); }));
    Settle(100);
    EXPECT_EQ(spaceResets.count(), 0);
    EXPECT_EQ(Text("OvSnapshotId"), QString());

    // A change raised on a worker thread is handled on the UI thread.
    QThread* handledOn = nullptr;
    // With the view as context object, Qt runs the lambda on the view's thread, even when the
    // signal comes from another one.
    QObject::connect(State(), &AppStateService::Changed, View(), [&] { handledOn = QThread::currentThread(); });
    const int resetsBefore = listResets.count();
    auto raised = QtConcurrent::run([] { State()->SetSpaceName(QStringLiteral("main"), true); });
    // The event loop has to run here for the queued change to arrive; waitForFinished() processes
    // no events, so it comes after.
    ASSERT_TRUE(WaitUntil([&] { return handledOn != nullptr && listResets.count() > resetsBefore; }));
    raised.waitForFinished();
    EXPECT_EQ(handledOn, qApp->thread());
    EXPECT_EQ(spaceResets.count(), 0);
}

TEST_F(MainViewWorkspaceTest, F6MovesTheFocusToTheSelectedTabHeader) {
    Open(Ws());
    m_window->activateWindow();
    // A widget reports focus only while its window is the active one.
    QApplication::setActiveWindow(m_window.get());
    auto* tabs = Find<QTabWidget>(View(), "DetailTabs");
    // The box must be visible to take the focus, so its tab is chosen first; F6 should then lead
    // to that tab's header.
    tabs->setCurrentWidget(Find<QWidget>(View(), "FilesTab"));
    auto* search = Find<QLineEdit>(View(), "FilesSearchBox");
    search->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return search->hasFocus(); }, 2000));
    KeyRecorder received;
    search->installEventFilter(&received);
    QTest::keyClick(search, Qt::Key_F6);
    EXPECT_TRUE(tabs->tabBar()->hasFocus());
    EXPECT_FALSE(received.keys.contains(Qt::Key_F6));
    // keyClick sends to the given widget even though the focus has moved to the tab bar. This also
    // proves that the recorder works, so the missing F6 means something.
    QTest::keyClick(search, Qt::Key_B);  // other keys reach the box
    EXPECT_TRUE(received.keys.contains(Qt::Key_B));
}

} // namespace
} // namespace kavel::gui::test
