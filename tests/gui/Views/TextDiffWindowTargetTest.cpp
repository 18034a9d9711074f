// The text diff window's right card and side menus over the fake kavel: the compare target switch
// with its "comparecache" folder, and restoring or extracting a side.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QRegularExpression>

#include "gui/Services/GuiFiles.h"
#include "tests/gui/Views/TextDiffWindowTestSupport.h"

namespace kavel::gui::test {
namespace {

constexpr const char* kId = "20260301T091502123Z_0195a4f3c2d87e6b9a1c4d5e6f708192";

// Each test compares an extracted left file, in a temporary folder of its own, with the workspace
// file of the same relative name, then triggers a side menu entry and checks which commands the
// fake kavel recorded.
class TextDiffWindowTargetTest : public ::testing::Test {
protected:
    // Only the second line differs, "2" on the left and "two" on the right, so the window has a
    // real difference to load.
    void SetUp() override {
        QDir().mkpath(m_ws.Path());
        WriteWs("a.txt", "one\ntwo\n");
        m_extracted = QString::fromStdString(m_snap.Path()) + "/a.txt";
        kavel::test::WriteFile(m_extracted.toStdString(), "one\n2\n");
    }
    void WriteWs(const QString& name, const std::string& bytes) {
        kavel::test::WriteFile((m_ws.Path() + "/" + name).toStdString(), bytes);
    }
    // The root goes in separately from the right side's path, so a blank root still gives a
    // request whose two files can be read and whose load finishes.
    TextDiffRequest Request(const QString& root) const {
        TextDiffRequest request;
        request.WorkspaceRoot = root;
        request.Left = LocalSide(m_extracted, "a.txt");
        request.Left.Space = "main";
        request.Left.SnapshotId = kId;
        request.Left.IsExtracted = true;
        request.Right = LocalSide(m_ws.Path() + "/a.txt", "a.txt");
        return request;
    }
    // Restore and extract report to the dialogs passed in here, which are not the ones
    // OpenedWindow makes for itself. A test therefore has to keep its own pointer and read titles
    // from that.
    SnapshotCompareWindowComposition Composition(const std::shared_ptr<ScriptedDialogs>& dialogs) const {
        auto composition = GuiCompositionRoot::CreateSnapshotCompareWindowComposition();
        composition.WorkspaceRestorePath->UseSeams({dialogs, nullptr, nullptr});
        composition.WorkspaceOpenExtracted->UseSeams({dialogs, m_picker, std::make_shared<RecordingShell>()});
        return composition;
    }
    // Values come in menu order, restore first and extract second, so {true, false} would mean
    // that only restore is offered.
    static std::vector<bool> Enabled(QMenu* menu) {
        std::vector<bool> enabled;
        for (QAction* action : menu->actions()) enabled.push_back(action->isEnabled());
        return enabled;
    }
    static QStringList Texts(QMenu* menu) {
        QStringList texts;
        for (QAction* action : menu->actions()) texts << action->text();
        return texts;
    }

