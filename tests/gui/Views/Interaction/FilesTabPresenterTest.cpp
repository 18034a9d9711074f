// The Files tab over workspaces saved by the real kavel.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QMenu>
#include <QApplication>
#include <QSignalSpy>
#include <QTimer>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "gui/Services/GuiManifestStore.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "gui/Styles/KavelItemDelegate.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/gui/Views/Interaction/FilesTabTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {
namespace {

using Request = FilesTabPresenter::OpenRequest;

// The manifest store, with payload reads of one tree held until released.
class GatedStore : public IGuiManifestStore {
public:
    // The inner store is borrowed and must outlive this one.
    explicit GatedStore(const IGuiManifestStore* inner) : m_inner(inner) {}
    // Lets go a read that is still held when a test returns early on a failed ASSERT.
    ~GatedStore() override { Release(); }

    // Must be called before the action that starts the read, because a read already past the wait
    // is not stopped. One hash is held at a time, and a second call replaces the first.
    void Hold(const QString& treeHash) {
        std::lock_guard lock(m_mutex);
        m_held = treeHash;
    }
    // The hash is cleared under the lock before the wake-up, so the woken reader finds its
    // condition met and goes on.
    void Release() {
        std::lock_guard lock(m_mutex);
        m_held.clear();
        m_changed.notify_all();
    }
    // True once a read has reached the held hash. Tests poll this before they act, to be sure that
    // the listing is really stuck in its read.
    bool IsWaiting() const { return m_waiting.load(); }

    // This and the next two queries pass straight through, so a hold delays payload reads and
    // nothing else.
    QList<GuiSnapshotLiteRow> ListSnapshotsLite(const QString& ws, const QString& space, std::optional<int> limit) const override {
        return m_inner->ListSnapshotsLite(ws, space, limit);
    }
    std::optional<GuiSnapshotOverviewRow> TryGetSnapshotOverview(const QString& ws, std::int64_t seq) const override {
        return m_inner->TryGetSnapshotOverview(ws, seq);
    }
    std::optional<GuiSnapshotTreeRootRow> TryGetSnapshotTreeRoot(const QString& ws, std::int64_t seq) const override {
        return m_inner->TryGetSnapshotTreeRoot(ws, seq);
    }
    std::optional<QByteArray> TryGetTreePayload(const QString& ws, const QString& hash) const override {
        {
            // The lock covers the wait only. The inner read runs outside this block, so a slow one
            // does not block Hold or Release.
            std::unique_lock lock(m_mutex);
            m_waiting = hash == m_held;
            // The condition compares hashes, so reads of other trees pass at once and a spurious
            // wake-up goes back to sleep.
            m_changed.wait(lock, [&] { return hash != m_held; });
            m_waiting = false;
        }
        return m_inner->TryGetTreePayload(ws, hash);
    }

private:
    const IGuiManifestStore* m_inner;
    mutable std::mutex m_mutex;  // guards m_held
    // Mutable, like the mutex and the flag, because the payload read that waits on it is const in
    // the interface.
    mutable std::condition_variable m_changed;
    // Atomic, since IsWaiting reads it without taking the mutex.
    mutable std::atomic<bool> m_waiting{false};
    QString m_held;
};

// Each test starts with a workspace holding one saved snapshot, and reaches the tab through real
// mouse clicks and menu actions. Loading and listing are asynchronous, so the helpers wait for a
// visible result instead of assuming that it is there.
class FilesTabPresenterTest : public GuiWorkspaceFixture {
protected:
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        Put("src/a.c", "int a;\n");
        Put("src/b.c", "int b;\n");
        Put("src/lib/x.c", "int x;\n");
        Put("docs/readme.md", "# readme\n");
        // 300 files are more than one batch of 256 rows. The numbers are padded to three digits
        // (n000 to n299), so name order is number order and a search for "n01" matches exactly the
        // ten names n010 to n019.
        for (int i = 0; i < 300; ++i) Put(QStringLiteral("big/n%1.txt").arg(i, 3, 10, QLatin1Char('0')).toStdString(), "b");
        // The link gives the root something to list, as its other entries are folders.
        Shell("ln -s src/a.c lnk");
        // A fatal failure inside SaveOk returns from SaveOk alone; this wrapper makes SetUp stop
        // as well.
        ASSERT_NO_FATAL_FAILURE(SaveOk());
    }

