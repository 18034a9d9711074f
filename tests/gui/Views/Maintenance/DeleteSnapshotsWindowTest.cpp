// The delete-snapshots window: its space box, filter and multi-selection over a scripted snapshot
// index, and the bulk delete behind Delete run with the fake kavel and scripted message boxes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <map>

#include "gui/Commands/CommandService.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Views/Maintenance/DeleteSnapshotsWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

// A snapshot id as kavel draws it: the UTC time with its milliseconds, then a GUID ending in tail.
QString Id(int second, const char* guidHead) {
    // Id(3, "0190aaaa") gives 20260301T091503103Z_0190aaaa-0000-7000-8000-000000000003: the second
    // padded to two digits, the milliseconds as 100 plus the second, and the second again as the
    // tail. A larger second sorts later as text, so lists written with falling seconds are newest
    // first.
    return QStringLiteral("20260301T0915%1%2Z_%3-0000-7000-8000-00000000%4")
        .arg(second, 2, 10, QLatin1Char('0'))
        .arg(100 + second, 3, 10, QLatin1Char('0'))
        .arg(QLatin1String(guidHead))
        .arg(second, 4, 10, QLatin1Char('0'));
}

// The index service with scripted spaces and snapshots (ids newest first, per space).
class StubIndex final : public WorkspaceSnapshotIndexService {
public:
    StubIndex() : WorkspaceSnapshotIndexService(ServiceFactory::Paths(), ServiceFactory::ManifestStore()) {}
    QStringList ListSpaces(const QString&) const override {
        ++SpaceLoads;
        return Spaces;
    }
    // A space without an entry gives an empty list, not an error. The lookup uses find because the
    // method is const and operator[] would insert; keys are compared with case, so Main and main
    // are separate spaces.
    QList<SnapshotListItem> ListSnapshots(const QString&, const QString& space) const override {
        ++SnapshotLoads;
        QList<SnapshotListItem> items;
        const auto found = Ids.find(space);
        if (found == Ids.end()) return items;
        for (const QString& id : found->second) items.append(SnapshotListItem(space, id, 1, 0, QString(), 1, 1));
        return items;
    }

    QStringList Spaces{QStringLiteral("main")};
    std::map<QString, QStringList> Ids;
    // The counters let a test prove that the index was not asked, or that a reload took place.
    // They are mutable because the overrides are const, and atomic so that a load on another
    // thread is counted without a race.
    mutable std::atomic<int> SpaceLoads{0};
    mutable std::atomic<int> SnapshotLoads{0};
};

