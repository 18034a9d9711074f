// The repair window over a repair.db made by the test and the fake kavel: the lists, the summary
// and details, what is enabled when, the busy state, closing when no repair data remains, the
// layout, and the formats of its values.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QThread>
#include <atomic>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTest>
#include <QToolButton>

#include "gui/Views/Interaction/FileListEntryView.h"
#include "gui/Views/Repair/RepairWindow.h"
#include "gui/Views/Widgets/ElidedLabel.h"
#include "gui/Views/Widgets/ElidedSelectableText.h"
#include "gui/Views/Widgets/NamedElements.h"
#include "gui/Views/Widgets/RootSplitView.h"
#include "gui/WorkspaceWindowOpener.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"
#include "tests/gui/Views/Repair/RepairWindowTestSupport.h"

namespace kavel::gui::test {
namespace {

// The order here fixes the order of the list Summary() returns: sets, complete sets, repair bytes,
// source bytes, overhead. Summary() passes the length 5 by hand, so a name added here needs that
// number raised as well.
const char* const kSummary[] = {"SummaryRepairSetsText", "SummaryCompleteText", "SummaryRepairShardBytesText",
                                "SummarySourceCasPhysicalText", "SummaryOverheadText"};
// Details() passes the length 8 by hand, and tests read single values by position: Details()[0] is
// the id, [1] the snapshot and [5] the completion time.
const char* const kDetails[] = {"SelectedIdText",      "SelectedSnapshotText",     "SelectedSpaceText",
                                "SelectedStatusText",  "SelectedCreatedText",      "SelectedCompletedText",
                                "SelectedSourceChunksText", "SelectedRepairShardBytesText"};
// Gives the positions in the list of EntriesEnabled(): verify, repair, prune, clear. {false,
// false, true, true} thus means that only prune and clear can be used.
const char* const kEntries[] = {"VerifyRepairButton", "RepairMissingChunksButton", "PruneButton", "ClearButton"};

class RepairWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_window = new RepairWindow();
        // Closing the window also destroys it, which turns the QPointer m_window null.
        // NoRepairDataLeftClosesTheWindow waits for exactly that, and TearDown checks for it
        // before touching the window.
        m_window->setAttribute(Qt::WA_DeleteOnClose);
        m_ws.Dialogs()->Owner = m_window;
        m_window->show();
    }
    void TearDown() override {
        if (m_window) {
            // A busy window refuses to close, so an operation still running gets up to 10 seconds
            // to end. Without the wait the window could stay open while m_ws, which holds the
            // store and action it uses, is destroyed.
            WaitUntil([&] { return !m_window->IsBusy(); }, 10000);
            m_window->close();
        }
        for (const auto& window : m_ws.Dialogs()->Progress) delete window.data();
    }
    void Open(const QString& folder, const QString& space) {
        // SetContext returns a future; once it has finished, the lists are loaded and can be
        // checked. A failed ASSERT returns only from this helper, so the calling test still goes
        // on.
        ASSERT_TRUE(WaitFinished(m_window->SetContext(&m_ws.Store(), m_ws.Action(), folder, space)));
    }
    template <typename T>
    T* El(const char* name) const {
        return Find<T>(m_window.data(), name);
    }
    QStringList Texts(const char* const* names, int count) const {
        QStringList texts;
        for (int i = 0; i < count; ++i) {
            // Each name must belong to a QLabel or a QLineEdit, because the second cast is used
            // unchecked. text() gives the full value even where the widget paints a shortened one,
            // so expected strings do not depend on widths.
            auto* widget = El<QWidget>(names[i]);
            if (auto* label = qobject_cast<QLabel*>(widget)) texts << label->text();
            else texts << qobject_cast<QLineEdit*>(widget)->text();
        }
        return texts;
    }
    QStringList Summary() const { return Texts(kSummary, 5); }
    QStringList Details() const { return Texts(kDetails, 8); }
    QList<bool> EntriesEnabled() const {
        QList<bool> enabled;
        for (const char* name : kEntries) enabled << El<QPushButton>(name)->isEnabled();
        return enabled;
    }
    QStringList ComboItems() const {
        QStringList items;
        auto* combo = El<QComboBox>("SpaceCombo");
        for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
        return items;
    }
    QListView* List() const { return El<QListView>("RepairSetList"); }
    void SelectRow(int row) {
        // Moves the current index and the selection together and drops the old selection, so the
        // window reacts through its selection model without mouse events.
        List()->selectionModel()->setCurrentIndex(List()->model()->index(row, 0), QItemSelectionModel::ClearAndSelect);
    }
    // Clicks an entry, then one item of the menu it opens.
    void ChooseFromMenu(const char* entry, const char* item) {
        auto* button = El<QPushButton>(entry);
        button->click();
        QMenu* menu = m_window->FlyoutOf(button);
        ASSERT_TRUE(menu);
        // click() returns while the menu is still open, so the item can be pressed from here once
        // the menu is visible. Choosing an item must hide the menu again.
        ASSERT_TRUE(WaitUntil([&] { return menu->isVisible(); }));
        menu->findChild<QToolButton*>(QLatin1String(item))->click();
        EXPECT_FALSE(menu->isVisible());
    }