    // The index lists the newest snapshot first.
    SnapshotListItem Newest() const {
        const auto items = m_index.ListSnapshots(Ws(), "main");
        // Fails the test instead of reading past the end of an empty list.
        if (items.isEmpty()) throw std::runtime_error("no snapshot listed in main");
        return items.first();
    }
    // Loads the newest snapshot into the tab and waits until its tree is shown.
    void Show(FilesTabHarness& tab) {
        const SnapshotListItem item = Newest();
        // The update receives the address of a local item, so it has to finish before this
        // function returns. The ASSERT leaves only Show, not the test that called it.
        ASSERT_TRUE(WaitFinished(tab.presenter->UpdateFromSelectionIfVisibleAsync(Ws(), &item)));
    }
    // The node belongs to the model. It is null when no tree is shown, and showing another
    // snapshot makes earlier node pointers stale.
    static ManifestDirectoryNode* Root(FilesTabHarness& tab) { return tab.presenter->TreeModel()->Root(); }
    static QStringList ChildNames(const ManifestDirectoryNode* node) {
        QStringList names;
        for (const auto& child : node->Children()) names << child->Name;
        return names;
    }
    // Finds a direct child by its exact name. A missing name records a failure and gives null,
    // which callers do not check.
    static ManifestDirectoryNode* Child(const ManifestDirectoryNode* node, const QString& name) {
        for (const auto& child : node->Children()) {
            if (child->Name == name) return child.get();
        }
        ADD_FAILURE() << name.toStdString();
        return nullptr;
    }
    static void Expand(FilesTabHarness& tab, ManifestDirectoryNode* node) {
        tab.tree->expand(tab.presenter->TreeModel()->IndexOf(node));
        // Expanding only starts the load; until it ends, the node still has its placeholder as its
        // child.
        ASSERT_TRUE(WaitForCondition([&] { return node->ChildrenLoaded; }));
    }
    // Expands the root and gives it.
    static ManifestDirectoryNode* ExpandRoot(FilesTabHarness& tab) {
        ManifestDirectoryNode* root = Root(tab);
        tab.tree->expand(tab.presenter->TreeModel()->IndexOf(root));
        // The root is fetched from the model on each poll and again for the result, so no pointer
        // from before the load is relied on.
        EXPECT_TRUE(WaitForCondition([&] { return Root(tab)->ChildrenLoaded; }));
        return Root(tab);
    }
    static void Click(FilesTabHarness& tab, ManifestDirectoryNode* node, Qt::KeyboardModifiers modifiers = {}) {
        const QModelIndex index = tab.presenter->TreeModel()->IndexOf(node);
        // visualRect is in viewport coordinates, so a row scrolled out of view would give a point
        // that the click cannot hit.
        tab.tree->scrollTo(index);
        QTest::mouseClick(tab.tree->viewport(), Qt::LeftButton, modifiers, tab.tree->visualRect(index).center());
    }
    // Both conditions are needed: the text alone may be left from an earlier listing of the same
    // size, and the flag alone is also false before a listing has begun.
    static bool Listed(FilesTabHarness& tab, const QString& statusText) {
        return WaitForCondition([&] { return !tab.presenter->IsListingInProgress() && tab.listStatus->text() == statusText; });
    }
    static QStringList ListedNames(FilesTabHarness& tab) {
        QStringList names;
        for (const auto& row : tab.presenter->ListModel()->Rows()) names << row.Name();
        return names;
    }
    // Looks through the menu and one level of submenus for the exact text and triggers the first
    // match, without opening the menu.
    static void Trigger(QMenu* menu, const QString& text) {
        for (QAction* action : menu->actions()) {
            if (action->text() == text) return action->trigger();
            if (action->menu()) {
                for (QAction* inner : action->menu()->actions()) {
                    if (inner->text() == text) return inner->trigger();
                }
            }
        }
        ADD_FAILURE() << "no menu item " << text.toStdString();
    }

    // The order of these three matters: the store takes the address of the paths, and the index
    // takes both, so each is built after what it uses and destroyed before it.
    KavelGuiPathService m_paths;
    SqliteGuiManifestStore m_store{&m_paths};
    WorkspaceSnapshotIndexService m_index{&m_paths, &m_store};
};

