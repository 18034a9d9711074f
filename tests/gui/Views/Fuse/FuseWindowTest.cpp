// The fuse window over a workspace made by the real kavel, its runs going to the fake kavel: opening,
// LEFT and RIGHT with their cards and error line, the fuse run under the busy overlay, the browser's
// reloads, the detail half, the Files-tab requests, F6, opening the note and closing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <atomic>

#include "gui/Services/BackgroundTask.h"
#include "gui/Services/GuiManifestStore.h"
#include "gui/Services/KavelGuiPathService.h"
#include "gui/Services/SnapshotNotesService.h"
#include "gui/Views/Interaction/FileListEntryView.h"
#include "gui/WorkspaceWindowOpener.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/Fuse/FuseWindowTestSupport.h"

namespace kavel::gui::test {
namespace {

using OpenRequest = FilesTabPresenter::OpenRequest;

// A widget without an opacity effect is drawn at full strength, so it counts as 1.0. That lets one
// check cover both a dimmed card (0.45) and a card whose effect has been removed.
qreal OpacityOf(const QWidget* widget) {
    const auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(widget->graphicsEffect());
    return effect != nullptr ? effect->opacity() : 1.0;
}

// Counts the F6 presses that reach the watched control.
class F6Counter : public QObject {
public:
    int Count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F6) ++Count;
        // Returning false passes the event on, so counting does not change what the watched
        // control does with the key.
        return false;
    }
};

// The real manifest store, except that the overview read of one snapshot waits for Release and then
// answers with made-up values.
class HeldOverviewStore final : public IGuiManifestStore {
public:
    // The inner store is borrowed, not owned, and has to outlive this wrapper.
    explicit HeldOverviewStore(const IGuiManifestStore* inner) : m_inner(inner) {}
    // Set this on the test's thread before selecting the row whose read is to block. At its
    // initial value the reads made while the window opens go straight through to the inner store.
    std::int64_t HeldSeq = -1;
    // Gains one permit for each held read that has begun, so the test can wait until the read is
    // really under way before it goes on.
    QSemaphore Entered;
    void Release() { m_release.release(); }

    QList<GuiSnapshotLiteRow> ListSnapshotsLite(const QString& ws, const QString& space, std::optional<int> limit) const override {
        return m_inner->ListSnapshotsLite(ws, space, limit);
    }
    // Reads of other snapshots are forwarded at once. A held read first announces itself, then
    // blocks its thread until Release, and only then asks the inner store. One Release lets one
    // held read through, so a second one would need its own.
    std::optional<GuiSnapshotOverviewRow> TryGetSnapshotOverview(const QString& ws, std::int64_t seq) const override {
        if (seq != HeldSeq) return m_inner->TryGetSnapshotOverview(ws, seq);
        // The interface makes this method const while Entered is not mutable, hence the cast. It
        // is well defined because the store in the test is not itself a const object.
        const_cast<QSemaphore&>(Entered).release();
        m_release.acquire();
        std::optional<GuiSnapshotOverviewRow> row = m_inner->TryGetSnapshotOverview(ws, seq);
        if (row) {
            // Values that the database does not hold make a late answer recognisable if it ever
            // reaches the labels.
            row->Version = QStringLiteral("held");
            row->FileCount = 987654;
        }
        return row;
    }
    std::optional<GuiSnapshotTreeRootRow> TryGetSnapshotTreeRoot(const QString& ws, std::int64_t seq) const override {
        return m_inner->TryGetSnapshotTreeRoot(ws, seq);
    }
    std::optional<QByteArray> TryGetTreePayload(const QString& ws, const QString& hash) const override {
        return m_inner->TryGetTreePayload(ws, hash);
    }

private:
    const IGuiManifestStore* m_inner;
    // Mutable because the const read method has to acquire it.
    mutable QSemaphore m_release;
};

// A note service whose loads wait for Release; the state outlives the service, which the window
// owns alone.
class HeldNotesService final : public SnapshotNotesService {
public:
    // Shared between the test, the service and each running load, so whichever goes last frees it.
    struct State {
        QSemaphore Entered;
        QSemaphore Release;
        // Atomic because the background thread writes it and the test's thread reads it.
        std::atomic<bool> Returned = false;
    };
    HeldNotesService(const KavelGuiPathService* paths, std::shared_ptr<State> state)
        : SnapshotNotesService(paths), m_state(std::move(state)) {}
    // The arguments and the cancellation token are ignored on purpose: a cancelled load still sits
    // here until the test releases it, which is the situation the closing test needs.
    QFuture<SnapshotNoteLoadResult> LoadNoteTextAsync(const QString&, const QString&, const QString&,
                                                      CancellationToken) const override {
        // The lambda captures the shared state by value and not the service itself, so the load
        // may go on after the window has destroyed the service.
        return RunInBackground([state = m_state] {
            state->Entered.release();
            state->Release.acquire();
            state->Returned = true;
            return SnapshotNoteLoadResult{QStringLiteral("held note")};
        });
    }

private:
    std::shared_ptr<State> m_state;
};