// A test first changes m_index, m_state or the fake's environment, then calls Open(), acts through
// the real controls (CtrlClick, SelectAll, Filter) or OnDeleteClick(), and reads the outcome from
// three places: m_dialogs for the message boxes, Log() for the progress text and m_ws.Runs() for
// the commands that were started.
class DeleteSnapshotsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state.SetWorkspacePath(m_ws.Path(), false);
        m_state.SetSpaceName(QStringLiteral("main"), false);
        m_index->Ids[QStringLiteral("main")] = {m_a, m_b, m_c};
        // Progress windows stay alive after closing, so their logs can be read.
        m_dialogs->OnProgress = [](ProgressWindow* window) { window->setAttribute(Qt::WA_DeleteOnClose, false); };
    }
    void TearDown() override {
        // The window holds a plain pointer to m_state, so it must go before the members are
        // destroyed. m_window is a QPointer and reads null once its window is deleted, so a test
        // that has already deleted it causes no second delete here.
        delete m_window.data();
        for (const auto& window : m_dialogs->Progress) delete window.data();
    }

    // The window over the scripted index, shown and loaded.
    DeleteSnapshotsWindow& Open(const QString& initialSpace = QStringLiteral("main"),
                                std::optional<QString> path = std::nullopt) {
        // Without a path the fixture's workspace is used; an empty QString is a given path and is
        // passed on as it is. m_window remembers just the latest window, so a test that calls
        // Open() again deletes the earlier one first.
        m_window = new DeleteSnapshotsWindow(&m_state, ServiceFactory::Paths(), m_index, m_runner,
                                             path.value_or(m_ws.Path()), initialSpace);
        // The scripted dialogs must be in place before show(), and the wait on OpenedAsync() ends
        // with the first load done, so callers can check rows and selection at once.
        m_window->UseSeams({m_dialogs, nullptr, nullptr});
        m_dialogs->Owner = m_window;
        m_window->show();
        Await(m_window->OpenedAsync());
        return *m_window;
    }
    template <typename T>
    T* Get(const char* name) const {
        return Find<T>(m_window.data(), name);
    }
    QStringList Rows() const {
        QStringList ids;
        for (const SnapshotListItem& item : *m_window->VisibleSnapshots()) ids << item.SnapshotId();
        return ids;
    }
    QStringList Selected() const {
        QStringList ids;
        for (const SnapshotListItem& item : m_window->GetSelectedSnapshots()) ids << item.SnapshotId();
        return ids;
    }
    QString Status() const { return Get<QLabel>("StatusText")->text(); }
    // Toggles one row with a real mouse event, leaving the other selected rows as they are. An
    // ASSERT in a helper returns from the helper alone: for an id that is not visible the failure
    // is recorded, no click is sent and the test goes on.
    void CtrlClick(const QString& id) {
        auto* list = Get<QListView>("SnapshotList");
        const int row = static_cast<int>(Rows().indexOf(id));
        ASSERT_GE(row, 0) << id.toStdString();
        // visualRect is in viewport coordinates, so the click goes to the viewport and not to the
        // list itself.
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, rect.center());
    }
    void SelectAll() { QTest::keyClick(Get<QListView>("SnapshotList"), Qt::Key_A, Qt::ControlModifier); }
    void Filter(const QString& text) { Get<QLineEdit>("FilterBox")->setText(text); }
    ProgressWindow* Progress() const { return m_dialogs->Progress.empty() ? nullptr : m_dialogs->Progress.back().data(); }
    QString Log() const {
        ProgressWindow* progress = Progress();
        if (progress == nullptr) return {};
        progress->FlushPendingToUi(true);
        return progress->LogTextForTesting();
    }
    QString Details(const MessageWindowOptions& shown) const { return shown.Details.value_or(QString()); }
    // The script holds one word per kavel run: with "0 4 0" the first run exits with 0, the second
    // with 4 and a third would exit with 0. Each delete is its own process, so the position in the
    // script is kept in a counter file inside the workspace.
    void ScriptCalls(const QString& script) {
        m_ws.Env().Set("FAKE_KAVEL_CALL_SCRIPT", script);
        m_ws.Env().Set("FAKE_KAVEL_CALL_COUNTER", m_ws.Path() + "/.calls");
    }

    const QString kHint = QStringLiteral("Use Ctrl/Shift to select multiple snapshots.");
    const QString m_a = Id(3, "0190aaaa");
    const QString m_b = Id(2, "0190abcd");
    const QString m_c = Id(1, "0190ffff");
    FakeWorkspace m_ws;
    AppStateService m_state;
    std::shared_ptr<StubIndex> m_index = std::make_shared<StubIndex>();
    std::shared_ptr<CommandService> m_runner = std::make_shared<CommandService>(2000);
    std::shared_ptr<ScriptedDialogs> m_dialogs = std::make_shared<ScriptedDialogs>();
    QPointer<DeleteSnapshotsWindow> m_window;
};