    RepairDbWorkspace m_ws;
    QPointer<RepairWindow> m_window;
};

TEST_F(RepairWindowTest, EveryNamedElementIsThereAndAMissingOneFailsConstruction) {
    const struct {
        const char* name;
        const QMetaObject* type;
    } elements[] = {
        {"WorkspacePathText", &ElidedLabel::staticMetaObject},   {"RepairSplitView", &RootSplitView::staticMetaObject},
        {"SpaceCombo", &QComboBox::staticMetaObject},            {"RefreshButton", &QPushButton::staticMetaObject},
        {"RepairSetList", &QListView::staticMetaObject},         {"NavRepairContent", &QWidget::staticMetaObject},
        {"NavPruneContent", &QWidget::staticMetaObject},         {"NavClearContent", &QWidget::staticMetaObject},
        {"NavVerifyLabel", &QLabel::staticMetaObject},           {"NavClearChevron", &QLabel::staticMetaObject},
        {"SelectedIdText", &ElidedSelectableText::staticMetaObject},   {"SummaryOverheadText", &ElidedLabel::staticMetaObject},
    };
    // inherits() matches base classes too, so an element may be of a type derived from the one
    // listed.
    for (const auto& element : elements) {
        QObject* found = m_window->findChild<QObject*>(QLatin1String(element.name));
        ASSERT_TRUE(found) << element.name;
        EXPECT_TRUE(found->inherits(element.type->className())) << element.name;
    }
    QWidget empty;
    // A try block is used instead of EXPECT_THROW because the text matters: it must hold the name
    // that was looked up. ADD_FAILURE covers the case that nothing is thrown.
    try {
        FindNamedElement<QLabel>(&empty, "SelectedIdText");
        ADD_FAILURE() << "no error";
    } catch (const InvalidOperationError& error) {
        EXPECT_STREQ(error.what(), "SelectedIdText not found (x:Name mismatch).");
    }
    // Null arguments are refused by the call itself, before it returns a future, so the exception
    // reaches the caller directly.
    EXPECT_THROW(m_window->SetContext(nullptr, m_ws.Action(), m_ws.Path(), "main"), ArgumentNullError);
    EXPECT_THROW(m_window->SetContext(&m_ws.Store(), nullptr, m_ws.Path(), "main"), ArgumentNullError);
}

TEST_F(RepairWindowTest, WithoutAWorkingFolderEverythingIsEmpty) {
    // The set is there on purpose: with a row in repair.db, the empty list below can only come
    // from the blank folder name.
    m_ws.AddSet(1, "20260301T091502123Z_a", "main");
    Open("  ", "");
    EXPECT_EQ(El<QLabel>("WorkspacePathText")->text(), "(no working folder)");
    // With no folder and no space given, the combo box still offers "main", so it is never empty
    // here.
    EXPECT_EQ(ComboItems(), QStringList{"main"});
    EXPECT_EQ(List()->model()->rowCount(), 0);
    // Without sets the overhead has nothing to divide by and shows a dash, while counts and sizes
    // show zero.
    EXPECT_EQ(Summary(), (QStringList{"0", "0", "0 B", "0 B", "\u2014"}));
    EXPECT_EQ(Details(), QStringList(8, "\u2014"));
    EXPECT_EQ(EntriesEnabled(), (QList<bool>{false, false, false, false}));
    EXPECT_TRUE(El<QPushButton>("RefreshButton")->isEnabled());
}