// Adds short accessors for the window's controls and an optional switch to the fake program. A
// test that does not call UseFake keeps the fixture's program.
class FuseWindowTest : public FuseWindowFixture {
protected:
    // Runs go to the fake kavel, logging into m_fake.
    void UseFake() { m_program = std::make_unique<KavelProgramScope>(FakeKavelPath()); }
    void TearDown() override {
        // The fixture is torn down first, so the fake program stays in place for as long as that
        // teardown takes.
        FuseWindowFixture::TearDown();
        m_program.reset();
    }
    QWidget* Overlay() const { return Find<QWidget>(m_window.get(), "BusyOverlay"); }
    QPushButton* Button(const char* name) const { return Find<QPushButton>(m_window.get(), name); }
    QTabWidget* Tabs() const { return Find<QTabWidget>(m_window.get(), "DetailTabs"); }
    QString Error() const {
        const QLabel* error = Find<QLabel>(m_window.get(), "ErrorText");
        // A hidden error label counts as no error, whatever text it still holds, because that is
        // what a user would see.
        return error->isVisible() ? error->text() : QString();
    }
    // Raises a request of the Files tab and waits for its run to end.
    template <typename Payload>
    void Raise(const AsyncRequestEvent<Payload>& event, const Payload& payload) {
        // Raise returns the future of the subscribed handler, so what the handler started can be
        // checked as soon as this helper returns.
        const QFuture<void> run = event.Raise(payload);
        ASSERT_TRUE(WaitFinished(run, 60000));
    }

    test::FakeWorkspace m_fake;  // the fake kavel's log
    std::unique_ptr<KavelProgramScope> m_program;
};

TEST_F(FuseWindowTest, OpensOnMainWithTheNewestSnapshotSelectedAndNothingChosen) {
    FuseWindow* window = Open();
    EXPECT_EQ(window->windowTitle(), "Fuse");
    EXPECT_EQ(Items(Combo("SpaceCombo")), QStringList({"main", "other"}));
    EXPECT_EQ(Items(Combo("OutputSpaceCombo")), QStringList({"main", "other"}));
    EXPECT_EQ(Combo("SpaceCombo")->currentText(), "main");
    EXPECT_EQ(Combo("OutputSpaceCombo")->currentText(), "main");
    ASSERT_EQ(RowCount(), 3);
    // The ids of the fixture are kept newest first, in the same order as the rows, which is why
    // tests can use m_ids[row] for the snapshot in a row.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(window->Rows()[i].FullId, m_ids[i]);
    EXPECT_EQ(window->SelectedIndex(), 0);
    for (const char* card : {"LeftDateText", "RightDateText"}) {
        EXPECT_EQ(Label(card), "Not selected") << card;
        EXPECT_DOUBLE_EQ(OpacityOf(Find<QLabel>(window, card)), 0.45) << card;
    }
    for (const char* badge : {"LeftMillisBadge", "RightMillisBadge"}) EXPECT_FALSE(Find<QWidget>(window, badge)->isVisible());
    EXPECT_EQ(Label("WorkingFolderPathText"), Ws());
    EXPECT_TRUE(Find<QLabel>(window, "WorkingFolderPathText")->isVisible());
    EXPECT_FALSE(Find<QLabel>(window, "WorkingFolderStateText")->isVisible());
    EXPECT_FALSE(Overlay()->isVisible());
    EXPECT_TRUE(Error().isEmpty());
    // The application's current space does not steer the first pick while "main" is listed.
    m_window.reset();
    // The window is destroyed before the space changes, so the second Open makes its first pick
    // from scratch with "other" already current.
    ServiceFactory::State()->SetSpaceName(QStringLiteral("other"), false);
    Open();
    EXPECT_EQ(Combo("SpaceCombo")->currentText(), "main");
}

TEST_F(FuseWindowTest, FuseRunsTheChosenSidesIntoTheOutputSpaceUnderTheOverlay) {
    UseFake();
    FuseWindow* window = Open();
    bool coveredDuringRun = false;
    // Sampled while the run is going on, since the overlay is down again when the wait below ends.
    m_dialogs->OnProgress = [&](ProgressWindow*) { coveredDuringRun = Overlay()->isVisible(); };
    Select(1);
    Button("SetLeftButton")->click();
    Select(2);
    Button("SetRightButton")->click();
    EXPECT_EQ(Label("LeftIdText"), m_ids[1]);
    EXPECT_EQ(Label("RightIdText"), m_ids[2]);
    EXPECT_EQ(Label("LeftSpaceText"), "main");
    EXPECT_DOUBLE_EQ(OpacityOf(Find<QLabel>(window, "LeftDateText")), 1.0);
    Button("FuseButton")->click();
    ASSERT_TRUE(WaitUntil([&] { return m_fake.Runs().size() == 1 && !window->IsBusy(); }, 60000));
    // Both sides lie in main and so does the output, and the command names no space for either
    // side. The second run below shows the difference: with output "other", LEFT from main adds
    // "-l main", while RIGHT from other matches the output and adds nothing.
    EXPECT_EQ(m_fake.Runs(), QStringList({"fuse " + m_ids[1] + " " + m_ids[2] + " -o main"}));
    EXPECT_TRUE(coveredDuringRun);
    EXPECT_FALSE(Overlay()->isVisible());
    // The window stays, with its choices, and reloads.
    ASSERT_TRUE(WaitUntil([&] { return RowCount() == 3 && window->SelectedIndex() == 0; }));
    EXPECT_EQ(Label("LeftIdText"), m_ids[1]);
    EXPECT_EQ(Label("RightIdText"), m_ids[2]);
    EXPECT_TRUE(window->isVisible());

    // Sides from different spaces pass their own spaces; the output stays chosen across reloads.
    Combo("OutputSpaceCombo")->setCurrentText("other");
    ChooseSpace("other", 1);
    Button("SetRightButton")->click();
    EXPECT_EQ(Label("RightSpaceText"), "other");
    const QStringList otherIds = Ids("other");
    Button("FuseButton")->click();
    ASSERT_TRUE(WaitUntil([&] { return m_fake.Runs().size() == 2 && !window->IsBusy(); }, 60000));
    EXPECT_EQ(m_fake.Runs().last(), "fuse " + m_ids[1] + " " + otherIds[0] + " -o other -l main");
    // The browser was left on "other", which holds one snapshot, so the reload ends with one row.
    ASSERT_TRUE(WaitUntil([&] { return RowCount() == 1; }));
    EXPECT_EQ(Combo("OutputSpaceCombo")->currentText(), "other");
}