TEST(DeleteSnapshotsWindowConstruction, NamesTheFirstMissingServiceAndStartsIdle) {
    AppStateService state;
    auto index = std::make_shared<StubIndex>();
    auto runner = std::make_shared<CommandService>(2000);
    struct Case {
        bool state, paths, index, commands;
        const char* missing;
    };
    // Arguments are checked in the order state, paths, index, commands. The first three cases lack
    // two or more services and must still name the earliest; the second, for example, lacks paths
    // and index and reports paths.
    for (const Case& c : {Case{false, false, false, false, "state"}, Case{true, false, false, true, "paths"},
                          Case{true, true, false, false, "indexService"}, Case{true, true, true, false, "commands"}}) {
        try {
            DeleteSnapshotsWindow window(c.state ? &state : nullptr, c.paths ? ServiceFactory::Paths() : nullptr,
                                         c.index ? index : nullptr, c.commands ? runner : nullptr, std::nullopt,
                                         std::nullopt);
            ADD_FAILURE() << "constructed without " << c.missing;
        } catch (const ArgumentNullError& error) {
            EXPECT_EQ(error.ParamName(), c.missing);
        }
    }

    // Without services the window only shows itself: nothing loads, Delete does nothing.
    DeleteSnapshotsWindow window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Delete Snapshots"));
    EXPECT_EQ(Find<QLabel>(&window, "StatusText")->text(), QStringLiteral("Use Ctrl/Shift to select multiple snapshots."));
    EXPECT_FALSE(Find<QPushButton>(&window, "DeleteButton")->isEnabled());
    for (const char* name : {"SpaceCombo", "FilterBox", "SnapshotList", "CloseButton"}) {
        EXPECT_TRUE(Find<QWidget>(&window, name)->isEnabled()) << name;
    }
    Await(window.ReloadSpacesAndSnapshotsAsync(true));
    Await(window.OnDeleteClick());
    EXPECT_EQ(Find<QComboBox>(&window, "SpaceCombo")->count(), 0);
    // The stub was handed over only in the fourth case, whose constructor threw over the missing
    // commands; zero loads shows that construction itself reads nothing.
    EXPECT_EQ(index->SpaceLoads, 0);
}

TEST_F(DeleteSnapshotsWindowTest, FilterKeepsTheSelectionOfTheSnapshotsThatStayVisible) {
    Open();
    EXPECT_EQ(Rows(), (QStringList{m_a, m_b, m_c}));
    EXPECT_EQ(Status(), kHint);
    Filter(QStringLiteral("   "));
    EXPECT_EQ(Rows().size(), 3);

    CtrlClick(m_a);
    CtrlClick(m_b);
    EXPECT_EQ(Status(), QStringLiteral("2 selected"));
    EXPECT_TRUE(Get<QPushButton>("DeleteButton")->isEnabled());

    // An upper-cased fragment of an id shows that snapshot; the hidden one leaves the selection.
    Filter(QStringLiteral("0190ABCD"));
    EXPECT_EQ(Rows(), QStringList{m_b});
    EXPECT_EQ(Selected(), QStringList{m_b});
    // Clearing the filter brings the row of m_a back but not its selection: a row hidden once has
    // to be selected again.
    Filter(QString());
    EXPECT_EQ(Rows().size(), 3);
    EXPECT_EQ(Selected(), QStringList{m_b});
    EXPECT_EQ(Status(), QStringLiteral("1 selected"));

    // The date as displayed matches too (its milliseconds in parentheses), the id text does not.
    Filter(QStringLiteral("(101)"));
    // m_c was made with second 1, so its milliseconds are 100 + 1 = 101. Its id holds 101 without
    // parentheses, so the match can come only from the displayed date. The selected m_b is hidden
    // by this filter, which brings back the hint and disables Delete.
    EXPECT_EQ(Rows(), QStringList{m_c});
    EXPECT_EQ(Status(), kHint);
    EXPECT_FALSE(Get<QPushButton>("DeleteButton")->isEnabled());
    Filter(QStringLiteral("nothing like it"));
    EXPECT_TRUE(Rows().isEmpty());
}