TEST_F(RepairWindowTest, ListsSummarisesAndDetailsTheCurrentSpace) {
    // The three sets of "main" differ in status, dates and sizes so that each sum and each order
    // has one possible result; the set of "photos" must not be counted.
    m_ws.AddSet(1, "20260301T091502123Z_a", "main", "complete", 1000, 500);
    m_ws.AddSet(2, "20260302T101010007Z_b", "main", "building", 3000, 1500, "'2026-03-02T10:10:11Z'", "null", 99);
    m_ws.AddSet(3, "20260228T080000000Z_c", "main", "COMPLETE", 96, 48);
    m_ws.AddSet(4, "20260228T080000000Z_c", "photos", "complete");
    // A space repair.db does not know is put first (compared by exact name, as kavel does).
    Open(m_ws.Path(), " Main ");
    // The blanks around the name are dropped but its case is kept, so "Main" and "main" are two
    // different spaces.
    EXPECT_EQ(m_window->CurrentSpace(), "Main");
    EXPECT_EQ(ComboItems(), (QStringList{"Main", "main", "photos"}));
    EXPECT_EQ(El<QComboBox>("SpaceCombo")->currentText(), "Main");
    EXPECT_EQ(List()->model()->rowCount(), 0);
    // Prune and clear need at least one set in the current space, and "Main" has none.
    EXPECT_EQ(EntriesEnabled(), (QList<bool>{false, false, false, false}));

    El<QComboBox>("SpaceCombo")->setCurrentIndex(1);
    // Changing the index starts a reload that ends later, so the rows may be read only after the
    // count has arrived.
    ASSERT_TRUE(WaitUntil([&] { return m_window->RepairSetCount() == 3; }));
    EXPECT_EQ(m_window->CurrentSpace(), "main");
    // Newest snapshot first; the first row is selected.
    QStringList rows;
    for (int i = 0; i < 3; ++i) rows << List()->model()->index(i, 0).data().toString();
    // The order follows the snapshot id, not the set id: March 2, March 1, February 28 gives the
    // sets 2, 1, 3.
    EXPECT_EQ(rows, (QStringList{"RepairSet 2 \u00B7 20260302T101010007Z_b", "RepairSet 1 \u00B7 20260301T091502123Z_a",
                                 "RepairSet 3 \u00B7 20260228T080000000Z_c"}));
    // Complete sets are 1 and 3, since "COMPLETE" counts regardless of case. The sizes include the
    // unfinished set: 500 + 1500 + 48 = 2048 bytes of repair data over 1000 + 3000 + 96 = 4096
    // source bytes, which gives 50.00%.
    EXPECT_EQ(Summary(), (QStringList{"3", "2", "2.0 KB", "4.0 KB", "50.00%"}));
    // A null completion time shows as a dash. Sizes use units of 1024, so 1500 bytes are 1.46 and
    // round to 1.5 KB.
    EXPECT_EQ(Details(), (QStringList{"2", "20260302T101010007Z_b", "main", "building", "3/2/26 10:10:11 AM",
                                      "\u2014", "99", "1.5 KB"}));
    // An incomplete set: no verify or repair; prune and clear stay.
    EXPECT_EQ(EntriesEnabled(), (QList<bool>{false, false, true, true}));
    SelectRow(1);
    EXPECT_EQ(Details()[0], "1");
    // The stored time 09:15:04.1234567Z loses its fraction of a second when shown.
    EXPECT_EQ(Details()[5], "3/1/25 9:15:04 AM");
    EXPECT_EQ(EntriesEnabled(), (QList<bool>{true, true, true, true}));
    EXPECT_EQ(m_window->GetSelectedCompleteRow()->Id, 1);
    // Verify and repair act on the selected set and go off without one. Prune and clear act on the
    // whole space, so they stay on.
    List()->selectionModel()->clearSelection();
    EXPECT_EQ(Details(), QStringList(8, "\u2014"));
    EXPECT_EQ(EntriesEnabled(), (QList<bool>{false, false, true, true}));
}