    FakeWorkspace m_ws;
    kavel::test::TempDir m_snap;
    QString m_extracted;
    std::shared_ptr<ScriptedPicker> m_picker = std::make_shared<ScriptedPicker>();
};

TEST_F(TextDiffWindowTargetTest, ABlankWorkspaceRootDisablesTheTargetSwitchAndEverySideAction) {
    auto dialogs = std::make_shared<ScriptedDialogs>();
    OpenedWindow w(Request(""), Composition(dialogs));
    ASSERT_TRUE(w.ShowAndLoad());
    auto* target = Find<QComboBox>(w.Window.get(), "CompareTargetCombo");
    EXPECT_FALSE(target->isEnabled());
    EXPECT_EQ(target->currentText(), "workspace");
    EXPECT_EQ(Find<QComboBox>(w.Window.get(), "TargetSpaceCombo")->currentText(), "-");
    EXPECT_EQ(Find<QComboBox>(w.Window.get(), "TargetSnapshotCombo")->currentText(), "-");
    EXPECT_EQ(Texts(w.Window->SideMenu(true)),
              (QStringList{"Restore this side to workspace...", "Extract this side..."}));
    EXPECT_EQ(Enabled(w.Window->SideMenu(true)), (std::vector<bool>{false, false}));
    EXPECT_EQ(Enabled(w.Window->SideMenu(false)), (std::vector<bool>{false, false}));
    // Triggering from code bypasses the menu's own handling of clicks. The short wait runs the
    // event loop, so a command started with a delay would still show up in the recorded runs.
    w.Window->SideMenu(true)->actions()[0]->trigger();
    QTest::qWait(20);
    EXPECT_TRUE(m_ws.Runs().isEmpty());
}

TEST_F(TextDiffWindowTargetTest, RestoringTheLeftSideRunsRestoreAndClosesTheWindow) {
    auto dialogs = std::make_shared<ScriptedDialogs>();
    OpenedWindow w(Request(m_ws.Path()), Composition(dialogs));
    // OpenedWindow sets the owner only on its own dialogs, so this separate object gets it here,
    // before any action can bring up a dialog.
    dialogs->Owner = w.Window.get();
    ASSERT_TRUE(w.ShowAndLoad());
    EXPECT_TRUE(Find<QComboBox>(w.Window.get(), "CompareTargetCombo")->isEnabled());
    EXPECT_EQ(Enabled(w.Window->SideMenu(true)), (std::vector<bool>{true, true}));
    // With the target "workspace" the right side is no snapshot side.
    EXPECT_EQ(Enabled(w.Window->SideMenu(false)), (std::vector<bool>{false, false}));

    // A declined confirmation leaves the window open.
    dialogs->Confirm = MessageWindowResult::No;
    w.Window->SideMenu(true)->actions()[0]->trigger();
    // The title shows that the question was asked; without this wait the two checks below could
    // pass before the action had got anywhere.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogs->LastTitle() == "Confirm restore"; }));
    EXPECT_TRUE(w.Window->isVisible());
    EXPECT_TRUE(m_ws.Runs().isEmpty());

    dialogs->Confirm = MessageWindowResult::Yes;
    w.Window->SideMenu(true)->actions()[0]->trigger();
    // The last title is still "Confirm restore" from the declined attempt, so waiting for it again
    // would return at once. The closing of the window marks the end of this second attempt.
    ASSERT_TRUE(w.WaitClosed());
    // The list holds exactly one entry, so the declined attempt added no command. The space, id
    // and path come from the left side of the request, with the relative "a.txt" rather than the
    // extracted file's full path.
    EXPECT_EQ(m_ws.Runs(), QStringList{QString("restore --space main ") + kId + " --path a.txt"});
    EXPECT_EQ(dialogs->LastTitle(), "Restore completed");
    for (const auto& window : dialogs->Progress) delete window.data();
}

TEST_F(TextDiffWindowTargetTest, ExtractingTheLeftSideExtractsIntoThePickedFolder) {
    auto dialogs = std::make_shared<ScriptedDialogs>();
    kavel::test::TempDir out;
    // The folder "pick" is only named here, not created. The temporary folder above it is declared
    // before the window, so it is removed after the window is gone.
    m_picker->Folder = QString::fromStdString(out.Path()) + "/pick";
    OpenedWindow w(Request(m_ws.Path()), Composition(dialogs));
    dialogs->Owner = w.Window.get();
    ASSERT_TRUE(w.ShowAndLoad());
    w.Window->SideMenu(true)->actions()[1]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogs->LastTitle() == "Extract completed"; }));
    // The picked folder becomes the --output value, and --file limits the extraction to this
    // side's relative path.
    EXPECT_EQ(m_ws.Runs(), QStringList{"extract --space main --output " + *m_picker->Folder + " " + kId + " --file a.txt"});
    // Extracting leaves the comparison open, whereas a completed restore closes it.
    EXPECT_TRUE(w.Window->isVisible());
    for (const auto& window : dialogs->Progress) delete window.data();
}

} // namespace
} // namespace kavel::gui::test