TEST_F(FuseWindowTest, WrongChoicesShowOnTheErrorLineAndRunNothing) {
    // The space is created before the window opens, so the window's first load already lists it.
    ASSERT_EQ(Kavel({"space", "create", "empty"}).exitCode, 0);
    UseFake();
    FuseWindow* window = Open();
    // Only LEFT.
    Button("SetLeftButton")->click();
    Button("FuseButton")->click();
    EXPECT_EQ(Error(), "LEFT and RIGHT are required.");
    // The same row twice; the same id in a space spelt otherwise counts as the same snapshot.
    Button("SetRightButton")->click();
    // A successful choice clears the error left by the earlier click.
    EXPECT_TRUE(Error().isEmpty());
    Button("FuseButton")->click();
    EXPECT_EQ(Error(), "LEFT and RIGHT must be different snapshots.");
    // The copy keeps the id of RIGHT and changes just the case of its space, so "main" and "MAIN"
    // must compare as equal for the error to appear again.
    SnapshotRowView upper = *window->Right();
    upper.Space = QStringLiteral("MAIN");
    window->SetRight(upper);
    Button("FuseButton")->click();
    EXPECT_EQ(Error(), "LEFT and RIGHT must be different snapshots.");
    // No output space.
    Select(2);
    // RIGHT moves to row 2 while LEFT stays on row 0, so the sides now differ and the missing
    // output space is the one thing left to complain about.
    Button("SetRightButton")->click();
    Combo("OutputSpaceCombo")->setCurrentIndex(-1);
    Button("FuseButton")->click();
    EXPECT_EQ(Error(), "Output space is required.");
    // A space without snapshots: nothing to set.
    ChooseSpace("empty", 0);
    EXPECT_EQ(window->SelectedIndex(), -1);
    Button("SetLeftButton")->click();
    EXPECT_EQ(Error(), "Select a snapshot row first.");
    // There is no event to wait for when nothing should happen, so the loop runs for a moment to
    // give an unwanted run or box the chance to show up.
    Settle(100);
    EXPECT_TRUE(m_fake.Runs().isEmpty());
    EXPECT_TRUE(m_dialogs->Shown.empty());
}

TEST_F(FuseWindowTest, DoubleTapsSetLeftThenReplaceRight) {
    FuseWindow* window = Open();
    for (int row : {0, 1, 2}) {
        const QRect rect = List()->visualRect(List()->model()->index(row, 0));
        // The click goes to the viewport because visualRect gives viewport coordinates; sent to
        // the list itself it would be off by the frame.
        QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, rect.center());
        // The first double click fills LEFT, so row 0 waits for that alone. Rows 1 and 2 each have
        // to arrive in RIGHT, the second replacing the first, while LEFT stays on row 0.
        ASSERT_TRUE(WaitUntil([&] { return window->Left() && (row == 0 || (window->Right() && window->Right()->FullId == m_ids[row])); }));
    }
    EXPECT_EQ(window->Left()->FullId, m_ids[0]);
    EXPECT_EQ(window->Right()->FullId, m_ids[2]);
    EXPECT_EQ(Label("LeftIdText"), m_ids[0]);
    EXPECT_EQ(Label("RightIdText"), m_ids[2]);
}