TEST_F(RepairWindowTest, AnOperationKeepsTheWindowBusyUntilItEnds) {
    m_ws.AddSet(1, "20260301T091502123Z_a", "main");
    Open(m_ws.Path(), "main");
    // In this mode the fake process runs until it is canceled, which holds the window in its busy
    // state for as long as the checks need.
    m_ws.Ws().Env().Set("FAKE_KAVEL_MODE", "wait-cancel");
    El<QPushButton>("VerifyRepairButton")->click();
    // Waits for the log as well as the progress window, because only the log shows that the fake
    // kavel has really started.
    ASSERT_TRUE(WaitUntil([&] { return !m_ws.Dialogs()->Progress.empty() && !m_ws.Ws().Log().isEmpty(); }));
    EXPECT_TRUE(m_window->IsBusy());
    for (const char* name : {"SpaceCombo", "RepairSetList", "RefreshButton", "VerifyRepairButton",
                             "RepairMissingChunksButton", "PruneButton", "ClearButton"}) {
        EXPECT_FALSE(El<QWidget>(name)->isEnabled()) << name;
    }
    // A second operation does not start, and the window does not close meanwhile.
    WaitFinished(m_window->PruneCurrentSpaceDryRunAsync());
    m_window->close();
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_EQ(m_ws.Ws().Runs(), QStringList{"repair verify --space main 20260301T091502123Z_a"});

    // Canceling is the only way out of this mode. Afterwards the window must have given back each
    // control it had disabled, with the same set still selected.
    m_ws.Dialogs()->Progress.back()->RequestCancel();
    ASSERT_TRUE(WaitUntil([&] { return !m_window->IsBusy(); }));
    EXPECT_EQ(m_ws.Dialogs()->LastTitle(), "Repair verify canceled");
    EXPECT_EQ(EntriesEnabled(), (QList<bool>{true, true, true, true}));
    EXPECT_TRUE(El<QWidget>("SpaceCombo")->isEnabled());
}

TEST_F(RepairWindowTest, VerifyReloadsTheSetsAndADryRunDoesNot) {
    m_ws.AddSet(1, "20260301T091502123Z_a", "main");
    m_ws.AddSet(2, "20260228T091502123Z_b", "main");
    Open(m_ws.Path(), "main");
    // Row 1 is set 2, the older one. A reload selects the first row, so choosing the other row
    // makes an unwanted reload visible in the selection.
    SelectRow(1);
    // A set kavel "adds" while the operation runs shows only after a reload.
    m_ws.Ws().Env().Set("FAKE_KAVEL_SQL_DB", m_ws.Db());
    // Each run adds one row with the next id: the dry run adds set 3 and the verify set 4. Their
    // ids start with 20250101, so they sort last and set 1 stays the first row.
    m_ws.Ws().Env().Set("FAKE_KAVEL_SQL", "insert into RepairSet select 1 + max(id), '20250101T000000000Z_' || "
                                          "max(id), space, source_chunk_count, source_total_bytes, "
                                          "source_cas_physical_bytes, repair_shard_bytes, 0, 0, 0, 0, 0, 0, 't', "
                                          "'clean', 's', 'a', 1, 'complete', created_at, null from RepairSet;");
    // The doubled backslashes pass a literal \n through the environment, which arrives as a line
    // break in the output. One number has a thousands separator and the other has none, to show
    // that both are read and shown alike.
    m_ws.Ws().Env().Set("FAKE_KAVEL_STDOUT", "Repair dry-run\\n\\nMissing/corrupted normal chunks: 1,204\\n"
                                             "Recoverable from repair data: 1204\\nUnrecoverable: 0\\n");
    ChooseFromMenu("RepairMissingChunksButton", "RepairDryRunFlyoutButton");
    ASSERT_TRUE(WaitUntil([&] { return !m_window->IsBusy() && !m_ws.Dialogs()->Shown.empty(); }));
    EXPECT_EQ(m_ws.Ws().Runs(), QStringList{"repair run --space main --dry-run 20260228T091502123Z_b"});
    EXPECT_EQ(m_ws.Dialogs()->LastTitle(), "Repair dry run completed");
    EXPECT_EQ(m_ws.Dialogs()->Last().Message, "Missing/corrupted chunks: 1,204\nRecoverable: 1,204\nUnrecoverable: 0");
    // The details are the output itself, with its blank line removed and its line ends turned into
    // \r\n.
    EXPECT_TRUE(m_ws.Dialogs()->Last().Details->startsWith("Repair dry-run\r\nMissing/corrupted normal chunks: 1,204"));
    EXPECT_EQ(m_ws.Dialogs()->Last().Icon, MessageWindowIcon::Info);
    // repair.db holds three sets by now, but the window still shows the two it read before, and
    // set 2 is still selected.
    EXPECT_EQ(m_window->RepairSetCount(), 2);
    EXPECT_EQ(m_window->GetSelectedCompleteRow()->Id, 2);

    // Verify succeeds: the sets are read again and the first one is selected.
    El<QPushButton>("VerifyRepairButton")->click();
    // The count goes from 2 straight to 4, since this reload also brings in the row the dry run
    // had added.
    ASSERT_TRUE(WaitUntil([&] { return !m_window->IsBusy() && m_window->RepairSetCount() == 4; }));
    EXPECT_EQ(m_ws.Ws().Runs().last(), "repair verify --space main 20260228T091502123Z_b");
    EXPECT_EQ(m_ws.Dialogs()->LastTitle(), "Repair verify completed");
    EXPECT_EQ(m_window->GetSelectedCompleteRow()->Id, 1);
}

