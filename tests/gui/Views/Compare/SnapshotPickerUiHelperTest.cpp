/*
 * Drives the filling of the space and snapshot drop-downs, first against a fake index whose
 * listings each test sets, then against a workspace made by kavel. A fill returns a future: the
 * listing is read in the background, and the result reaches the drop-down only if no later fill,
 * switch to workspace mode or destruction of the widget came in between. The snapshot fill reads
 * the selected space from the first drop-down, so spaces have to be filled and selected before it.
 * CompareTargetUiHelper shares these widgets: it swaps them between the "-" placeholder and real
 * entries, and its switch to workspace mode cancels a pending fill.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <functional>
#include <memory>

#include "gui/ServiceFactory.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "gui/Views/Compare/CompareTargetUiHelper.h"
#include "gui/Views/Compare/SnapshotPickerUiHelper.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui {
namespace {

QString Q(const char* text) { return QString::fromUtf8(text); }

// An index whose listings the test gives.
class FakeIndex final : public WorkspaceSnapshotIndexService {
public:
    // The base class gets the application's real paths and store, but both listings are overridden
    // below, so these tests never read through them.
    FakeIndex() : WorkspaceSnapshotIndexService(ServiceFactory::Paths(), ServiceFactory::ManifestStore()) {}
    std::function<QStringList(const QString&)> Spaces = [](const QString&) { return QStringList(); };
    std::function<QStringList(const QString&)> Snapshots = [](const QString&) { return QStringList(); };

    // The workspace argument is ignored, which is why m_root can name a folder that need not
    // exist.
    QStringList ListSpaces(const QString&) const override { return Spaces(QString()); }
    QList<SnapshotListItem> ListSnapshots(const QString&, const QString& space) const override {
        QList<SnapshotListItem> items;
        // Only the space and the id vary; the order of the ids is kept, as the picker's order and
        // its default choice depend on it.
        for (const QString& id : Snapshots(space)) items.append(SnapshotListItem(space, id, 1, 0, Q("1"), 0, 0));
        return items;
    }
};

// Gives the fill's own answer: true when it ran to its end, even if the listing was empty or
// failed, and false when its result was discarded.
bool Await(QFuture<bool> future) {
    EXPECT_TRUE(test::WaitFinished(future));
    return future.result();
}

// Holds the fake index and both drop-downs, so that a test can fill the spaces, select one and
// then fill the snapshots of that selection.
class SnapshotPickerUiHelperTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeIndex> m_index = std::make_shared<FakeIndex>();
    QComboBox m_spaces;
    QComboBox m_snapshots;
    QString m_root = Q("/work/ws");

    QFuture<bool> FillSpaces(std::optional<QString> preferred, PickerGuard guard = {}) {
        return SnapshotPickerUiHelper::PopulateSpacesAsync(m_root, &m_spaces, preferred, true, m_index, guard);
    }
    QFuture<bool> FillSnapshots(std::optional<QString> preferred, bool requireWorkspace = true) {
        return SnapshotPickerUiHelper::PopulateSnapshotsForSelectedSpaceAsync(m_root, &m_spaces, &m_snapshots, preferred,
                                                                             requireWorkspace, m_index);
    }
};

// A preferred entry is matched exactly, including case: "main" does not find "Main" and falls back
// to index 0, as a missing or blank preference does.
TEST_F(SnapshotPickerUiHelperTest, SelectsThePreferredEntryElseTheFirst) {
    m_index->Spaces = [](const QString&) { return QStringList{Q("alpha"), Q("Main"), Q("zeta")}; };
    m_index->Snapshots = [](const QString& space) {
        return space == Q("zeta") ? QStringList{Q("id3"), Q("id2"), Q("id1")} : QStringList{Q("m1")};
    };
    const struct {
        std::optional<QString> Preferred;
        int Index;
    } spaces[] = {{Q("zeta"), 2}, {Q("main"), 0}, {std::nullopt, 0}, {Q(" "), 0}};
    for (const auto& c : spaces) {
        EXPECT_TRUE(Await(FillSpaces(c.Preferred)));
        EXPECT_EQ(CompareTargetUiHelper::Items(&m_spaces), (QStringList{Q("alpha"), Q("Main"), Q("zeta")}));
        EXPECT_EQ(m_spaces.currentIndex(), c.Index) << (c.Preferred ? c.Preferred->toStdString() : "(none)");
    }

    // Selects "zeta", the only space here with three snapshots.
    m_spaces.setCurrentIndex(2);
    const struct {
        std::optional<QString> Preferred;
        QString Selected;
    } snapshots[] = {{Q("@id2"), Q("id2")}, {Q("id1"), Q("id1")}, {Q("@0"), Q("id3")}, {Q("ID1"), Q("id3")},
                     {std::nullopt, Q("id3")}};
    for (const auto& c : snapshots) {
        EXPECT_TRUE(Await(FillSnapshots(c.Preferred)));
        EXPECT_EQ(m_snapshots.count(), 3);
        EXPECT_EQ(m_snapshots.currentText(), c.Selected);
    }
}

// An empty result must leave index -1 and no old entries, so each part first puts a stale item
// into the drop-down where one could survive.
TEST_F(SnapshotPickerUiHelperTest, EmptyOrFailedListingsLeaveNoSelection) {
    EXPECT_TRUE(Await(FillSpaces(Q("main"))));
    EXPECT_EQ(m_spaces.count(), 0);
    EXPECT_EQ(m_spaces.currentIndex(), -1);
    // No space selected: the snapshot drop-down is emptied without reading.
    m_snapshots.addItems({Q("old")});
    m_index->Snapshots = [](const QString&) -> QStringList { throw std::runtime_error("must not be read"); };
    EXPECT_TRUE(Await(FillSnapshots(std::nullopt)));
    EXPECT_EQ(m_snapshots.count(), 0);
    EXPECT_EQ(m_snapshots.currentIndex(), -1);

    // A listing that fails gives an empty drop-down.
    m_index->Spaces = [](const QString&) -> QStringList { throw IoError("unreadable"); };
    m_spaces.addItems({Q("stale")});
    EXPECT_TRUE(Await(FillSpaces(std::nullopt)));
    EXPECT_EQ(m_spaces.count(), 0);
    m_spaces.addItems({Q("main")});
    // With a space selected the snapshot listing really is called this time, and it throws.
    m_spaces.setCurrentIndex(0);
    m_snapshots.addItems({Q("old")});
    EXPECT_TRUE(Await(FillSnapshots(std::nullopt)));
    EXPECT_EQ(m_snapshots.count(), 0);
    EXPECT_EQ(m_snapshots.currentIndex(), -1);

    // Without a workspace root nothing is touched (unless the caller does not require one).
    m_root.clear();
    m_snapshots.addItems({Q("kept")});
    EXPECT_TRUE(Await(FillSpaces(std::nullopt)));
    // The item added earlier is still there, so the fill returned before clearing anything.
    EXPECT_EQ(CompareTargetUiHelper::Items(&m_spaces), QStringList{Q("main")});
    EXPECT_TRUE(Await(FillSnapshots(std::nullopt)));
    EXPECT_EQ(CompareTargetUiHelper::Items(&m_snapshots), QStringList{Q("kept")});
    m_index->Snapshots = [](const QString&) { return QStringList{Q("s1")}; };
    // With the requirement lifted, an empty root no longer stops the fill, and "main" is still the
    // selected space.
    EXPECT_TRUE(Await(FillSnapshots(std::nullopt, false)));
    EXPECT_EQ(CompareTargetUiHelper::Items(&m_snapshots), QStringList{Q("s1")});
}

// Replacing the items and choosing an index would normally emit currentIndexChanged. The fill
// keeps the signal back and instead calls the guard with true before and false after, so that a
// view can ignore changes made meanwhile.
TEST_F(SnapshotPickerUiHelperTest, AFillIsAppliedSilentlyUnderTheGuard) {
    m_index->Spaces = [](const QString&) { return QStringList{Q("a"), Q("b")}; };
    QSignalSpy changed(&m_spaces, &QComboBox::currentIndexChanged);
    QList<bool> guardCalls;
    bool guard = false;
    EXPECT_TRUE(Await(FillSpaces(Q("b"), [&](bool on) {
        guard = on;
        guardCalls.append(on);
    })));
    EXPECT_EQ(m_spaces.currentIndex(), 1);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(guardCalls, (QList<bool>{true, false}));
    EXPECT_FALSE(guard);
}

// Fills can finish in another order than they were started. The listing with call number 0 is held
// by the semaphore, so each part can do something while it is pending and then let the outdated
// result arrive.
TEST_F(SnapshotPickerUiHelperTest, TheLatestFillWins) {
    // The first listing waits until the second fill has been applied.
    QSemaphore release;
    // Atomic because the listing counts from a background thread while the test reads it here.
    std::atomic<int> calls{0};
    m_index->Spaces = [&](const QString&) {
        if (calls.fetch_add(1) == 0) {
            release.acquire();
            return QStringList{Q("old")};
        }
        return QStringList{Q("new")};
    };
    QFuture<bool> first = FillSpaces(std::nullopt);
    // Waits until the first listing has taken number 0. If the second fill started earlier, it
    // might take that number and be the one held back.
    ASSERT_TRUE(test::WaitUntil([&] { return calls.load() == 1; }));
    EXPECT_TRUE(SnapshotPickerUiHelper::IsFillPending(&m_spaces));
    QFuture<bool> second = FillSpaces(std::nullopt);
    EXPECT_TRUE(Await(second));
    EXPECT_EQ(CompareTargetUiHelper::Items(&m_spaces), QStringList{Q("new")});
    release.release();
    // The late result is thrown away: the future answers false and the items of the second fill
    // stay.
    EXPECT_FALSE(Await(first));
    EXPECT_EQ(CompareTargetUiHelper::Items(&m_spaces), QStringList{Q("new")});
    EXPECT_FALSE(SnapshotPickerUiHelper::IsFillPending(&m_spaces));

    // Workspace mode cancels a pending fill: the placeholder stays.
    calls = 0;
    first = FillSpaces(std::nullopt);
    ASSERT_TRUE(test::WaitUntil([&] { return calls.load() == 1; }));
    CompareTargetUiHelper::SetDropdownsToWorkspace(&m_spaces, &m_snapshots);
    release.release();
    EXPECT_FALSE(Await(first));
    EXPECT_TRUE(CompareTargetUiHelper::IsWorkspacePlaceholder(&m_spaces));

    // A drop-down destroyed meanwhile gets nothing.
    calls = 0;
    auto doomed = std::make_unique<QComboBox>();
    // Called directly because the fixture's FillSpaces is tied to m_spaces, which must outlive the
    // test.
    first = SnapshotPickerUiHelper::PopulateSpacesAsync(m_root, doomed.get(), std::nullopt, true, m_index);
    ASSERT_TRUE(test::WaitUntil([&] { return calls.load() == 1; }));
    // The widget goes while its listing is still held, so the result finds no drop-down to write
    // to.
    doomed.reset();
    release.release();
    EXPECT_FALSE(Await(first));
}

// In workspace mode the drop-downs stay enabled and have their input blocked instead, and the
// switch emits no index change. Leaving the mode has to lift the block and restore the focus
// policy as well.
TEST(CompareTargetUiHelperTest, WorkspaceModeShowsThePlaceholderAndTakesNoInput) {
    QComboBox space;
    QComboBox snapshot;
    space.addItems({Q("main"), Q("other")});
    QSignalSpy changed(&space, &QComboBox::currentIndexChanged);
    CompareTargetUiHelper::SetDropdownsToWorkspace(&space, &snapshot);
    EXPECT_EQ(changed.count(), 0);
    for (QComboBox* combo : {&space, &snapshot}) {
        EXPECT_EQ(CompareTargetUiHelper::Items(combo), QStringList{Q("-")});
        EXPECT_EQ(combo->currentIndex(), 0);
        EXPECT_TRUE(combo->isEnabled());
        EXPECT_TRUE(CompareTargetUiHelper::IsInputBlocked(combo));
        EXPECT_TRUE(CompareTargetUiHelper::IsWorkspacePlaceholder(combo));
    }

    // Snapshot mode takes input again and empties a drop-down that shows only the placeholder.
    snapshot.clear();
    // A placeholder followed by another entry no longer counts as the placeholder alone, so this
    // list must survive the switch while the space list is emptied.
    snapshot.addItems({Q("-"), Q("id")});
    CompareTargetUiHelper::SetDropdownsToSnapshotEnabled(&space, &snapshot, Q("-"));
    EXPECT_EQ(space.count(), 0);
    EXPECT_EQ(space.currentIndex(), -1);
    EXPECT_EQ(CompareTargetUiHelper::Items(&snapshot), (QStringList{Q("-"), Q("id")}));
    EXPECT_FALSE(CompareTargetUiHelper::IsInputBlocked(&space));
    EXPECT_EQ(space.focusPolicy(), Qt::WheelFocus);

    // Back to workspace mode: the placeholder again.
    CompareTargetUiHelper::SetDropdownsToWorkspace(&space, &snapshot);
    EXPECT_EQ(space.currentText(), Q("-"));
    EXPECT_EQ(snapshot.currentText(), Q("-"));
}

// The placeholder check wants exactly one item with exactly that text; a second "-" or a leading
// blank makes it fail. The search for an entry is case-sensitive too.
TEST(CompareTargetUiHelperTest, ItemChecks) {
    EXPECT_TRUE(CompareTargetUiHelper::IsWorkspacePlaceholder(QStringList{Q("-")}, Q("-")));
    EXPECT_FALSE(CompareTargetUiHelper::IsWorkspacePlaceholder(QStringList{Q("-"), Q("-")}, Q("-")));
    EXPECT_FALSE(CompareTargetUiHelper::IsWorkspacePlaceholder(QStringList{}, Q("-")));
    EXPECT_FALSE(CompareTargetUiHelper::IsWorkspacePlaceholder(QStringList{Q(" -")}, Q("-")));
    EXPECT_TRUE(CompareTargetUiHelper::ComboItemsContain(QStringList{Q("a"), Q("Main")}, Q("Main")));
    EXPECT_FALSE(CompareTargetUiHelper::ComboItemsContain(QStringList{Q("a"), Q("Main")}, Q("main")));
}

// The real reading: the spaces and snapshots of a workspace made by kavel.
class SnapshotPickerEndToEndTest : public test::GuiWorkspaceFixture {};

// No index is passed, so the fills use the default one and read the real workspace.
TEST_F(SnapshotPickerEndToEndTest, ListsTheWorkspacesSpacesAndSnapshots) {
    Put("a.txt", "a\n");
    SaveOk();
    SaveOk();
    ASSERT_EQ(Kavel({"space", "create", "other"}).exitCode, 0);
    QComboBox spaces;
    QComboBox snapshots;
    auto fill = SnapshotPickerUiHelper::PopulateSpacesAsync(Ws(), &spaces, Q("main"), true);
    ASSERT_TRUE(test::WaitFinished(fill));
    EXPECT_EQ(CompareTargetUiHelper::Items(&spaces), (QStringList{Q("main"), Q("other")}));
    EXPECT_EQ(spaces.currentText(), Q("main"));
    auto snapshotFill =
        SnapshotPickerUiHelper::PopulateSnapshotsForSelectedSpaceAsync(Ws(), &spaces, &snapshots, Q("@0"), true);
    ASSERT_TRUE(test::WaitFinished(snapshotFill));
    // The expected ids come straight from the database, newest first. The query does not filter by
    // space, which works because "other" has no snapshots. The final newline is cut so that the
    // split gives no empty last id.
    const QStringList ids =
        QString::fromStdString(kavel::test::TrimNewline(Sql("select snapshot_id from snapshots order by seq desc")))
            .split(QLatin1Char('\n'));
    EXPECT_EQ(CompareTargetUiHelper::Items(&snapshots), ids);
    EXPECT_EQ(snapshots.currentIndex(), 0);
}

} // namespace
} // namespace kavel::gui