TEST_F(FuseWindowTest, CardsShowTheDateWithoutItsMillisecondsAndTheBadge) {
    FuseWindow* window = Open();
    // The digits before the Z of the id are its milliseconds: 150405123 is 15:04:05 and 123, which
    // is the text expected on the badge.
    const SnapshotListItem timed(QStringLiteral("main"), QStringLiteral("20240102T150405123Z_0190aabb-ccdd-7eef-8001-123456789abc"),
                                 7, 0, QStringLiteral("1"), 1, 1);
    const SnapshotListItem manual(QStringLiteral("main"), QStringLiteral("manual-1"), 8, 0, QStringLiteral("1"), 1, 1);
    ASSERT_EQ(timed.ListMillisText(), "123");
    window->SetLeft(SnapshotRowView{"main", timed, "1/2/2024 3:04:05 PM (123)", timed.SnapshotId()});
    // An id without a timestamp has no date to show, so the card falls back to the id itself and
    // the badge stays hidden.
    window->SetRight(SnapshotRowView::FromItem("main", manual));
    EXPECT_EQ(Label("LeftDateText"), "1/2/2024 3:04:05 PM");
    EXPECT_TRUE(Find<QWidget>(window, "LeftMillisBadge")->isVisible());
    EXPECT_EQ(Label("LeftMillisText"), "123");
    EXPECT_EQ(Label("RightDateText"), "manual-1");
    EXPECT_FALSE(Find<QWidget>(window, "RightMillisBadge")->isVisible());
    EXPECT_TRUE(Label("RightMillisText").isEmpty());

    const struct {
        const char* DateText;
        const char* Expected;
    } cases[] = {
        {" 1/2/2024 3:04:05 PM (123) ", "1/2/2024 3:04:05 PM"},
        {"1/2/2024 (a) (b)", "1/2/2024 (a)"},
        {"1/2/2024 3:04:05 PM", "1/2/2024 3:04:05 PM"},
        {" (123)", "(123)"},          // the suffix must follow some text
        {"1/2/2024 (123", "1/2/2024 (123"},
        {"", "1/2/2024 3:04:05 PM"},  // the item's own date: its list date
    };
    // The text is trimmed and at most one closing group in brackets is cut from its end. "1/2/2024
    // (a) (b)" loses "(b)" and keeps "(a)"; "(123" has no closing bracket and stays whole.
    for (const auto& c : cases) {
        SnapshotRowView row = SnapshotRowView::FromItem("main", timed);
        row.DateText = QString::fromUtf8(c.DateText);
        // An empty row text falls back to the item, so this case is compared with what the item
        // reports and not with the literal in the table.
        if (row.DateText.isEmpty()) {
            EXPECT_EQ(FuseWindow::GetFuseCardDateText(row), timed.ListDateText());
            continue;
        }
        EXPECT_EQ(FuseWindow::GetFuseCardDateText(row), QString::fromUtf8(c.Expected)) << c.DateText;
    }
    SnapshotRowView none = SnapshotRowView::FromItem("main", manual);
    none.DateText.clear();
    EXPECT_EQ(FuseWindow::GetFuseCardDateText(none), "manual-1");
}

TEST_F(FuseWindowTest, BrowserFollowsWorkspaceChangesButNotSpaceChanges) {
    FuseWindow* window = Open();
    Select(1);
    Button("SetLeftButton")->click();
    Select(2);
    Button("SetRightButton")->click();
    // The application's current space changes, but this window keeps its own space, so the combo
    // box and both choices have to stay as they are.
    ServiceFactory::State()->SetSpaceName(QStringLiteral("other"), false);
    Settle(100);
    ASSERT_TRUE(window->Left() && window->Right());
    EXPECT_EQ(Label("LeftIdText"), m_ids[1]);
    EXPECT_EQ(Combo("SpaceCombo")->currentText(), "main");

    // Changing SPACE quickly ends on the last space's snapshots.
    auto* space = Combo("SpaceCombo");
    // Each of the five values differs from the one before, so each switch is a real change that
    // can overtake the load of the previous one. The answer for the last value must win.
    for (const char* name : {"other", "main", "other", "main", "other"}) space->setCurrentText(name);
    ASSERT_TRUE(WaitUntil([&] { return RowCount() == 1 && window->Rows().first().Space == "other"; }));
    // The right rows may already be there while an overtaken load is still on its way. The extra
    // time lets such an answer arrive, and the checks below then prove that it was dropped.
    Settle(200);
    EXPECT_EQ(RowCount(), 1);
    EXPECT_EQ(window->Rows().first().FullId, Ids("other").first());
    EXPECT_EQ(Label("OvSpace"), "other");
    ASSERT_TRUE(window->Left());  // LEFT and RIGHT survive a reload of the same workspace

    // The jump box's target: only rows that exist.
    ChooseSpace("main", 3);
    // Three rows have the indexes 0 to 2, so -1, 3 and 99 lie outside on both ends, 3 being the
    // first one past the end. The selection stays on row 0.
    for (int index : {-1, 3, 99}) {
        window->JumpToIndex(index);
        EXPECT_EQ(window->SelectedIndex(), 0) << index;
    }
    window->JumpToIndex(2);
    EXPECT_EQ(window->SelectedIndex(), 2);

    // Another workspace, without .kavel: everything empties and the choices go.
    const QString bare = Ws() + "/bare";
    QDir().mkpath(bare);
    Find<QLabel>(window, "ErrorText")->setText("x");
    ServiceFactory::State()->SetWorkspacePath(bare, false);
    ASSERT_TRUE(WaitUntil([&] { return RowCount() == 0 && Combo("SpaceCombo")->count() == 0; }));
    EXPECT_FALSE(window->Left() || window->Right());
    EXPECT_EQ(Label("LeftDateText"), "Not selected");
    EXPECT_EQ(Label("RightDateText"), "Not selected");
    EXPECT_EQ(Combo("OutputSpaceCombo")->count(), 0);
    EXPECT_EQ(Label("WorkingFolderPathText"), bare);
    EXPECT_EQ(Label("WorkingFolderStateText"), "(not initialized)");
    EXPECT_TRUE(Find<QLabel>(window, "WorkingFolderStateText")->isVisible());
    EXPECT_TRUE(Label("OvSnapshotId").isEmpty());
    EXPECT_TRUE(Label("DetailHeaderSpace").isEmpty());
    Button("FuseButton")->click();
    EXPECT_EQ(Error(), "LEFT and RIGHT are required.");

    // And back: the workspace's lists again, nothing chosen.
    ServiceFactory::State()->SetWorkspacePath(Ws(), false);
    ASSERT_TRUE(WaitUntil([&] { return RowCount() == 3 && window->SelectedIndex() == 0; }));
    EXPECT_EQ(Items(space), QStringList({"main", "other"}));
    EXPECT_FALSE(Find<QLabel>(window, "WorkingFolderStateText")->isVisible());
    EXPECT_FALSE(window->Left());
    // An empty path is a state of its own: it reads "(not selected)" and hides the path label,
    // whereas a folder without .kavel keeps its path and reads "(not initialized)".
    ServiceFactory::State()->SetWorkspacePath(QString(), false);
    ASSERT_TRUE(WaitUntil([&] { return RowCount() == 0; }));
    EXPECT_EQ(Label("WorkingFolderStateText"), "(not selected)");
    EXPECT_FALSE(Find<QLabel>(window, "WorkingFolderPathText")->isVisible());
}