TEST_F(RepairWindowTest, NoRepairDataLeftClosesTheWindow) {
    m_ws.AddSet(1, "20260301T091502123Z_a", "main");
    m_ws.AddSet(2, "20260301T091502123Z_a", "photos");
    Open(m_ws.Path(), "main");
    m_ws.Ws().Env().Set("FAKE_KAVEL_SQL_DB", m_ws.Db());

    // Sets left in another space: the lists reload and the window stays.
    m_ws.Ws().Env().Set("FAKE_KAVEL_SQL", "delete from RepairSet where space = 'main';");
    ChooseFromMenu("PruneButton", "PruneRunFlyoutButton");
    ASSERT_TRUE(WaitUntil([&] { return !m_window->IsBusy(); }));
    EXPECT_EQ(m_ws.Ws().Runs(), QStringList{"repair prune --space main"});
    EXPECT_EQ(m_ws.Dialogs()->Titles(), (QStringList{"Prune Repair Data", "Repair prune completed"}));
    // "main" is no longer in repair.db but stays in the combo box, because the current space is
    // listed even when it has no sets.
    EXPECT_EQ(ComboItems(), (QStringList{"main", "photos"}));
    EXPECT_EQ(m_window->RepairSetCount(), 0);
    EXPECT_TRUE(m_window->isVisible());

    // A clear that leaves repair.db unreadable proves nothing: the window stays.
    El<QComboBox>("SpaceCombo")->setCurrentIndex(1);
    ASSERT_TRUE(WaitUntil([&] { return m_window->RepairSetCount() == 1; }));
    m_ws.Ws().Env().Set("FAKE_KAVEL_SQL", "");
    m_ws.Ws().Env().Set("FAKE_KAVEL_SCRAMBLE", m_ws.Db());
    ChooseFromMenu("ClearButton", "ClearRunFlyoutButton");
    ASSERT_TRUE(WaitUntil([&] { return !m_window->IsBusy(); }));
    EXPECT_EQ(m_ws.Ws().Runs().last(), "repair clear --space photos --force");
    EXPECT_EQ(m_ws.Dialogs()->LastTitle(), "Repair clear completed");
    // The count is 0 here just as after a real clear, yet the window stays. Closing depends on a
    // successful read that finds no sets in any space, not on an empty list.
    EXPECT_EQ(m_window->RepairSetCount(), 0);
    EXPECT_TRUE(m_window->isVisible());

    // The last set of the last space goes: the window says so and closes after OK.
    m_ws.Ws().Env().Set("FAKE_KAVEL_SCRAMBLE", "");
    // The unreadable file has to go before CreateDb, because sqlite3 could not create a table in
    // it.
    ASSERT_TRUE(QFile::remove(m_ws.Db()));
    m_ws.CreateDb();
    m_ws.AddSet(3, "20260301T091502123Z_a", "photos");
    ASSERT_TRUE(WaitFinished(m_window->ReloadAll()));
    ASSERT_EQ(m_window->RepairSetCount(), 1);
    m_ws.Ws().Env().Set("FAKE_KAVEL_SQL", "delete from RepairSet;");
    // Forgets the dialogs of the earlier steps, so that the titles checked below are those of this
    // clear alone.
    m_ws.Dialogs()->Shown.clear();
    ChooseFromMenu("ClearButton", "ClearRunFlyoutButton");
    // The window closes itself and is then destroyed, so the null pointer is the sign to wait for.
    // TearDown then has no window left to close.
    ASSERT_TRUE(WaitUntil([&] { return m_window.isNull(); }));
    EXPECT_EQ(m_ws.Dialogs()->Titles(), (QStringList{"Clear Repair Data", "Repair clear completed", "No repair data"}));
    EXPECT_EQ(m_ws.Dialogs()->Last().Message, "No repair data remains.");
    EXPECT_EQ(m_ws.Dialogs()->Last().Details,
              "All repair data has been removed.\n\nCreate repair data from a snapshot again when needed.");
    EXPECT_EQ(m_ws.Dialogs()->Last().Icon, MessageWindowIcon::Info);
}