TEST_F(FilesTabPresenterTest, ShowsTheRootCollapsedThenFoldersInPayloadOrderAndListsTheSelectedOne) {
    FilesTabHarness tab(&m_store);
    // The testers check each model's consistency on every change while they are in scope, and log
    // what they find as warnings.
    QAbstractItemModelTester treeTester(tab.presenter->TreeModel(), QAbstractItemModelTester::FailureReportingMode::Warning);
    QAbstractItemModelTester listTester(tab.presenter->ListModel(), QAbstractItemModelTester::FailureReportingMode::Warning);
    Show(tab);
    const QString id = Newest().SnapshotId();
    EXPECT_EQ(tab.Find<QLabel>("FilesStatus")->text(), "Snapshot: " + id);
    ManifestDirectoryNode* root = Root(tab);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Name, "(root)");
    EXPECT_FALSE(tab.tree->isExpanded(tab.presenter->TreeModel()->IndexOf(root)));
    // Showing a snapshot selects no folder, so the list and its status stay empty until the first
    // click.
    EXPECT_TRUE(tab.listStatus->text().isEmpty());
    EXPECT_EQ(tab.presenter->ListModel()->rowCount(), 0);

    root = ExpandRoot(tab);
    // The link lnk is absent here: the tree holds folders only.
    EXPECT_EQ(ChildNames(root), (QStringList{"big", "docs", "src"}));
    for (const auto& child : root->Children()) {
        // Every unexpanded folder has an expander: its placeholder, which cannot be selected.
        ASSERT_EQ(child->Children().size(), 1u);
        EXPECT_TRUE(child->Children()[0]->IsPlaceholder);
        EXPECT_EQ(child->Children()[0]->Name, "(loading...)");
        const QModelIndex placeholder = tab.presenter->TreeModel()->IndexOf(child->Children()[0].get());
        EXPECT_FALSE(tab.presenter->TreeModel()->flags(placeholder) & Qt::ItemIsSelectable);
    }

    Click(tab, Child(root, "src"));
    ASSERT_TRUE(Listed(tab, "2 items"));
    // src/lib is a folder, so it is neither listed nor counted.
    EXPECT_EQ(ListedNames(tab), (QStringList{"a.c", "b.c"}));
    EXPECT_EQ(tab.Find<QLabel>("FilesStatus")->text(), "src");
    EXPECT_EQ(tab.presenter->ListModel()->Rows()[0].RelativePath(), "src/a.c");

    // A folder without subfolders loses its expander once expanded.
    ManifestDirectoryNode* docs = Child(Root(tab), "docs");
    Expand(tab, docs);
    // The placeholder is gone and docs has no subfolder to replace it; its readme.md appears in
    // the list only.
    EXPECT_TRUE(docs->Children().empty());
    ManifestDirectoryNode* src = Child(Root(tab), "src");
    Expand(tab, src);
    EXPECT_EQ(ChildNames(src), QStringList{"lib"});
    EXPECT_EQ(src->Children()[0]->RelativePath, "src/lib");

    // The root lists its files and links.
    Click(tab, Root(tab));
    // Only lnk counts, as big, docs and src are folders. The text says "items" even for one.
    ASSERT_TRUE(Listed(tab, "1 items"));
    // The root's relative path is empty, so the status shows a slash in its place.
    EXPECT_EQ(tab.status->text(), "/");
    const FileListEntryView link = tab.presenter->ListModel()->Rows()[0];
    EXPECT_EQ(link.Name(), "lnk");
    EXPECT_EQ(link.Glyph(), "IconLink");
    // A link has no size to show, unlike a file of zero bytes, which prints "0 B".
    EXPECT_TRUE(link.SizeText().isEmpty());
}

TEST_F(FilesTabPresenterTest, ABigFolderArrivesInBatchesAndTheSearchFiltersByName) {
    FilesTabHarness tab(&m_store);
    Show(tab);
    ManifestDirectoryNode* root = ExpandRoot(tab);
    QList<int> batches;
    // Each insertion signal is one batch, and its inclusive row range gives the size: rows 0 to
    // 255 are 256 rows.
    QObject::connect(tab.presenter->ListModel(), &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) { batches << last - first + 1; });
    Click(tab, Child(root, "big"));
    ASSERT_TRUE(Listed(tab, "300 items"));
    // The 300 files arrive as one full batch of 256 and the remaining 44.
    EXPECT_EQ(batches, (QList<int>{256, 44}));
    EXPECT_EQ(tab.presenter->ListModel()->Rows()[0].SizeText(), "1 B");

    struct Case {
        QString search;
        QString status;
        int rows;
    };
    // The search ignores case, so "N01" finds n010 to n019, and a search of blanks filters
    // nothing. The last case empties the box, which the unfiltered "2 items" expected for src
    // further down depends on.
    for (const Case& c : {Case{"N01", "10/300 items", 10}, Case{"  ", "300 items", 300}, Case{"zzz", "0/300 items", 0},
                          Case{"", "300 items", 300}}) {
        tab.search->setText(c.search);
        // The filter runs after a debounce delay, so the new text is awaited before the rows are
        // counted.
        ASSERT_TRUE(WaitForCondition([&] { return tab.listStatus->text() == c.status; })) << c.search.toStdString();
        EXPECT_EQ(tab.presenter->ListModel()->rowCount(), c.rows) << c.search.toStdString();
    }

    // Only the name is searched: "src" matches no row inside src.
    Click(tab, Child(Root(tab), "src"));
    ASSERT_TRUE(Listed(tab, "2 items"));
    // "A.C" matches a.c alone, giving 1 of 2.
    for (const Case& c : {Case{"A.C", "1/2 items", 1}, Case{"src", "0/2 items", 0}}) {
        tab.search->setText(c.search);
        ASSERT_TRUE(WaitForCondition([&] { return tab.listStatus->text() == c.status; })) << c.search.toStdString();
    }
}