TEST_F(DeleteSnapshotsWindowTest, TheSameIdInTwoLetterCasesCountsAsOneSelectedSnapshot) {
    m_index->Ids[QStringLiteral("main")] = {m_a, m_a.toUpper(), m_b};
    Open();
    SelectAll();
    // Three rows give two ids: they are compared without case, and the spelling of the first row
    // is the one kept.
    EXPECT_EQ(Selected(), (QStringList{m_a, m_b}));
    EXPECT_EQ(Status(), QStringLiteral("2 selected"));
    // A filter keeps both rows of that id selected.
    Filter(QStringLiteral("AAAA"));
    // Rows and snapshots are counted apart here: m_b is filtered out, and both remaining rows stay
    // selected although they stand for one snapshot.
    EXPECT_EQ(Get<QListView>("SnapshotList")->selectionModel()->selectedRows().size(), 2);
}

TEST_F(DeleteSnapshotsWindowTest, SpaceBoxFollowsTheInitialSpaceOnceAndTheUsersChoiceAlways) {
    m_index->Spaces = {QStringLiteral("main"), QStringLiteral("other")};
    m_index->Ids[QStringLiteral("other")] = {m_c};
    m_state.SetSpaceName(QStringLiteral("other"), false);
    // An initial space that is not listed selects the first one and leaves the application's alone.
    Open(QStringLiteral("nosuch"));
    auto* combo = Get<QComboBox>("SpaceCombo");
    EXPECT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->currentText(), QStringLiteral("main"));
    EXPECT_EQ(m_state.SpaceName(), QStringLiteral("other"));
    EXPECT_EQ(Rows(), (QStringList{m_a, m_b, m_c}));

    // Picking a space makes it the application's and lists its snapshots with nothing selected.
    m_state.SetSpaceName(QStringLiteral("main"), false);
    // The application's space was set back to main just above, because it already was other and
    // the coming change would not show. All rows are selected so that the switch has a selection
    // to drop.
    SelectAll();
    combo->setCurrentIndex(1);
    EXPECT_EQ(m_state.SpaceName(), QStringLiteral("other"));
    EXPECT_TRUE(WaitUntil([&] { return Rows() == QStringList{m_c}; }));
    EXPECT_EQ(Status(), kHint);
    EXPECT_FALSE(Get<QPushButton>("DeleteButton")->isEnabled());

    // Later loads follow the box; the initial space was used once.
    Await(m_window->ReloadSpacesAndSnapshotsAsync(false));
    // Using the initial space again would land on main, as nosuch is not listed and main comes
    // first.
    EXPECT_EQ(combo->currentText(), QStringLiteral("other"));
}

TEST_F(DeleteSnapshotsWindowTest, SpaceNamesCompareByteForByte) {
    m_index->Spaces = {QStringLiteral("Main"), QStringLiteral("main")};
    m_index->Ids[QStringLiteral("Main")] = {m_c};
    Open(QStringLiteral("main"));
    // Comparing without case would pick index 0 and list only m_c instead of the three snapshots
    // of main.
    EXPECT_EQ(Get<QComboBox>("SpaceCombo")->currentIndex(), 1);
    EXPECT_EQ(Rows(), (QStringList{m_a, m_b, m_c}));
}

TEST_F(DeleteSnapshotsWindowTest, AFolderWithoutKavelOpensEmptyAndSilent) {
    const QString plain = m_ws.Path() + "/plain";
    QDir().mkpath(plain);
    // The folder exists but has no .kavel, so the window must settle this by itself: the zero
    // counts below show that the index is not even asked.
    Open(QStringLiteral("main"), plain);
    EXPECT_EQ(Get<QComboBox>("SpaceCombo")->count(), 0);
    EXPECT_TRUE(Rows().isEmpty());
    EXPECT_TRUE(m_dialogs->Shown.empty());
    EXPECT_EQ(m_index->SpaceLoads, 0);
    EXPECT_EQ(m_index->SnapshotLoads, 0);

    // A workspace that lists no space shows the application's space ("main" here).
    m_index->Spaces.clear();
    delete m_window.data();
    Open(QStringLiteral("other"));
    EXPECT_EQ(Get<QComboBox>("SpaceCombo")->count(), 0);
    // The stub has no entry for other, so three rows can come only from main; the initial space is
    // dropped because it is not in the empty list.
    EXPECT_EQ(Rows().size(), 3);
}

