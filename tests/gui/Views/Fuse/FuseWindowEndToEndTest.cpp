// The fuse window with the real kavel: a fuse adds a snapshot to the output space, which the window
// then lists first and selects, keeping its choices; the Notes tab follows the selection.
#include <gtest/gtest.h>

#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include "gui/Views/Widgets/MessageWindow.h"
#include "gui/WorkspaceWindowOpener.h"

#include "tests/gui/Views/Fuse/FuseWindowTestSupport.h"

namespace kavel::gui::test {
namespace {

using FuseWindowEndToEndTest = FuseWindowFixture;

// Rows 1 and 2 become LEFT and RIGHT, one real run fuses them, and the result is then checked in
// three places: the snapshot ids of the output space, the reloaded list, and the stored row in the
// database.
TEST_F(FuseWindowEndToEndTest, AFuseAddsTheNewestSnapshotOfTheOutputSpace) {
    FuseWindow* window = Open();
    auto* overlay = Find<QWidget>(window, "BusyOverlay");
    bool coveredDuringRun = false;
    // The overlay is hidden again by the time the run is over, so its visibility has to be sampled
    // while the progress window is up. The callback writes to a local of this test.
    m_dialogs->OnProgress = [&](ProgressWindow*) { coveredDuringRun = overlay->isVisible(); };
    Select(1);
    Find<QPushButton>(window, "SetLeftButton")->click();
    Select(2);
    Find<QPushButton>(window, "SetRightButton")->click();
    Find<QPushButton>(window, "FuseButton")->click();
    // Both halves are needed: the box being recorded says the run reported its result, and the
    // busy flag being down says the overlay check below no longer races the end of the run.
    ASSERT_TRUE(WaitUntil([&] { return !m_dialogs->Shown.empty() && !window->IsBusy(); }, 120000));
    EXPECT_EQ(m_dialogs->LastTitle(), "Fuse completed") << m_dialogs->Last().Message.value_or("").toStdString();
    EXPECT_TRUE(coveredDuringRun);
    EXPECT_FALSE(overlay->isVisible());

    const QStringList ids = Ids("main");
    ASSERT_EQ(ids.size(), 4);
    // The reload after a run is asynchronous, so the list is polled until the fourth row is there
    // and the selection is back on row 0. Reading the rows straight away could still see the old
    // three.
    ASSERT_TRUE(WaitUntil([&] { return RowCount() == 4 && window->SelectedIndex() == 0; }));
    EXPECT_EQ(window->Rows().first().FullId, ids.first());
    // m_ids was filled before the fuse, so an id missing from it proves the first row is the new
    // snapshot and not a reordered old one.
    EXPECT_FALSE(m_ids.contains(ids.first()));
    EXPECT_EQ(Label("LeftIdText"), m_ids[1]);
    EXPECT_EQ(Label("RightIdText"), m_ids[2]);
    ASSERT_TRUE(WaitUntil([&] { return Label("OvSnapshotId") == ids.first(); }));
    // LEFT wins, RIGHT adds what LEFT lacks: the fused snapshot holds a.txt and d/b.txt.
    const std::string files = Sql("select count(*) from snapshots where snapshot_id='" + ids.first().toStdString() +
                                  "' and file_count=2;");
    // The query counts rows that match both the new id and a file count of 2, so "1" confirms both
    // at once. The output is trimmed because a trailing line break would spoil the comparison.
    EXPECT_EQ(QString::fromStdString(files).trimmed(), "1");
}

TEST_F(FuseWindowEndToEndTest, TheNotesTabShowsTheNoteOfEachSnapshotInTurn) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Kavel({"note", "main", m_ids[i].toStdString(), "overwrite", "note of snapshot " + std::to_string(i)})
                      .exitCode,
                  0);
    }
    // The composition is made for this window alone and is not kept by the test.
    FuseWindow* window = Open();
    Find<QTabWidget>(window, "DetailTabs")->setCurrentWidget(Find<QWidget>(window, "NotesTab"));
    auto* notes = Find<QPlainTextEdit>(window, "NotesText");
    // Row 0 comes twice, so the last step checks that going back to a snapshot seen earlier
    // replaces the note of row 2. Note i was written for m_ids[i] and row i shows that id, so the
    // row number alone gives the expected text.
    for (const int row : {0, 1, 2, 0}) {
        Select(row);
        const QString expected = QStringLiteral("note of snapshot %1").arg(row);
        ASSERT_TRUE(WaitUntil([&] { return notes->toPlainText().trimmed() == expected; }))
            << row << ": " << notes->toPlainText().toStdString();
    }
}

TEST_F(FuseWindowEndToEndTest, TheCompletedBoxStandsOverTheFuseWindow) {
    // Opened as the main window opens it: owned by it, window-modal.
    QWidget owner;
    owner.resize(1200, 800);
    owner.show();
    WorkspaceWindowOpener opener;
    QFuture<void> closed = opener.OpenFuseWindowAsync(&owner);
    FuseWindow* window = owner.findChild<FuseWindow*>();
    ASSERT_NE(window, nullptr);
    // The default dialogs put up real message windows, which this test needs in order to measure
    // one; the shell stays the fixture's fake. The seams must be in place before the fuse button
    // is clicked.
    window->UseSeams({ActionSeams::Default().Dialogs, nullptr, m_shell});
    ASSERT_TRUE(WaitUntil([&] { return window->Rows().size() == 3 && window->SelectedIndex() == 0; }));
    auto* list = Find<QListView>(window, "SnapshotList");
    // This window was made by the opener, so the rows are selected through its own list.
    auto select = [&](int row) {
        list->selectionModel()->setCurrentIndex(list->model()->index(row, 0), QItemSelectionModel::ClearAndSelect);
    };
    select(1);
    Find<QPushButton>(window, "SetLeftButton")->click();
    select(2);
    Find<QPushButton>(window, "SetRightButton")->click();
    Find<QPushButton>(window, "FuseButton")->click();
    MessageWindow* box = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        for (auto* shown : window->findChildren<MessageWindow*>()) {
            if (shown->isVisible() && shown->windowTitle() == "Fuse completed") box = shown;
        }
        return box != nullptr;
    }, 120000));
    // Comparing the centre of the box with the frame of the fuse window, instead of asking for
    // equal centres, leaves room for rounding and for frame sizes that differ by platform.
    EXPECT_TRUE(window->frameGeometry().contains(box->frameGeometry().center()))
        << "box at " << box->frameGeometry().center().x() << "," << box->frameGeometry().center().y();
    // The order matters: the box is closed first, then the run is given time to end, and the
    // window closes last. Closing the window is what completes the future that the opener
    // returned.
    box->close();
    EXPECT_TRUE(WaitUntil([&] { return !window->IsBusy(); }));
    window->close();
    EXPECT_TRUE(WaitFinished(closed, 5000));
}

} // namespace
} // namespace kavel::gui::test