TEST_F(FilesTabPresenterTest, ASearchTypedDuringAListingIsAppliedWhenItEnds) {
    // Declared before the tab, so that the store the presenter reads from is destroyed after it.
    GatedStore gated(&m_store);
    FilesTabHarness tab(&gated);
    Show(tab);
    ManifestDirectoryNode* root = ExpandRoot(tab);
    ManifestDirectoryNode* big = Child(root, "big");
    // The hold comes after the root is expanded and before the click, so the read it catches is
    // the one the listing of big makes.
    gated.Hold(big->TreeHash);
    Click(tab, big);
    ASSERT_TRUE(WaitForCondition([&] { return gated.IsWaiting(); }));
    EXPECT_EQ(tab.listStatus->text(), "Loading... 0 items");
    tab.search->setText("n29");
    // Waits past the debounce with 60 ms to spare, so the search has come due while the payload
    // read is still held.
    QTest::qWait(FilesTabPresenter::kSearchDebounceMs + 60);
    EXPECT_TRUE(tab.presenter->IsListingInProgress());
    gated.Release();
    // "n29" matches n290 to n299, ten of the 300. No second search is typed, so the pending one
    // must have been applied at the end of the listing.
    ASSERT_TRUE(Listed(tab, "10/300 items"));
    EXPECT_EQ(ListedNames(tab).first(), "n290.txt");
}

TEST_F(FilesTabPresenterTest, TheLatestSnapshotWinsAndAnEarlierListingLeavesNoRows) {
    Put("only-in-b/b.txt", "b");
    SaveOk();
    const auto items = m_index.ListSnapshots(Ws(), "main");
    // Two snapshots, newest first; only b contains the folder only-in-b. The references below
    // point into this list, which therefore has to outlive the updates.
    ASSERT_EQ(items.size(), 2);
    const SnapshotListItem& b = items[0];
    const SnapshotListItem& a = items[1];

    GatedStore gated(&m_store);
    FilesTabHarness tab(&gated);
    // Three updates are started without waiting in between, in the order a, b, a. The last request
    // has to win although b is the newer snapshot.
    tab.presenter->UpdateFromSelectionIfVisibleAsync(Ws(), &a);
    tab.presenter->UpdateFromSelectionIfVisibleAsync(Ws(), &b);
    ASSERT_TRUE(WaitFinished(tab.presenter->UpdateFromSelectionIfVisibleAsync(Ws(), &a)));
    // Gives the overtaken updates time to show themselves if they wrongly still could.
    QTest::qWait(50);
    EXPECT_EQ(tab.status->text(), "Snapshot: " + a.SnapshotId());
    // only-in-b is missing, so the tree shown is that of a and not just its status text.
    EXPECT_EQ(ChildNames(ExpandRoot(tab)), (QStringList{"big", "docs", "src"}));

    // Another snapshot while big is being listed: none of that listing's rows or texts appear.
    ManifestDirectoryNode* big = Child(Root(tab), "big");
    gated.Hold(big->TreeHash);
    Click(tab, big);
    ASSERT_TRUE(WaitForCondition([&] { return gated.IsWaiting(); }));
    // The update to b starts while the read of big is stuck, so the listing resumes only after its
    // snapshot has been replaced.
    auto update = tab.presenter->UpdateFromSelectionIfVisibleAsync(Ws(), &b);
    gated.Release();
    ASSERT_TRUE(WaitFinished(update));
    // The old listing ends on its own schedule, so its rows get time to turn up before their
    // absence is checked.
    QTest::qWait(100);
    EXPECT_EQ(tab.presenter->ListModel()->rowCount(), 0);
    // The unfiltered count is checked too, because entries kept there would come back with the
    // next search.
    EXPECT_EQ(tab.presenter->FullEntryCount(), 0);
    EXPECT_TRUE(tab.listStatus->text().isEmpty());
    EXPECT_EQ(tab.status->text(), "Snapshot: " + b.SnapshotId());
    // Typing afterwards still lists nothing until a folder is selected.
    tab.search->setText("n");
    QTest::qWait(FilesTabPresenter::kSearchDebounceMs + 60);
    EXPECT_EQ(tab.presenter->ListModel()->rowCount(), 0);
}