TEST_F(FuseWindowTest, DetailShowsTheSelectedSnapshotAndDropsStaleReads) {
    // The expected values come from the database, so the labels are checked against stored data
    // and not against another read by the window. The columns are joined with a bar so that one
    // query yields all three.
    const std::string row0 =
        Sql("select file_count || '|' || total_bytes || '|' || version from snapshots where snapshot_id='" +
            m_ids[0].toStdString() + "';");
    const QStringList values = QString::fromStdString(row0).trimmed().split('|');
    ASSERT_EQ(values.size(), 3);
    const QString notePath = Ws() + "/.kavel/snapshots/main/" + m_ids[0] + "/note.md";
    QDir().mkpath(QFileInfo(notePath).path());
    {
        QFile note(notePath);
        ASSERT_TRUE(note.open(QIODevice::WriteOnly));
        note.write("the note of the newest\n");
    }
    HeldOverviewStore store(ServiceFactory::ManifestStore());
    FuseWindowComposition composition = GuiCompositionRoot::CreateFuseWindowComposition();
    // The window gets a plain pointer to a local of this test, while m_window belongs to the
    // fixture and would live longer. That is why the window is reset at the end of the body.
    composition.Services.ManifestStore = &store;
    FuseWindow* window = Open(composition);
    EXPECT_EQ(Label("OvFiles"), QLocale::c().toString(values[0].toLongLong()));
    EXPECT_EQ(Label("OvTotalSize"), FileListEntryView::FormatBytes(values[1].toLongLong()));
    EXPECT_EQ(Label("OvVersion"), values[2]);
    EXPECT_EQ(Label("OvSpace"), "main");
    EXPECT_EQ(Label("DetailHeaderSpace"), "main");
    EXPECT_EQ(Label("DetailHeaderSeparator"), ">");
    EXPECT_EQ(Label("DetailHeaderDate"), window->Rows()[0].DateText);
    EXPECT_EQ(Label("OvDate"), window->Rows()[0].DateText);

    // The Notes tab loads only once shown.
    auto* notes = Find<QPlainTextEdit>(window, "NotesText");
    EXPECT_TRUE(notes->toPlainText().isEmpty());
    Tabs()->setCurrentWidget(Find<QWidget>(window, "NotesTab"));
    ASSERT_TRUE(WaitUntil([&] { return notes->toPlainText() == "the note of the newest\n"; }));
    Tabs()->setCurrentIndex(0);

    // A then B before A's read returns: B's values stay.
    store.HeldSeq = window->Rows()[1].Item.Seq();
    Select(1);
    // Waiting for the permit proves that the read for row 1 has started and is blocked before row
    // 2 is selected. Without it the two reads could begin in either order and the test would prove
    // nothing.
    ASSERT_TRUE(store.Entered.tryAcquire(1, 30000));
    Select(2);
    // The read for row 2 is not held, so it finishes first and its values can be noted down before
    // the late one is let go.
    ASSERT_TRUE(WaitUntil([&] { return Label("OvSnapshotId") == m_ids[2]; }));
    const QString version = Label("OvVersion");
    const QString files = Label("OvFiles");
    store.Release();
    // Gives the answer for row 1, now marked "held", time to come back so that the checks can show
    // it was ignored.
    Settle(300);
    EXPECT_EQ(Label("OvSnapshotId"), m_ids[2]);
    EXPECT_EQ(Label("OvVersion"), version);
    EXPECT_EQ(Label("OvFiles"), files);
    EXPECT_NE(Label("OvVersion"), "held");
    m_window.reset();  // before the held store goes
}

