// The repair window and action with the real kavel: repair sets prepared for two snapshots, an
// estimate of a damaged snapshot, and Repair > Run bringing a removed chunk file back.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "gui/Actions/WorkspaceRepairAction.h"
#include "gui/Commands/CommandService.h"
#include "gui/Services/GuiRepairStore.h"
#include "gui/Views/Repair/RepairWindow.h"
#include "gui/Views/Widgets/ElidedLabel.h"
#include "gui/Views/Widgets/ElidedSelectableText.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

// Takes a real workspace from two saved snapshots to a lost chunk file and back. The fixture ties
// one repair action to scripted dialogs, and the window and the test's direct estimate share that
// action, so the boxes of both land in the same record. The order matters: the repair sets must be
// prepared while the chunks are still intact, because the later repair draws on them to rebuild
// the deleted file.
class RepairEndToEndTest : public GuiWorkspaceFixture {
protected:
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        m_action->UseSeams({m_dialogs, nullptr, nullptr});
    }
    void TearDown() override {
        for (const auto& window : m_dialogs->Progress) delete window.data();
        GuiWorkspaceFixture::TearDown();
    }
    // Takes the greatest snapshot_id, which is the newest only because ids sort in the order they
    // were created. The query output ends in a newline, which is cut so that the id can be
    // compared exactly.
    QString NewestId() const {
        return QString::fromStdString(kavel::test::TrimNewline(
            Sql("select snapshot_id from snapshots where space='main' and status=1 order by snapshot_id desc limit 1")));
    }

    KavelGuiPathService m_paths;
    // The store is given the address of m_paths, so m_paths is declared first and destroyed last.
    SqliteGuiRepairStore m_store{&m_paths};
    std::shared_ptr<ScriptedDialogs> m_dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<WorkspaceRepairAction> m_action =
        std::make_shared<WorkspaceRepairAction>(std::make_shared<CommandService>(2000));
};

TEST_F(RepairEndToEndTest, RepairRunBringsARemovedChunkBack) {
    Put("a.bin", kavel::test::RandomBytes(100000, 1));
    SaveOk();
    Put("b.bin", kavel::test::RandomBytes(60000, 2));
    SaveOk();
    const QString newest = NewestId();
    for (const char* selector : {"@0", "@1"}) {
        const auto prepared = Kavel({"repair", "prepare", selector});
        ASSERT_EQ(prepared.exitCode, 0) << prepared.err;
    }

    QPointer<RepairWindow> window = new RepairWindow();
    // Closing the window at the end of the test also deletes it, and the QPointer then becomes
    // null.
    window->setAttribute(Qt::WA_DeleteOnClose);
    m_dialogs->Owner = window;
    window->show();
    ASSERT_TRUE(WaitFinished(window->SetContext(&m_store, m_action, Ws(), "")));
    ASSERT_EQ(window->RepairSetCount(), 2);
    auto* list = Find<QListView>(window.data(), "RepairSetList");
    EXPECT_EQ(list->model()->index(0, 0).data().toString(), "RepairSet 1 \u00B7 " + newest);
    EXPECT_EQ(Find<QLabel>(window.data(), "SummaryRepairSetsText")->text(), "2");
    EXPECT_EQ(Find<QLabel>(window.data(), "SummaryCompleteText")->text(), "2");
    EXPECT_EQ(Find<ElidedSelectableText>(window.data(), "SelectedSnapshotText")->text(), newest);

    // One chunk file of the newest snapshot goes missing.
    QStringList chunks;
    for (QDirIterator it(Ws() + "/.kavel/store/cas", QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        chunks << it.next();
    }
    // Directory iteration promises no order, so sorting makes the choice of file repeatable for
    // the same store. The newest snapshot contains both a.bin and b.bin, so a data chunk of either
    // belongs to it.
    chunks.sort();
    ASSERT_FALSE(chunks.isEmpty());
    // The bytes are kept before the file is removed, so the end of the test can compare content
    // and not just existence.
    const std::string original = kavel::test::ReadFile(chunks.first().toStdString());
    ASSERT_TRUE(QFile::remove(chunks.first()));

    // The estimate of the damaged snapshot ends with exit code 6 and says so.
    ASSERT_TRUE(Await(m_action->TryEstimateWithConfirmationAsync(window, Ws(), "main", "@0")));
    EXPECT_EQ(m_dialogs->LastTitle(), "Repair estimate completed with warnings");
    EXPECT_TRUE(m_dialogs->Last().Details->contains("\nSource clean: no\n"));

    // Repair > Run: the dry run, the question, the run.
    m_dialogs->Shown.clear();
    // The estimate has left its own entries in both records, and the exact lists below must hold
    // only what the run adds.
    m_dialogs->ProgressTitles.clear();
    auto* entry = Find<QPushButton>(window.data(), "RepairMissingChunksButton");
    ASSERT_TRUE(entry->isEnabled());
    entry->click();
    ASSERT_TRUE(WaitUntil([&] { return window->FlyoutOf(entry)->isVisible(); }));
    window->FlyoutOf(entry)->findChild<QToolButton*>("RepairRunFlyoutButton")->click();
    // One busy period spans the dry run, the question and the repair itself, so a single wait
    // covers them, with a longer limit for the real kavel runs.
    ASSERT_TRUE(WaitUntil([&] { return !window->IsBusy(); }, 60000));
    EXPECT_EQ(m_dialogs->ProgressTitles, (QStringList{"Repair dry run...", "Repairing missing chunks..."}));
    ASSERT_EQ(m_dialogs->Titles(), (QStringList{"Repair Missing Chunks", "Repair completed"}))
        << m_dialogs->Last().Details->toStdString();
    // One file was removed, so the dry run must count 1 missing, 1 recoverable and 0
    // unrecoverable, and the repair then reports 1 repaired.
    EXPECT_TRUE(m_dialogs->Shown[0].Details->contains("Missing/corrupted chunks:\n1\n\nRecoverable:\n1\n\nUnrecoverable:\n0"));
    EXPECT_TRUE(m_dialogs->Last().Details->contains("\nRepaired:\n1\n"));
    EXPECT_EQ(kavel::test::ReadFile(chunks.first().toStdString()), original);
    // Matching bytes prove only that one file is back; validate checks the snapshot as a whole.
    const auto validated = Kavel({"validate", "@0"});
    EXPECT_EQ(validated.exitCode, 0) << validated.out << validated.err;
    window->close();
}

} // namespace
} // namespace kavel::gui::test