TEST_F(FilesTabPresenterTest, PrimaryAndSecondaryFoldersFollowTheTreeSelection) {
    FilesTabHarness tab(&m_store);
    Show(tab);
    ManifestDirectoryNode* root = ExpandRoot(tab);
    ManifestDirectoryNode* src = Child(root, "src");
    ManifestDirectoryNode* docs = Child(root, "docs");
    // Reads the style class that the model reports for a node; it is empty for a folder that is
    // not selected.
    auto role = [&](ManifestDirectoryNode* node) {
        return tab.presenter->TreeModel()->IndexOf(node).data(KavelItemClassRole).toString();
    };
    Click(tab, src);
    ASSERT_TRUE(Listed(tab, "2 items"));
    // Ctrl adds docs to the selection. The folder selected first stays primary, and the list keeps
    // following it.
    Click(tab, docs, Qt::ControlModifier);
    EXPECT_EQ(role(src), "KavelPrimary");
    EXPECT_EQ(role(docs), "KavelSecondary");
    EXPECT_EQ(role(Child(root, "big")), "");
    // Leaves time for a listing of docs, which must not happen.
    QTest::qWait(50);
    EXPECT_EQ(ListedNames(tab), (QStringList{"a.c", "b.c"}));

    // A Ctrl click on a selected folder takes it out. docs is the only one left, so it becomes
    // primary and its files replace those of src.
    Click(tab, src, Qt::ControlModifier);
    EXPECT_EQ(tab.presenter->Primary(), docs);
    EXPECT_EQ(role(docs), "KavelPrimary");
    EXPECT_EQ(role(src), "");
    ASSERT_TRUE(Listed(tab, "1 items"));
    EXPECT_EQ(ListedNames(tab), QStringList{"readme.md"});
}

TEST_F(FilesTabPresenterTest, MenuRequestsCarryTheNormalizedTargets) {
    FilesTabHarness tab(&m_store);
    QList<Request> restored;
    QList<QList<Request>> restoredMany;
    QList<Request> opened;
    // Each handler records its request and returns a finished future, so nothing is left running
    // between the steps.
    tab.presenter->RestoreRequested.Subscribe([&](const Request& r) {
        restored << r;
        return QtFuture::makeReadyFuture();
    });
    tab.presenter->RestoreManyRequested.Subscribe([&](const QList<Request>& r) {
        restoredMany << r;
        return QtFuture::makeReadyFuture();
    });
    tab.presenter->OpenRequested.Subscribe([&](const Request& r) {
        opened << r;
        return QtFuture::makeReadyFuture();
    });
    Show(tab);
    ManifestDirectoryNode* root = ExpandRoot(tab);
    ManifestDirectoryNode* src = Child(root, "src");
    Expand(tab, src);
    Click(tab, src);
    Click(tab, Child(src, "lib"), Qt::ControlModifier);
    // The raw selection still holds both folders; the reduction to targets happens when a request
    // is made.
    EXPECT_EQ(tab.presenter->OrderedSelection().size(), 2);
    Trigger(tab.presenter->TreeMenu(), "Restore...");
    // src/lib lies inside src and is dropped, which leaves one target. A single target goes out
    // through RestoreRequested and not through RestoreManyRequested. The flag marks a folder.
    EXPECT_EQ(restored, (QList<Request>{{"src", true}}));
    EXPECT_TRUE(restoredMany.isEmpty());

    // Tree "Diff..." diffs the first normalized target as a folder.
    Trigger(tab.presenter->TreeMenu(), "Diff...");
    EXPECT_EQ(tab.diff->Launches, QStringList{"main|" + Newest().SnapshotId() + "|src|dir"});

    Click(tab, Root(tab));
    Click(tab, Child(Root(tab), "docs"), Qt::ControlModifier);
    Trigger(tab.presenter->TreeMenu(), "Extract...");
    // The root is an ancestor of every path, so it absorbs docs and the request carries the empty
    // path alone.
    EXPECT_EQ(opened, (QList<Request>{{"", true}}));

    // The root cannot be scoped-saved, even without a subscriber; other refusals follow.
    Trigger(tab.presenter->TreeMenu(), "Selected Items...");
    // With docs alone selected the root check passes, and the next two actions reach the check for
    // a subscriber, which they do not have yet.
    Click(tab, Child(Root(tab), "docs"));
    Trigger(tab.presenter->TreeMenu(), "Selected Items (Full scan)...");
    Trigger(tab.presenter->TreeMenu(), "Validate...");
    EXPECT_EQ(tab.diff->Messages, (QStringList{"Scoped Save|Workspace root cannot be scoped-saved. Use 'Save' instead.",
                                               "Scoped Save|Scoped save action is not available.",
                                               "Validate|Validate action is not available."}));

    FilesTabPresenter::ScopedSaveRequest saved;
    tab.presenter->ScopedSaveRequested.Subscribe([&](const FilesTabPresenter::ScopedSaveRequest& r) {
        saved = r;
        return QtFuture::makeReadyFuture();
    });
    // The same menu action as before, now with a subscriber, produces a request instead of a
    // message.
    Trigger(tab.presenter->TreeMenu(), "Selected Items (Full scan)...");
    EXPECT_EQ(saved.WorkspacePath, Ws());
    EXPECT_EQ(saved.SpaceName, "main");
    EXPECT_EQ(saved.BaseSnapshotId, Newest().SnapshotId());
    // Set by the "(Full scan)" menu item.
    EXPECT_TRUE(saved.IsFull);
    // Fatal, because the items are dereferenced on the next line.
    ASSERT_TRUE(saved.Items);
    EXPECT_EQ(*saved.Items, (QList<Request>{{"docs", true}}));
}