TEST_F(FuseWindowTest, NoteOpensOnlyAsARegularFileOfAValidSpaceAndId) {
    const QString snapshots = Ws() + "/.kavel/snapshots";
    const QString note = snapshots + "/main/" + m_ids[0] + "/note.md";
    QDir().mkpath(QFileInfo(note).path());
    QDir().mkpath(snapshots + "/main/" + m_ids[1]);
    for (const QString& path : {note, snapshots + "/main/" + m_ids[1] + "/note.md"}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("note\n");
    }
    FuseWindow* window = Open();
    window->OnNoteOpen();
    EXPECT_EQ(m_shell->Opened, QStringList({note}));

    // A note that is a link, even to another note of the workspace, is not opened.
    m_shell->Opened.clear();
    ASSERT_TRUE(QFile::remove(note));
    ASSERT_TRUE(QFile::link(snapshots + "/main/" + m_ids[1] + "/note.md", note));
    window->OnNoteOpen();
    EXPECT_TRUE(m_shell->Opened.isEmpty());

    // A current-space file holding "../../x" lists that name; while the row of main is still
    // selected, the note of "<ws>/x/<id>" is not opened.
    ASSERT_TRUE(QFile::remove(note));
    QFile current(snapshots + "/current");
    ASSERT_TRUE(current.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Taken from .kavel/snapshots, "../../x" climbs to the workspace and then into x. A note is
    // really created there, so the refusal below cannot be explained by a file that does not
    // exist.
    current.write("../../x");
    current.close();
    const QString outside = Ws() + "/x/" + m_ids[0] + "/note.md";
    QDir().mkpath(QFileInfo(outside).path());
    QFile outsideNote(outside);
    ASSERT_TRUE(outsideNote.open(QIODevice::WriteOnly));
    outsideNote.close();
    window->ReloadAllAsync();
    ASSERT_TRUE(WaitUntil([&] { return Items(Combo("SpaceCombo")).contains("../../x"); }));
    ASSERT_TRUE(WaitUntil([&] { return window->SelectedIndex() == 0; }));
    {
        // With its signals blocked the combo box changes silently: no reload starts and the row of
        // main stays selected. The window then holds a bad space name together with a valid id,
        // which is the combination to refuse.
        const QSignalBlocker quiet(Combo("SpaceCombo"));
        Combo("SpaceCombo")->setCurrentText("../../x");
    }
    window->OnNoteOpen();
    EXPECT_TRUE(m_shell->Opened.isEmpty());

    // The path rule alone, as the window's notes use it.
    const KavelGuiPathService paths;
    QDir().mkpath(snapshots + "/main/manual-1");
    QFile manual(snapshots + "/main/manual-1/note.md");
    ASSERT_TRUE(manual.open(QIODevice::WriteOnly));
    manual.close();
    EXPECT_EQ(paths.TryGetSafeNotePath(Ws(), "main", "manual-1"), std::optional<QString>(snapshots + "/main/manual-1/note.md"));
    // Each pair has one part that is not a plain folder name, either because it contains a
    // separator or because it is one of the dot names. Both the space and the id are checked that
    // way.
    for (const auto& [space, id] : std::initializer_list<std::pair<const char*, const char*>>{
             {"../../x", "manual-1"}, {"main", ".."}, {"main", "."}, {"main", "a/b"}, {"..", "main"}}) {
        EXPECT_EQ(paths.TryGetSafeNotePath(Ws(), space, id), std::nullopt) << space << " " << id;
    }
}

TEST_F(FuseWindowTest, FilesTabRequestsRunTheActionsForTheSelectedSnapshot) {
    UseFake();
    FuseWindow* window = Open();
    FilesTabPresenter* files = window->FilesPresenter();
    // The snapshot root among paths restores the whole snapshot.
    Raise(files->RestoreManyRequested, QList<OpenRequest>{{"a.txt", false}, {"", true}});
    ASSERT_EQ(m_fake.Runs().size(), 1);
    EXPECT_EQ(m_fake.Runs().last(), "restore --space main " + m_ids[0]);
    // One path per name and kind.
    Raise(files->RestoreManyRequested, QList<OpenRequest>{{"d", true}, {"d", false}, {"d", true}});
    ASSERT_EQ(m_fake.Runs().size(), 2);
    // Of the three requests the folder d appears twice and is passed once, while the file d is a
    // different entry, which leaves two paths. The folder is written "d/" and comes first; the
    // file is written "d".
    EXPECT_EQ(m_fake.Runs().last().count("--path"), 2);
    EXPECT_TRUE(m_fake.Runs().last().startsWith("restore --space main " + m_ids[0]));
    EXPECT_TRUE(m_fake.Runs().last().contains("--path d/ ") && m_fake.Runs().last().endsWith("--path d"));
    // Validate takes the selected row's id.
    Select(2);
    Raise(files->ValidateRequested, OpenRequest{"d", true});
    ASSERT_EQ(m_fake.Runs().size(), 3);
    EXPECT_TRUE(m_fake.Runs().last().contains(m_ids[2])) << m_fake.Runs().last().toStdString();
    EXPECT_FALSE(Overlay()->isVisible());
    // The fuse window attaches no handler to this request.
    EXPECT_EQ(files->ScopedSaveRequested.HasSubscriber(), false);

    // No row selected: restores run nothing and show no overlay; open returns as well.
    ASSERT_EQ(Kavel({"space", "create", "empty"}).exitCode, 0);
    // The space was created after the window had loaded its lists, so they must be read again
    // before it can be chosen.
    window->ReloadAllAsync();
    ASSERT_TRUE(WaitUntil([&] { return Items(Combo("SpaceCombo")).contains("empty"); }));
    ChooseSpace("empty", 0);
    bool covered = false;
    // Set if a progress window opens at all, which would mean that a request went ahead without a
    // selected row.
    m_dialogs->OnProgress = [&](ProgressWindow*) { covered = true; };
    for (const QFuture<void>& run : {files->RestoreRequested.Raise(OpenRequest{"a.txt", false}),
                                     files->RestoreManyRequested.Raise(QList<OpenRequest>{{"", true}}),
                                     files->OpenRequested.Raise(OpenRequest{"a.txt", false})}) {
        // The futures must already be finished when they are returned, so the handlers leave
        // before they start any background work.
        EXPECT_TRUE(run.isFinished());
        EXPECT_FALSE(Overlay()->isVisible());
    }
    Settle(100);
    EXPECT_EQ(m_fake.Runs().size(), 3);
    EXPECT_FALSE(covered);
}

TEST_F(FuseWindowTest, EnterDuringARunStartsNoSecondRunAndFocusComesBack) {
    UseFake();
    m_fake.Env().Set("FAKE_KAVEL_MODE", "dense");
    // The run has to last long enough for the further key presses below to fall inside it.
    m_fake.Env().Set("FAKE_KAVEL_LINES", "250");  // five seconds
    FuseWindow* window = Open();
    QApplication::setActiveWindow(window);
    (void)QTest::qWaitForWindowActive(window, 2000);
    Select(1);
    Button("SetLeftButton")->click();
    Select(2);
    Button("SetRightButton")->click();
    QPushButton* fuse = Button("FuseButton");
    fuse->setFocus();
    // The window's own focus widget is used here instead of the application's, so the check does
    // not depend on the platform granting activation, whose result is ignored above.
    ASSERT_TRUE(WaitUntil([&] { return window->focusWidget() == fuse; }));
    QTest::keyClick(fuse, Qt::Key_Return);
    // The logged run shows that the program has started and the overlay that the window is
    // covered; from here on further key presses count as presses during a run.
    ASSERT_TRUE(WaitUntil([&] { return Overlay()->isVisible() && m_fake.Runs().size() == 1; }, 30000));
    EXPECT_TRUE(window->IsBusy());
    QTest::keyClick(fuse, Qt::Key_Return);
    // The first extra press goes straight to the button, this one to whatever has the focus now,
    // or to the window if nothing has. Neither may start a second run.
    QTest::keyClick(window->focusWidget() != nullptr ? window->focusWidget() : window, Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return !window->IsBusy(); }, 60000));
    Settle(100);
    EXPECT_EQ(m_fake.Runs().size(), 1);
    EXPECT_FALSE(Overlay()->isVisible());
    // The focus must return to the button that started the run once the overlay is gone.
    EXPECT_EQ(window->focusWidget(), fuse);
}