// A store whose reads of the sets of "slow" wait until released, to let a newer reload finish first.
class GatedRepairStore final : public IGuiRepairStore {
public:
    // Set by the test's thread and polled by the one that reads, hence atomic. The window has to
    // read the sets off the GUI thread, or the loop below would stop the test before it could set
    // this.
    std::atomic<bool> Released{false};
    QStringList ListSpaces(const QString&) const override { return {"fast", "slow"}; }
    GuiRepairSpaces ReadSpaces(const QString&) const override {
        return {GuiRepairReadStatus::Read, {"fast", "slow"}, {}};
    }
    QList<GuiRepairSetRow> ListRepairSets(const QString&, const QString& space) const override {
        if (space == "slow") {
            while (!Released) QThread::msleep(2);
        }
        GuiRepairSetRow row;
        // The ids differ by space, 2 for "slow" and 1 for "fast", so the row on screen tells which
        // read supplied it.
        row.Id = space == "slow" ? 2 : 1;
        row.Space = space;
        row.SourceSnapshotId = space + "-snapshot";
        row.Status = "complete";
        return {row};
    }
};

TEST_F(RepairWindowTest, TheLatestReloadWins) {
    GatedRepairStore store;
    ASSERT_TRUE(WaitFinished(m_window->SetContext(&store, m_ws.Action(), m_ws.Path(), "fast")));
    El<QComboBox>("SpaceCombo")->setCurrentIndex(1);  // "slow": its read waits
    ASSERT_EQ(m_window->CurrentSpace(), "slow");
    El<QComboBox>("SpaceCombo")->setCurrentIndex(0);  // "fast" again, read at once
    ASSERT_TRUE(WaitUntil([&] { return m_window->CurrentSpace() == "fast"; }));
    // CurrentSpace() changes as soon as the index does, so it does not show that the rows have
    // arrived. This pause lets the "fast" read finish while the "slow" one is still held.
    Settle(100);
    store.Released = true;
    // The late "slow" result now arrives and must be dropped. The pause also lets that read leave
    // the store, which is a local variable and ends with this test.
    Settle(200);
    EXPECT_EQ(Details()[1], "fast-snapshot");
    EXPECT_EQ(List()->model()->index(0, 0).data().toString(), "RepairSet 1 \u00B7 fast-snapshot");
}

TEST_F(RepairWindowTest, TheOpenerShowsTheWindowOverItsOwnerUntilItCloses) {
    // "ws " beside "ws": the window reads the sets of "ws " (those of "ws" are gone) and runs kavel there.
    m_ws.AddSet(1, "20260301T091502123Z_a", "main");
    const QString spaced = m_ws.Path() + " ";
    ASSERT_EQ(kavel::test::RunProgram("/bin/cp", {"-a", m_ws.Path().toStdString(), spaced.toStdString()}).exitCode, 0);
    // Runs after the copy, so only "ws " still has the set. If the window trimmed the path, it
    // would read "ws" and the count would never reach 1.
    m_ws.Sql("delete from RepairSet;");
    QWidget owner;
    owner.show();
    WorkspaceWindowOpener opener(m_ws.Dialogs());
    // The future stays open for as long as the window does. With an empty space name the window
    // ends up on "main", the one space in repair.db.
    const QFuture<void> open = opener.OpenRepairWindowAsync(&owner, &m_ws.Store(), m_ws.Action(), spaced, "");
    RepairWindow* shown = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        // The window is a child of its owner, and that is how the test gets hold of it. It can
        // appear before its sets are loaded, so the count is part of the condition.
        shown = owner.findChild<RepairWindow*>();
        return shown != nullptr && shown->RepairSetCount() == 1;
    }));
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->windowModality(), Qt::WindowModal);
    EXPECT_EQ(shown->CurrentSpace(), "main");
    EXPECT_EQ(Find<QLabel>(shown, "WorkspacePathText")->text(), spaced);
    Find<QPushButton>(shown, "VerifyRepairButton")->click();
    ASSERT_TRUE(WaitUntil([&] { return !m_ws.Ws().Log().isEmpty() && !shown->IsBusy(); }));
    EXPECT_EQ(m_ws.Ws().Log().first(), "cwd=" + spaced);
    EXPECT_FALSE(open.isFinished());
    shown->close();
    EXPECT_TRUE(WaitFinished(open));
    // By the time the future has finished the window must be destroyed, not merely hidden under
    // its owner.
    EXPECT_EQ(owner.findChild<RepairWindow*>(), nullptr);
}