TEST_F(FilesTabPresenterTest, ListRequestsCheckTheirCountBeforeLaunching) {
    FilesTabHarness tab(&m_store);
    QList<QList<Request>> restoredMany;
    tab.presenter->RestoreManyRequested.Subscribe([&](const QList<Request>& r) {
        restoredMany << r;
        return QtFuture::makeReadyFuture();
    });
    Show(tab);
    Click(tab, Child(ExpandRoot(tab), "src"));
    ASSERT_TRUE(Listed(tab, "2 items"));
    // Selects both files, one more than the three comparing actions accept.
    tab.list->selectAll();
    Trigger(tab.presenter->ListMenu(), "Diff...");
    Trigger(tab.presenter->ListMenu(), "Compare Text...");
    Trigger(tab.presenter->ListMenu(), "Compare Export...");
    // Each action reports through its own launcher and with its own wording, and none of them
    // starts a comparison.
    EXPECT_EQ(tab.diff->Messages, QStringList{"Diff|Select one file to diff (snapshot vs working copy)."});
    EXPECT_EQ(tab.textDiff->Messages, QStringList{"Compare Text|Select one file to compare."});
    EXPECT_EQ(tab.compareExport->Messages,
              QStringList{"Compare Export|Select one file to export for comparison (snapshot vs working copy)."});
    Trigger(tab.presenter->ListMenu(), "Restore...");
    // Two targets go out as one request, in list order, with the folder flag false.
    EXPECT_EQ(restoredMany, (QList<QList<Request>>{{{"src/a.c", false}, {"src/b.c", false}}}));
    // Without a subscriber a list request does nothing.
    Trigger(tab.presenter->ListMenu(), "Validate...");
    // The count is still the one from "Diff..." above, whereas the same action in the tree menu
    // does show a message.
    EXPECT_EQ(tab.diff->Messages.size(), 1);

    // A right press on an unselected row leaves it the only selection and opens the list menu.
    const QModelIndex second = tab.presenter->ListModel()->index(1);
    // Starts from the other row, so the press on the second row has a selection to replace.
    tab.list->selectionModel()->select(tab.presenter->ListModel()->index(0), QItemSelectionModel::ClearAndSelect);
    // Queued before the press, because an open popup menu can run its own event loop and keep the
    // press from returning until something closes it.
    QTimer::singleShot(50, [] {
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    });
    QTest::mousePress(tab.list->viewport(), Qt::RightButton, {}, tab.list->visualRect(second).center());
    const auto selected = tab.list->selectionModel()->selectedIndexes();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].row(), 1);
    Trigger(tab.presenter->ListMenu(), "Compare Text...");
    // The action works on the row that was pressed, src/b.c, and one selected file passes the
    // count check.
    EXPECT_EQ(tab.textDiff->Launches, QStringList{"main|" + Newest().SnapshotId() + "|src/b.c|file"});
}