TEST_F(DeleteSnapshotsWindowTest, DeleteRunsOneCommandPerSelectedSnapshotInListOrder) {
    // The working folder as chosen: "ws " beside "ws".
    const QString spaced = m_ws.Path() + " ";
    // The .kavel folder makes the spaced path count as a workspace. A path trimmed anywhere on the
    // way would run in the neighbouring folder, which the cwd check below would show.
    ASSERT_TRUE(QDir().mkpath(spaced + "/.kavel"));
    Open(QStringLiteral("main"), spaced);
    CtrlClick(m_c);
    CtrlClick(m_a);
    const int loads = m_index->SnapshotLoads;
    Get<QPushButton>("DeleteButton")->click();
    ASSERT_TRUE(WaitUntil([&] { return m_dialogs->LastTitle() == QStringLiteral("Delete completed"); }));
    EXPECT_EQ(m_ws.Runs(), (QStringList{"delete " + m_a + " --space main", "delete " + m_c + " --space main"}));
    EXPECT_EQ(m_ws.Log().first(), "cwd=" + spaced);

    const MessageWindowOptions& confirm = m_dialogs->Shown.front();
    EXPECT_EQ(confirm.Title, QStringLiteral("Confirm delete"));
    EXPECT_EQ(confirm.Message, QStringLiteral("This will permanently delete the selected snapshot(s).\nThis cannot be "
                                              "undone.\nDo you want to continue?"));
    EXPECT_EQ(confirm.DefaultResult, MessageWindowResult::No);
    EXPECT_EQ(Details(confirm), "Working folder:\n" + spaced + "\n\r\nSpace:\nmain\n\r\nCount:\n2\n\r\nSnapshots:\r\n- " +
                                    m_a + "\r\n- " + m_c + "\r\n");

    const QString log = Log();
    EXPECT_LT(log.indexOf("[1/2] delete " + m_a), log.indexOf("[2/2] delete " + m_c));
    EXPECT_FALSE(Progress()->isVisible());
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Info);
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("Delete finished successfully."));
    EXPECT_EQ(Details(m_dialogs->Last()), "Working folder:\n" + spaced + "\n\nSpace:\nmain\n\nDeleted:\n2");
    // The list was reloaded with nothing selected, and the window is idle and open.
    EXPECT_GT(m_index->SnapshotLoads, loads);
    EXPECT_TRUE(Selected().isEmpty());
    EXPECT_EQ(Status(), kHint);
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_TRUE(Get<QWidget>("SnapshotList")->isEnabled());
}

TEST_F(DeleteSnapshotsWindowTest, TheSecondOfThreeFailingEndsTheRunWithItsTail) {
    ScriptCalls(QStringLiteral("0 4 0"));
    // 40 lines of 300 characters: only the newest fit the 8,000 characters.
    QString lines;
    // Each line is 3 digits plus 297 x, so 40 lines make 12,000 characters and about 26 of them
    // fit into 8,000. The backslash and n are two plain characters, which keeps the environment
    // value on one line.
    for (int i = 0; i < 40; ++i) lines += QStringLiteral("%1").arg(i, 3, 10, QLatin1Char('0')) + QString(297, 'x') + "\\n";
    m_ws.Env().Set("FAKE_KAVEL_STDOUT", lines);
    Open();
    SelectAll();
    Await(m_window->OnDeleteClick());

    EXPECT_EQ(m_ws.Runs().size(), 2);
    const QString log = Log();
    const qsizetype error = log.indexOf("ERROR: delete failed for " + m_b + " (exit 4)");
    ASSERT_GE(error, 0) << log.toStdString();
    const qsizetype tail = log.indexOf(QStringLiteral("TAIL (truncated):\n...(truncated)"), error);
    EXPECT_GT(tail, error);
    // Searching from the tail heading on proves that the last line, 039, survived: the cut takes
    // the oldest lines.
    EXPECT_GT(log.indexOf(QStringLiteral("039") + QString(297, 'x'), tail), tail);
    EXPECT_LT(log.indexOf(QStringLiteral("[3/3]")), 0);
    EXPECT_EQ(Progress()->TitleText()->text(), QStringLiteral("Delete failed (1 failure)"));
    EXPECT_TRUE(Progress()->isVisible());

    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Delete failed"));
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Error);
    EXPECT_EQ(Details(m_dialogs->Last()), "Working folder:\n" + m_ws.Path() + "\n\r\nSpace:\nmain\n\r\nFailed snapshot(s):\r\n- " +
                                              m_b + "\r\n");
}