TEST_F(RepairWindowTest, LayoutSizesThePaneAndTheMenus) {
    m_ws.AddSet(1, "20260301T091502123Z_a", "main");
    Open(m_ws.Path(), "main");
    EXPECT_EQ(m_window->size(), QSize(990, 690));
    EXPECT_EQ(m_window->minimumSize(), QSize(960, 680));
    EXPECT_EQ(m_window->windowTitle(), "Repair");
    EXPECT_FALSE(m_window->windowFlags() & Qt::WindowMinimizeButtonHint);

    auto* pane = El<QWidget>("RepairNavPane");
    // Reads the visibility afresh at each call, so the same check serves the closed and the open
    // pane.
    const auto labels = [&] {
        QList<bool> visible;
        for (const char* name : {"NavVerifyLabel", "NavRepairLabel", "NavRepairChevron", "NavClearLabel"}) {
            visible << El<QLabel>(name)->isVisible();
        }
        return visible;
    };
    EXPECT_EQ(pane->width(), 56);
    EXPECT_EQ(labels(), (QList<bool>{false, false, false, false}));
    m_window->OnPaneToggleClick();
    // The new width is applied by the layout, so pending events are processed before measuring.
    Settle();
    EXPECT_EQ(pane->width(), 140);
    EXPECT_EQ(labels(), (QList<bool>{true, true, true, true}));
    // The labels sit beside the icons the buttons paint, the chevrons at the right end.
    EXPECT_EQ(El<QLabel>("NavRepairLabel")->mapTo(m_window, QPoint()).x(),
              El<QLabel>("NavVerifyLabel")->mapTo(m_window, QPoint()).x());
    m_window->OnPaneToggleClick();
    Settle();
    EXPECT_EQ(pane->width(), 56);

    // The list and the inspector keep their minimum widths.
    auto* splitter = El<QSplitter>("RepairContentSplitter");
    EXPECT_EQ(splitter->handleWidth(), 5);
    // QSplitter scales the sizes to its real width, so 2000 and 0 only mean "everything to the
    // left". A side that could collapse would end at 0; here it has to stop at its minimum.
    splitter->setSizes({2000, 0});
    EXPECT_GE(splitter->sizes()[1], 420);
    splitter->setSizes({0, 2000});
    EXPECT_GE(splitter->sizes()[0], 340);

    // A menu opens to the right of its entry, top edges aligned.
    auto* entry = El<QPushButton>("PruneButton");
    entry->click();
    QMenu* menu = m_window->FlyoutOf(entry);
    ASSERT_TRUE(WaitUntil([&] { return menu->isVisible(); }));
    // A menu's position is in screen coordinates, so the entry's top right corner is mapped to the
    // screen before the two are compared.
    EXPECT_EQ(menu->pos(), entry->mapToGlobal(QPoint(entry->width(), 0)));
    EXPECT_EQ(menu->findChild<QToolButton*>("PruneDryRunFlyoutButton")->text(), "Dry Run");
    EXPECT_EQ(menu->findChild<QToolButton*>("PruneRunFlyoutButton")->text(), "Run");
    menu->hide();
}

