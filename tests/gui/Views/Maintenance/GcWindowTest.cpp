// The garbage-collection dialog: its context, the run it hands to the GC action (one at a time) and
// how it closes, with the fake kavel and scripted message boxes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "gui/Actions/WorkspaceMaintenanceActions.h"
#include "gui/Commands/CommandService.h"
#include "gui/Views/Maintenance/GcWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

// The scripted message boxes and progress windows are given to the action, which runs the command,
// and not to the dialog. A click on Run GC passes the window's path to the action; tests read the
// result from m_dialogs and m_ws.Runs(), and release a hanging run through RequestCancel().
class GcWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_action->UseSeams({m_dialogs, nullptr, nullptr});
        m_window = new GcWindow();
        m_window->SetContext(m_action, m_ws.Path());
        m_dialogs->Owner = m_window;
        m_window->show();
    }
    void TearDown() override {
        delete m_window.data();
        // No hook keeps progress windows alive after closing here, so one may be gone by now; its
        // entry is then null and the delete does nothing.
        for (const auto& window : m_dialogs->Progress) delete window.data();
    }
    QPushButton* Run() const { return Find<QPushButton>(m_window.data(), "RunButton"); }

    FakeWorkspace m_ws;
    std::shared_ptr<ScriptedDialogs> m_dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<CommandService> m_runner = std::make_shared<CommandService>(2000);
    // Built from m_runner, so it has to be declared after it: members are initialized in the order
    // of declaration.
    std::shared_ptr<WorkspaceGcAction> m_action = std::make_shared<WorkspaceGcAction>(m_runner);
    QPointer<GcWindow> m_window;
};

TEST(GcWindowContext, NeedsAnActionAndKeepsThePathAsGiven) {
    GcWindow window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Garbage Collection"));
    try {
        window.SetContext(nullptr, QStringLiteral("/ws"));
        ADD_FAILURE() << "no error without an action";
    } catch (const ArgumentNullError& error) {
        EXPECT_EQ(error.ParamName(), "action");
    }
    // Without a context Run GC does nothing.
    FakeWorkspace ws;
    // The refused call above left no context behind, so this click finds neither action nor path.
    Await(window.OnRunClicked());
    EXPECT_TRUE(ws.Runs().isEmpty());

    auto action = std::make_shared<WorkspaceGcAction>(std::make_shared<CommandService>(2000));
    window.SetContext(action, std::nullopt);
    EXPECT_TRUE(window.WorkspacePath().isEmpty());
    window.SetContext(action, QStringLiteral(" /ws "));
    EXPECT_EQ(window.WorkspacePath(), QStringLiteral(" /ws "));
}

TEST_F(GcWindowTest, RunGcReportsAndTheDialogStaysOpen) {
    Run()->click();
    ASSERT_TRUE(WaitUntil([&] { return m_dialogs->LastTitle() == QStringLiteral("GC completed"); }));
    EXPECT_EQ(m_ws.Runs(), QStringList{QStringLiteral("gc --vacuum")});
    EXPECT_EQ(m_dialogs->Progress.size(), 1u);
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("Workspace garbage collection finished successfully."));
    // The button may come back a moment after the box is shown, so its state is waited for.
    ASSERT_TRUE(WaitUntil([&] { return Run()->isEnabled(); }));
    EXPECT_TRUE(m_window->isVisible());
    // No default button: Enter on the focused button does nothing.
    EXPECT_FALSE(Run()->autoDefault());
    // A QPushButton inside a QDialog has autoDefault on unless it is turned off, and Enter would
    // then press the focused one.
    EXPECT_FALSE(Find<QPushButton>(m_window.data(), "CloseButton")->autoDefault());
}

TEST_F(GcWindowTest, ASecondClickWhileTheRunWaitsIsRefusedAsGcErrorAndTheFirstGoesOn) {
    m_ws.Env().Set("FAKE_KAVEL_MODE", QStringLiteral("wait-cancel"));
    Run()->click();
    ASSERT_TRUE(WaitUntil([&] { return m_ws.Runs().size() == 1; }));
    ASSERT_EQ(m_dialogs->Progress.size(), 1u);
    EXPECT_EQ(m_dialogs->Progress.back()->windowTitle(), QStringLiteral("Running GC..."));
    // The button stays enabled during a run, so the refusal of the second click comes from the
    // attempt to start a second command.
    EXPECT_TRUE(Run()->isEnabled());
    Run()->click();
    ASSERT_TRUE(WaitUntil([&] { return m_dialogs->LastTitle() == QStringLiteral("GC error"); }));
    EXPECT_EQ(m_dialogs->Last().Details.value_or(QString()), QStringLiteral("A command is already running."));
    EXPECT_EQ(m_ws.Runs().size(), 1);
    EXPECT_EQ(m_dialogs->Progress.size(), 2u);
    ASSERT_FALSE(m_dialogs->Progress.front().isNull());
    EXPECT_TRUE(m_dialogs->Progress.front()->isVisible());

    m_dialogs->Progress.front()->RequestCancel();
    ASSERT_TRUE(WaitUntil([&] { return m_dialogs->LastTitle() == QStringLiteral("GC canceled"); }));
    EXPECT_TRUE(Run()->isEnabled());
    EXPECT_TRUE(m_window->isVisible());
}

TEST_F(GcWindowTest, RunGcTakesTheFocusOnEachActivationAndEnterRunsNothing) {
    m_window->activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == Run(); }));
    QTest::keyClick(Run(), Qt::Key_Return);
    // Gives a run that was wrongly started time to show up; checking at once would pass too early.
    Settle(100);
    EXPECT_TRUE(m_ws.Runs().isEmpty());

    // Another window and back: the focus returns to Run GC.
    Find<QPushButton>(m_window.data(), "CloseButton")->setFocus();
    // Focus is moved to Close first, since Qt gives an activated window its last focused widget
    // back: landing on Run GC then has to be the dialog's doing.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return other.isActiveWindow(); }));
    m_window->activateWindow();
    EXPECT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == Run(); }));
}

TEST_F(GcWindowTest, EscapeDoesNothingCloseCloses) {
    // QDialog normally rejects on Escape; here the key has to be ignored.
    QTest::keyClick(m_window.data(), Qt::Key_Escape);
    EXPECT_TRUE(m_window->isVisible());
    Find<QPushButton>(m_window.data(), "CloseButton")->click();
    EXPECT_FALSE(m_window->isVisible());
    EXPECT_TRUE(m_ws.Runs().isEmpty());
}

} // namespace
} // namespace kavel::gui::test