TEST_F(DeleteSnapshotsWindowTest, CancelWhileTheSecondRunsEndsTheRunAndTheWindowStaysOpenUntilThen) {
    ScriptCalls(QStringLiteral("0 wait-cancel 0"));
    Open();
    SelectAll();
    // The future is kept and not awaited yet, so the test can act while the second delete hangs in
    // wait-cancel.
    QFuture<void> run = m_window->OnDeleteClick();
    ASSERT_TRUE(WaitUntil([&] { return m_ws.Runs().size() == 2; }));

    // Busy: every control is disabled and nothing closes the window.
    EXPECT_TRUE(m_window->IsBusy());
    for (const char* name : {"SpaceCombo", "FilterBox", "SnapshotList", "DeleteButton", "CloseButton"}) {
        EXPECT_FALSE(Get<QWidget>(name)->isEnabled()) << name;
    }
    m_window->close();
    m_window->reject();
    QTest::keyClick(m_window, Qt::Key_Escape);
    EXPECT_TRUE(m_window->isVisible());

    Progress()->RequestCancel();
    Await(run);
    EXPECT_EQ(m_ws.Runs().size(), 2);
    EXPECT_EQ(Progress()->TitleText()->text(), QStringLiteral("Canceled"));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Delete canceled"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("The delete operation was canceled."));
    EXPECT_TRUE(Details(m_dialogs->Last()).endsWith(QStringLiteral("\n\nSelected:\n3")));
    EXPECT_TRUE(Selected().isEmpty());

    // Idle again: Escape still does nothing, close() closes.
    QTest::keyClick(m_window, Qt::Key_Escape);
    EXPECT_TRUE(m_window->isVisible());
    m_window->close();
    EXPECT_FALSE(m_window->isVisible());
}

TEST_F(DeleteSnapshotsWindowTest, TheConfirmationListsAtMostThirtyIdsAndNoRunsNothing) {
    // 30 is the last count that is listed in full, 31 the first that is cut. With 31 the text
    // shows 30 ids and the truncation line, yet Count still says 31.
    for (const int count : {30, 31}) {
        QStringList ids;
        for (int i = count; i > 0; --i) ids << Id(i, "0190cccc");
        m_index->Ids[QStringLiteral("main")] = ids;
        m_dialogs->Confirm = MessageWindowResult::No;
        m_dialogs->Shown.clear();
        Open();
        SelectAll();
        Await(m_window->OnDeleteClick());
        ASSERT_EQ(m_dialogs->Shown.size(), 1u);
        const QString details = Details(m_dialogs->Shown.front());
        EXPECT_EQ(details.count(QStringLiteral("\r\n- ")), 30) << count;
        EXPECT_EQ(details.endsWith(QStringLiteral("\r\n...(truncated)\r\n")), count > 30) << count;
        EXPECT_TRUE(details.contains("Count:\n" + QString::number(count) + "\n")) << count;
        delete m_window.data();
    }
    EXPECT_TRUE(m_ws.Runs().isEmpty());
    EXPECT_TRUE(m_dialogs->Progress.empty());
}