TEST_F(FuseWindowTest, F6FocusesTheSelectedTabHeaderBeforeTheFocusedControl) {
    FuseWindow* window = Open();
    QApplication::setActiveWindow(window);
    (void)QTest::qWaitForWindowActive(window, 2000);
    Tabs()->setCurrentWidget(Find<QWidget>(window, "FilesTab"));
    auto* search = Find<QLineEdit>(window, "FilesSearchBox");
    search->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return window->focusWidget() == search; }));
    F6Counter counter;
    // The filter sits on the search box, so the counter stays at 0 when the window takes the key
    // before the box gets it.
    search->installEventFilter(&counter);
    QTest::keyClick(search, Qt::Key_F6);
    EXPECT_EQ(window->focusWidget(), Tabs()->tabBar());
    EXPECT_EQ(counter.Count, 0);
    EXPECT_EQ(Tabs()->currentWidget(), Find<QWidget>(window, "FilesTab"));
    // With no header able to take the focus the key goes on.
    Tabs()->tabBar()->setFocusPolicy(Qt::NoFocus);
    search->setFocus();
    QTest::keyClick(search, Qt::Key_F6);
    EXPECT_EQ(counter.Count, 1);
    search->removeEventFilter(&counter);
}

TEST_F(FuseWindowTest, ClosingDuringAReloadStopsEverything) {
    FuseWindow* window = Open();
    // Through reject (Escape's way, which skips closeEvent).
    window->ReloadAllAsync();
    window->reject();
    EXPECT_TRUE(window->IsDisposed());
    // Taken after the window is closed but while the object still exists, so the workspace change
    // that follows can be seen to leave its labels and rows alone.
    const QString before = Label("WorkingFolderPathText");
    ServiceFactory::State()->SetWorkspacePath(Ws() + "/elsewhere", false);
    Settle(200);
    EXPECT_EQ(Label("WorkingFolderPathText"), before);
    EXPECT_EQ(RowCount(), 3);
    // Destroyed while a reload and a detail read are in flight.
    ServiceFactory::State()->SetWorkspacePath(Ws(), false);
    m_window.reset();
    Open();
    m_window->ReloadAllAsync();
    Select(1);
    m_window.reset();
    // No window is left at this point. The change and the wait let overdue answers and
    // notifications be delivered, and the test passes by getting through them without touching the
    // destroyed window.
    ServiceFactory::State()->SetWorkspacePath(Ws() + "/elsewhere", false);
    Settle(300);
}