TEST_F(FilesTabPresenterTest, FailuresShowTheirTexts) {
    FilesTabHarness tab(&m_store);
    // No manifest.db.
    kavel::test::TempDir empty;
    const SnapshotListItem item = Newest();
    ASSERT_TRUE(WaitFinished(tab.presenter->UpdateFromSelectionIfVisibleAsync(QString::fromStdString(empty.Path()), &item)));
    EXPECT_EQ(tab.status->text(), "(tree not available)");
    EXPECT_FALSE(Root(tab));

    // A folder whose payload was replaced by garbage: the row no longer holds the tree its hash
    // names, so the tree cannot be read.
    Show(tab);
    ManifestDirectoryNode* docs = Child(ExpandRoot(tab), "docs");
    // Run after the root is expanded and before docs is clicked, so the root still reads well and
    // the failure belongs to docs alone.
    Sql("update trees set payload = x'000102030405' where tree_hash = '" + docs->TreeHash.toStdString() + "'");
    Click(tab, docs);
    ASSERT_TRUE(WaitForCondition([&] { return tab.status->text() == "(tree payload missing)"; }));
    EXPECT_TRUE(tab.listStatus->text().isEmpty());
    EXPECT_EQ(tab.presenter->ListModel()->rowCount(), 0);

    // Not the selected tab: nothing changes, even without a snapshot.
    tab.tabs->setCurrentIndex(0);
    // The future finishes even though the update is skipped, so callers can always wait for it.
    ASSERT_TRUE(WaitFinished(tab.presenter->UpdateFromSelectionIfVisibleAsync(Ws(), nullptr)));
    EXPECT_EQ(tab.status->text(), "(tree payload missing)");
    tab.tabs->setCurrentWidget(tab.filesTab);
    ASSERT_TRUE(WaitFinished(tab.presenter->UpdateFromSelectionIfVisibleAsync(Ws(), nullptr)));
    // Now that the tab is current, the same call without a snapshot clears the old error text and
    // the tree.
    EXPECT_TRUE(tab.status->text().isEmpty());
    EXPECT_FALSE(Root(tab));
}

// A folder whose tree is the garbage its hash names (the snapshot's root rewritten to list it as
// docs): it is read, and its header is refused.
TEST_F(FilesTabPresenterTest, AFolderWithoutAValidHeaderSaysSo) {
    const std::vector<std::uint8_t> garbage = {0, 1, 2, 3, 4, 5};
    // The row is stored under the hash of its own bytes, so content and hash agree and the read
    // gets as far as the header.
    const std::string garbageHash = Blake3HashCalculator::HashHex(garbage);
    Sql("insert into trees(tree_hash, entry_count, payload) values('" + garbageHash + "', 0, x'000102030405')");
    // SetUp saved a single snapshot, so the query gives one root hash.
    const QString oldRoot = QString::fromStdString(Sql("select root_tree_hash from snapshots"));
    const auto stored = m_store.TryGetTreePayload(Ws(), oldRoot);
    ASSERT_TRUE(stored);
    std::vector<TreePayloadCodec::TreeEntry> entries;
    // The span only views the bytes held by stored, which has to stay alive during the call.
    ASSERT_TRUE(TreePayloadCodec::TryEnumerateEntries(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stored->data()), stored->size()), entries));
    for (auto& entry : entries) {
        if (entry.Name == "docs") entry.A = garbageHash;
    }
    const auto root = TreePayloadCodec::EncodePayload(entries, true);
    // Changing an entry changes the root's bytes and so its hash. The new root is stored as a row
    // of its own, and the snapshot is pointed at it.
    const std::string rootHash = Blake3HashCalculator::HashHex(root);
    // The payload is written as a hexadecimal blob literal. The update needs no condition, as
    // there is only one snapshot.
    Sql("insert into trees(tree_hash, entry_count, payload) values('" + rootHash + "', " +
        std::to_string(entries.size()) + ", x'" + QByteArray(reinterpret_cast<const char*>(root.data()),
                                                              static_cast<qsizetype>(root.size())).toHex().toStdString() +
        "'); update snapshots set root_tree_hash = '" + rootHash + "'");

    FilesTabHarness tab(&m_store);
    Show(tab);
    ManifestDirectoryNode* docs = Child(ExpandRoot(tab), "docs");
    Click(tab, docs);
    // The text differs from "(tree payload missing)", which stands for a tree that could not be
    // read at all.
    ASSERT_TRUE(WaitForCondition([&] { return tab.status->text() == "(invalid KTREE payload)"; }));
    EXPECT_TRUE(tab.listStatus->text().isEmpty());
    EXPECT_EQ(tab.presenter->ListModel()->rowCount(), 0);
}