TEST(RepairWindowFormatsTest, RatiosAndNames) {
    EXPECT_EQ(RepairWindow::FormatRatio(50, 200), "25.00%");
    // A divisor of zero or less gives a dash rather than a number.
    EXPECT_EQ(RepairWindow::FormatRatio(1, 0), "\u2014");
    EXPECT_EQ(RepairWindow::FormatRatio(1, -3), "\u2014");

    // Times in repair.db: ISO 8601, UTC without an offset, shown in local time (UTC in the tests).
    const struct {
        const char* stored;
        const char* shown;
    } times[] = {
        {"2025-03-01T09:15:02Z", "3/1/25 9:15:02 AM"},
        {"2025-03-01T09:15:02.9614015Z", "3/1/25 9:15:02 AM"},
        {"2025-03-01T10:15:02+01:00", "3/1/25 9:15:02 AM"},
        {"2025-03-01T09:15:02", "3/1/25 9:15:02 AM"},
        {"   ", "\u2014"},
        {"yesterday", "yesterday"},
    };
    // Fractions are cut, not rounded: 02.96 seconds stay 02. 10:15:02+01:00 is 9:15:02 in UTC.
    // Blank text becomes a dash, and text that is not a time is shown unchanged.
    for (const auto& c : times) EXPECT_EQ(RepairSetListItem::FormatDatabaseTime(c.stored), c.shown) << c.stored;
}

TEST(RepairWindowFormatsTest, ListItemsTakeTheirDateFromTheSnapshotId) {
    GuiRepairSetRow row;
    row.Id = 12;
    row.CreatedAt = "2025-12-24T18:30:00Z";
    const struct {
        const char* snapshot;
        const char* created;
        const char* date;
        const char* millis;
    } cases[] = {
        {"20260301T091502123Z_0195f3c1", "2025-12-24T18:30:00Z", "3/1/26 9:15:02 AM", "123"},
        {"legacy-import", "2025-12-24T18:30:00Z", "12/24/25 6:30:00 PM", ""},
        {"legacy-import", "not a time", "legacy-import", ""},
        {"  ", "not a time", "(unknown)", ""},
    };
    // The date is looked for in this order: the time at the start of the snapshot id, then
    // CreatedAt, then the id itself, then "(unknown)". The first case has both times, and the one
    // in the id wins; only that source yields milliseconds.
    for (const auto& c : cases) {
        row.SourceSnapshotId = c.snapshot;
        row.CreatedAt = c.created;
        const RepairSetListItem item = RepairSetListItem::FromRow(row);
        EXPECT_EQ(item.SnapshotDate, c.date) << c.snapshot;
        EXPECT_EQ(item.SnapshotMillis, c.millis) << c.snapshot;
        EXPECT_EQ(item.HasSnapshotMillis(), c.millis[0] != 0) << c.snapshot;
        // The row text takes the id as stored, even when it is blank and the date reads
        // "(unknown)".
        EXPECT_EQ(item.RowText, QStringLiteral("RepairSet 12 \u00B7 ") + c.snapshot);
    }
}

TEST(ElidedSelectableTextTest, LongValuesEndInAnEllipsisAndStaySelectable) {
    QWidget host;
    auto* value = new ElidedSelectableText(&host);
    auto* label = new ElidedLabel(&host);
    value->setGeometry(0, 0, 120, 20);
    label->setGeometry(0, 30, 120, 20);
    host.show();
    // 43 characters cannot fit into 120 pixels, and "END" would be the first part to be cut off.
    const QString longText = QString(40, QLatin1Char('a')) + "END";
    value->SetValue(longText);
    label->setText(longText);
    EXPECT_TRUE(value->IsElided());
    EXPECT_TRUE(value->DisplayedText().endsWith(QChar(0x2026)));
    EXPECT_EQ(value->text(), longText);
    // The cursor stands at the start, so the field shows the beginning of the value and not its
    // end.
    EXPECT_EQ(value->cursorPosition(), 0);
    EXPECT_TRUE(value->isReadOnly());
    EXPECT_NE(label->DisplayedText(), longText);
    EXPECT_EQ(label->text(), longText);
    // A minimum of zero lets a layout shrink the field to any width, whatever the length of its
    // text.
    EXPECT_EQ(value->minimumSizeHint().width(), 0);
    // The whole text can be selected and copied.
    value->setFocus();
    value->selectAll();
    // The selection covers the real value, including the part hidden behind the ellipsis.
    EXPECT_EQ(value->selectedText(), longText);
    value->SetValue("short");
    EXPECT_FALSE(value->IsElided());
}

} // namespace
} // namespace kavel::gui::test