TEST_F(FuseWindowTest, ClosingWhileANoteLoadsEndsQuietly) {
    const QString notePath = Ws() + "/.kavel/snapshots/main/" + m_ids[1] + "/note.md";
    QDir().mkpath(QFileInfo(notePath).path());
    kavel::test::WriteFile(notePath.toStdString(), "note\n");
    auto state = std::make_shared<HeldNotesService::State>();
    {
        // The block drops the test's own composition once the window is open, and with it the
        // test's reference to the note service, so the service dies with the window.
        FuseWindowComposition composition = GuiCompositionRoot::CreateFuseWindowComposition();
        composition.Services.SnapshotNotes = std::make_shared<HeldNotesService>(ServiceFactory::Paths(), state);
        Open(composition);
    }
    Select(1);
    Tabs()->setCurrentWidget(Find<QWidget>(m_window.get(), "NotesTab"));
    // The load is started from the event loop, so the permit is polled with the loop running; a
    // plain blocking acquire on this thread could wait for ever.
    ASSERT_TRUE(WaitUntil([&] { return state->Entered.tryAcquire(); }));
    m_window->close();
    m_window.reset();
    // Released after the window is gone, so the load finishes when neither the window nor its
    // service exists any more.
    state->Release.release();
    // The load ends and what it posted is delivered: nothing of it reaches the window.
    FinishBackgroundWork();
    // Shows that the load ran to its end and was not dropped, so the quiet ending was really put
    // to the test.
    EXPECT_TRUE(state->Returned);
}

TEST_F(FuseWindowTest, TheSnapshotFuseCommandOpensTheWindowModally) {
    QWidget owner;
    owner.resize(400, 300);
    owner.show();
    WorkspaceWindowOpener opener(m_dialogs);
    const QFuture<void> shown = opener.OpenFuseWindowAsync(&owner);
    FuseWindow* window = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        // The opener hands back a future and not the window, so the window is looked up among the
        // children of the owner until it is visible and has its rows.
        window = owner.findChild<FuseWindow*>();
        return window != nullptr && window->isVisible() && window->Rows().size() == 3;
    }));
    EXPECT_TRUE(window->isModal());
    EXPECT_EQ(window->size(), QSize(990, 760));
    // The future stays open as long as the window does; Cancel then closes the window and
    // completes it.
    EXPECT_FALSE(shown.isFinished());
    Find<QPushButton>(window, "CancelButton")->click();
    ASSERT_TRUE(WaitFinished(shown));
}

TEST_F(FuseWindowTest, LayoutSizesAndSplitters) {
    ApplyMode(AppThemeMode::Dark);
    FuseWindow* window = Open();
    EXPECT_EQ(window->size(), QSize(990, 760));
    EXPECT_EQ(window->minimumSize(), QSize(980, 760));
    auto* browser = Find<QSplitter>(window, "BrowserSplitter");
    // The sizes asked for are extreme on purpose: the splitter must stop at the minimum width of
    // the squeezed pane, so a request for 10 still leaves at least 320 on the left and, the other
    // way round, 360 on the right.
    browser->setSizes({10, 2000});
    EXPECT_GE(browser->sizes()[0], 320);
    browser->setSizes({2000, 10});
    EXPECT_GE(browser->sizes()[1], 360);
    Tabs()->setCurrentWidget(Find<QWidget>(window, "FilesTab"));
    auto* files = Find<QSplitter>(window, "FilesSplitter");
    files->setSizes({1, 2000});
    EXPECT_GE(files->sizes()[0], 140);
    files->setSizes({2000, 1});
    EXPECT_GE(files->sizes()[1], 140);
    auto* error = Find<QLabel>(window, "ErrorText");
    // The style is applied to a widget lazily, so it is forced here; otherwise the palette could
    // still hold the default colour.
    error->ensurePolished();
    EXPECT_EQ(error->palette().color(QPalette::WindowText), QColor(0xFF, 0x63, 0x47));
    EXPECT_TRUE(error->wordWrap());
    // Nothing of the window's own chrome is left to the toolkit: the fuse settings pane spans the
    // whole width and reaches the bottom edge.
    auto* pane = Find<QWidget>(window, "FuseSettingsPane");
    // The pane's geometry is relative to its parent, so its corner is mapped into window
    // coordinates first. QRect counts the last pixel inside, hence the minus one: a window 990
    // wide and 760 high has its right edge at 989 and its bottom at 759.
    const QRect inWindow(pane->mapTo(window, QPoint(0, 0)), pane->size());
    EXPECT_EQ(inWindow.left(), 0);
    EXPECT_EQ(inWindow.right(), window->width() - 1);
    EXPECT_EQ(inWindow.bottom(), window->height() - 1);
}

} // namespace
} // namespace kavel::gui::test
