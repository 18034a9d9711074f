// The extract action's windows in both themes (scripts/screenshots writes the PNGs): the
// "Extracting..." progress window of a running extract, and the "Extract completed" message over
// the main window after a real extract.
#include <gtest/gtest.h>

#include <QPainter>

#include "gui/Actions/WorkspaceActions.h"
#include "gui/Commands/CommandService.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Views/Main/MainWindow.h"
#include "gui/Views/Widgets/MessageWindow.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

// Runs the extract action twice against one main window and grabs what it shows: first with a fake
// kavel that waits, so its progress window can be drawn and then cancelled, next with the real
// kavel, so its completed message can be drawn. Both runs share one action and one dialogs object,
// so the first must have finished and its message be closed before the second starts. The fixture
// applies the theme parameter before the body and returns to Dark after it.
class ExtractGrabTest : public GuiWorkspaceFixture, public ::testing::WithParamInterface<AppThemeMode> {
protected:
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        ApplyMode(GetParam());
    }
    // Runs also when an ASSERT has left the body early. The workspace path and the theme live
    // outside this object, so they are put back here or they would carry into the next test.
    void TearDown() override {
        ServiceFactory::State()->SetWorkspacePath(QString(), false);
        ApplyMode(AppThemeMode::Dark);
        GuiWorkspaceFixture::TearDown();
    }
};

TEST_P(ExtractGrabTest, ProgressAndCompletedMessage) {
    Put("docs/plan.txt", "plan\n");
    Put("src/main.c", "int main(void) { return 0; }\n");
    SaveOk();
    ServiceFactory::State()->SetWorkspacePath(Ws(), false);
    MainWindow window(new MainView(NewMainComposition()));
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return window.View()->PrimaryIndex() == 0; }));
    Settle(100);

    auto dialogs = std::make_shared<GrabbedDialogs>();
    dialogs->Owner = &window;
    auto picker = std::make_shared<ScriptedPicker>();
    kavel::test::TempDir outside;
    // A child of the temporary folder, which the test itself does not create.
    picker->Folder = QString::fromStdString(outside.Path()) + "/snapshot-export";
    auto action = std::make_shared<WorkspaceExtractOutputAction>(std::make_shared<CommandService>(2000));
    action->UseSeams({dialogs, picker, std::make_shared<RecordingShell>()});

    {
        // A run that waits, to grab its progress window; then cancelled.
        KavelProgramScope fake(FakeKavelPath());
        // The doubled backslash puts a backslash and an n into the variable, not a line break.
        EnvScope env{{"FAKE_KAVEL_MODE", "wait-cancel"},
                     {"FAKE_KAVEL_STDOUT", "Extracting snapshot 20260301-091502 of space main\\nFiles: 1,204 of 10,000\\n"}};
        // The future is only kept here, because the progress window must be grabbed while the run
        // is still going.
        QFuture<bool> running = action->TryExtractAsync(&window, Ws(), "main", "@0");
        ASSERT_TRUE(WaitUntil([&] { return dialogs->Progress && dialogs->Progress->isVisible(); }));
        Settle(200);
        EXPECT_EQ(dialogs->Progress->windowTitle(), QStringLiteral("Extracting..."));
        CheckGrab(dialogs->Progress, QStringLiteral("extract-progress"), QSize(560, 160));
        dialogs->Progress->RequestCancel();
        ASSERT_TRUE(WaitUntil([&] { return dialogs->Message && dialogs->Message->isVisible(); }));
        // Closed before the wait on the future, so the wait also ends if the action holds its
        // result back until the message is gone.
        dialogs->Message->close();
        ASSERT_TRUE(WaitFinished(running));
        if (dialogs->Progress) dialogs->Progress->close();
    }

    KavelProgram::SetOverride(RealKavelPath());
    QFuture<bool> done = action->TryExtractAsync(&window, Ws(), "main", "@0");
    // The first run's message was closed above, so a visible one here belongs to this run.
    ASSERT_TRUE(WaitUntil([&] { return dialogs->Message && dialogs->Message->isVisible(); }, 60000));
    Settle(200);
    EXPECT_EQ(dialogs->Message->windowTitle(), QStringLiteral("Extract completed"));
    EXPECT_EQ(window.size(), QSize(990, 690));
    // The message drawn over the main window, centred as it opens over its owner.
    QImage shot = Grab(&window);
    const QImage message = Grab(dialogs->Message);
    {
        // The inner block ends the painter before the image it draws on is saved.
        QPainter painter(&shot);
        // Half the difference of the sizes on each axis: a message 500 wide in the 990 wide window
        // starts at x = 245.
        painter.drawImage(QPoint((window.width() - dialogs->Message->width()) / 2,
                                 (window.height() - dialogs->Message->height()) / 2),
                          message);
    }
    SaveScreenshot(shot, QStringLiteral("extract-completed"));
    dialogs->Message->close();
    ASSERT_TRUE(WaitFinished(done));
    EXPECT_TRUE(done.result());
}

INSTANTIATE_TEST_SUITE_P(BothThemes, ExtractGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