TEST_F(FilesTabPresenterTest, AFolderKeptAsATreeObjectFileListsInFull) {
    const std::string name(35, 'f');
    // Creates 60,000 empty files numbered 00000 to 59999, each with a name of 35 + 5 = 40
    // characters. xargs splits the names over several touch calls, as they would not fit on one
    // command line.
    Shell("mkdir -p huge && cd huge && seq -f '" + name + "%05g' 0 59999 | xargs touch");
    SaveOk();
    FilesTabHarness tab(&m_store);
    Show(tab);
    ManifestDirectoryNode* huge = Child(ExpandRoot(tab), "huge");
    // Proves that the folder is big enough for the case under test: its row exists but has an
    // empty payload, so the entries have to come from elsewhere.
    EXPECT_EQ(Sql("select length(payload) from trees where tree_hash = '" + huge->TreeHash.toStdString() + "'"), "0");
    Click(tab, huge);
    ASSERT_TRUE(Listed(tab, "60,000 items"));
    // The full name length shows that the last row was read whole.
    EXPECT_EQ(tab.presenter->ListModel()->Rows().last().Name().size(), 40);
}

TEST(FilesTabPathRulesTest, AncestorsFollowTheSnapshotsCaseRule) {
    struct Case {
        const char* ancestor;
        const char* descendant;
        bool caseSensitive;
        bool expected;
    };
    // A match has to end at a slash, so "src" is no ancestor of "srcs/x". The empty path is above
    // everything, a path counts as its own ancestor, and outer slashes are ignored. A backslash is
    // an ordinary character of a name, so "a" does not contain "a\b".
    for (const Case& c : {Case{"Src", "src/x", false, true}, Case{"Src", "src/x", true, false},
                          Case{"src", "srcs", false, false}, Case{"src", "srcs/x", true, false},
                          Case{"", "anything", true, true}, Case{"/src/", "src", true, true},
                          Case{"src/lib", "src", true, false}, Case{"a\\b", "a\\b/c", true, true},
                          Case{"a", "a\\b", true, false}}) {
        EXPECT_EQ(FilesTabPresenter::IsAncestorOrSame(c.ancestor, c.descendant, c.caseSensitive), c.expected)
            << c.ancestor << " " << c.descendant << " " << c.caseSensitive;
    }
    EXPECT_EQ(FilesTabPresenter::NormalizeRelativePathKey("  "), "");
    // Slashes at both ends go, however many there are, while those between names stay.
    EXPECT_EQ(FilesTabPresenter::NormalizeRelativePathKey("//a/b//"), "a/b");
    // The name starts after the last forward slash, and the backslash belongs to it.
    EXPECT_EQ(FileListEntryView::GetNameFromRelPath("dir/a\\b"), "a\\b");
}

TEST(FilesTabPathRulesTest, SizesAndCountsPrintInTheInvariantCulture) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    };
    // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB and prints as 1024.0. PB is the largest unit, so 2^61 bytes give 2048.0 PB. Negative
    // values print as plain grouped numbers without a unit.
    for (const Case& c : {Case{0, "0 B"}, Case{1023, "1,023 B"}, Case{1024, "1.0 KB"}, Case{1536, "1.5 KB"},
                          Case{1048575, "1024.0 KB"}, Case{1048576, "1.0 MB"}, Case{1LL << 50, "1.0 PB"},
                          Case{1LL << 60, "1024.0 PB"}, Case{1LL << 61, "2048.0 PB"}, Case{-1, "-1"}, Case{-5, "-5"},
                          Case{-12345, "-12,345"}, Case{-1234567, "-1,234,567"}}) {
        EXPECT_EQ(FileListEntryView::FormatBytes(c.bytes), c.text) << c.bytes;
    }
    // The arguments are the loading flag, the rows shown and the full count. Equal counts print
    // once, and different ones as shown/full.
    EXPECT_EQ(FilesTabPresenter::BuildListStatusText(true, 5, 5), "Loading... 5 items");
    EXPECT_EQ(FilesTabPresenter::BuildListStatusText(true, 3, 1200), "Loading... 3/1,200 items");
    EXPECT_EQ(FilesTabPresenter::BuildListStatusText(false, 60000, 60000), "60,000 items");
    EXPECT_EQ(FilesTabPresenter::BuildListStatusText(false, 0, 2), "0/2 items");
}

} // namespace
} // namespace kavel::gui::test