TEST_F(DeleteSnapshotsWindowTest, ClosingTheConfirmationByItsFrameRunsNothing) {
    Open();
    // Swaps the scripted dialogs for the real ones, so the question appears as an actual window
    // that has to be found among the top-level widgets.
    m_window->UseSeams(ActionSeams::Default());
    SelectAll();
    QFuture<void> run = m_window->OnDeleteClick();
    QWidget* box = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QStringLiteral("MessageWindow") && widget->isVisible()) box = widget;
        }
        return box != nullptr;
    }));
    // Closing the box without pressing a button must count as a refusal, and must also let the
    // waiting run finish.
    box->close();
    Await(run);
    EXPECT_TRUE(m_ws.Runs().isEmpty());
    EXPECT_FALSE(m_window->IsBusy());
}

TEST_F(DeleteSnapshotsWindowTest, ChecksBeforeTheRunShowWhyNothingRuns) {
    struct Case {
        QString path;
        const char* title;
        MessageWindowIcon icon;
    };
    const QString plain = m_ws.Path() + "/plain";
    QDir().mkpath(plain);
    // Nothing is selected in any of the four cases, so the first three also prove the order: the
    // folder is checked before the selection. The paths go from empty, over missing, to a folder
    // without .kavel, to a full workspace.
    for (const Case& c : {Case{QString(), "No working folder", MessageWindowIcon::Info},
                          Case{m_ws.Path() + "/gone", "Folder not found", MessageWindowIcon::Error},
                          Case{plain, "Not initialized", MessageWindowIcon::Warning},
                          Case{m_ws.Path(), "Invalid selection", MessageWindowIcon::Warning}}) {
        m_state.SetWorkspacePath(c.path, false);
        m_dialogs->Shown.clear();
        Open(QStringLiteral("main"), c.path);
        Await(m_window->OnDeleteClick());
        ASSERT_EQ(m_dialogs->Shown.size(), 1u) << c.title;
        EXPECT_EQ(m_dialogs->LastTitle(), QLatin1String(c.title));
        EXPECT_EQ(m_dialogs->Last().Icon, c.icon) << c.title;
        delete m_window.data();
    }
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("No snapshots are selected."));
    EXPECT_EQ(Details(m_dialogs->Last()), QStringLiteral("Select snapshots with Ctrl/Shift and try again."));
    EXPECT_TRUE(m_ws.Runs().isEmpty());
}

TEST_F(DeleteSnapshotsWindowTest, NoKavelAnywhereFailsTheFirstSnapshot) {
    // Points the program lookup at a file that does not exist. The object has to be named: a
    // temporary would be destroyed before the run starts.
    KavelProgramScope missing(m_ws.Path() + "/no-such-kavel");
    Open();
    SelectAll();
    Await(m_window->OnDeleteClick());
    const QString log = Log();
    EXPECT_TRUE(log.contains(QStringLiteral("ERROR: Failed to start kavel: "))) << log.toStdString();
    EXPECT_LT(log.indexOf(QStringLiteral("[2/3]")), 0);
    EXPECT_EQ(Progress()->TitleText()->text(), QStringLiteral("Delete failed (1 failure)"));
    EXPECT_TRUE(Details(m_dialogs->Last()).endsWith("Failed snapshot(s):\r\n- " + m_a + "\r\n"));
}

TEST_F(DeleteSnapshotsWindowTest, ABlankIdIsRefusedInsteadOfDeletingTheNewestSnapshot) {
    m_index->Ids[QStringLiteral("main")] = {QStringLiteral("  "), m_a};
    Open();
    SelectAll();
    Await(m_window->OnDeleteClick());
    EXPECT_TRUE(m_ws.Runs().isEmpty());
    // The heading line shows three blanks: the one after delete and the two of the id. The valid
    // m_a after it is not deleted either, since the refusal ends the run.
    EXPECT_TRUE(Log().contains(QStringLiteral("[1/2] delete   \nERROR: Snapshot id is empty.")));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Delete failed"));
}

} // namespace
} // namespace kavel::gui::test
