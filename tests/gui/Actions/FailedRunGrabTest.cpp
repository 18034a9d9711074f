// The box of a failed run, in both themes (scripts/screenshots writes the PNGs): its text says how
// kavel ended and kavel's own error, not only an exit code with the cause in the collapsed
// details; a run that a signal ended says so, not "exit code 137".
#include <gtest/gtest.h>

#include <QLabel>
#include <map>
#include <string>

#include "gui/Actions/WorkspaceActions.h"
#include "gui/Commands/CommandService.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

// Runs the save action against a fake kavel that fails in four ways, and checks the message box
// and the progress window's heading before saving a picture of the box. The fake is steered
// through environment variables, which a case sets before its run and clears after it. All four
// cases use the same action and dialogs object, so a case closes its windows and waits for its
// future before the next one begins.
class FailedRunGrabTest : public ::testing::TestWithParam<AppThemeMode> {
protected:
    void SetUp() override {
        ApplyMode(GetParam());
        m_owner.resize(900, 600);
        m_owner.show();
        m_dialogs->Owner = &m_owner;
        m_save->UseSeams({m_dialogs, nullptr, nullptr});
    }
    // An ASSERT can leave the body with windows still open. They are closed here while m_owner
    // still exists, and the null checks cover a run that never opened one.
    void TearDown() override {
        if (m_dialogs->Message) m_dialogs->Message->close();
        if (m_dialogs->Progress) m_dialogs->Progress->close();
        ApplyMode(AppThemeMode::Dark);
    }
    // Looks the label up by object name. A missing window or label gives a text such as "(no
    // TitleText)", so the comparison fails with a readable reason instead of following a null
    // pointer.
    static QString Text(QWidget* window, const char* name) {
        auto* label = window ? window->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
        return label ? label->text() : QStringLiteral("(no %1)").arg(QLatin1String(name));
    }

    // Declared first and so destroyed last: m_dialogs holds its address in Owner.
    QWidget m_owner;
    FakeWorkspace m_ws;
    std::shared_ptr<GrabbedDialogs> m_dialogs = std::make_shared<GrabbedDialogs>();
    std::shared_ptr<WorkspaceSaveAction> m_save = std::make_shared<WorkspaceSaveAction>(std::make_shared<CommandService>(2000));
};

TEST_P(FailedRunGrabTest, TheBoxSaysHowKavelEndedAndWhy) {
    const QString cas = m_ws.Path() + "/.kavel/store/cas/4f/4f2a";
    const QString lock = m_ws.Path() + "/.kavel/.lock";
    // The message holds the way the run ended, then only the cause. In full-disk the progress line
    // and the "Error:" line are dropped and the disk text stays; thread-refused loses an "Error: "
    // that stands on the same line as its cause. The text of lock-held has no such label and both
    // of its lines are kept. In killed there is nothing but a progress line, so no second line
    // follows.
    const struct {
        const char* name;
        std::map<std::string, QString> env;
        QString heading;
        QString message;
    } cases[] = {
        {"full-disk",
         {{"FAKE_KAVEL_EXIT", "1"},
          {"FAKE_KAVEL_STDERR", "Saving (CAS). scanning.  done 1  found 52\\n\\nError:\\nThe disk is full while saving "
                                "'big.bin' ('" + cas + "').\\n"}},
         "Save failed (exit code 1)",
         "'kavel save' returned exit code 1.\nThe disk is full while saving 'big.bin' ('" + cas + "')."},
        {"killed",
         {{"FAKE_KAVEL_SIGNAL", "9"}, {"FAKE_KAVEL_STDERR", "Saving (CAS). scanning.  done 1  found 52\\n"}},
         "Save failed (signal 9)",
         "'kavel save' ended by signal 9 (killed)."},
        {"lock-held",
         {{"FAKE_KAVEL_EXIT", "3"},
          {"FAKE_KAVEL_STDERR", "Another Kavel process is already running for this repository.\\nLock: " + lock + "\\n"}},
         "Save failed (exit code 3)",
         "'kavel save' returned exit code 3.\nAnother Kavel process is already running for this repository.\nLock: " +
             lock},
        {"thread-refused",
         {{"FAKE_KAVEL_EXIT", "1"},
          {"FAKE_KAVEL_STDERR", "Error: Could not start a worker thread (Resource temporarily unavailable).\\n"}},
         "Save failed (exit code 1)",
         "'kavel save' returned exit code 1.\nCould not start a worker thread (Resource temporarily unavailable)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the save starts, since a program gets its environment at its start.
        for (const auto& [name, value] : c.env) m_ws.Env().Set(name.c_str(), value);
        QFuture<bool> run = m_save->TrySaveAsync(nullptr, m_ws.Path(), QStringLiteral("main"), false);
        ASSERT_TRUE(WaitUntil([&] { return m_dialogs->Message && m_dialogs->Message->isVisible(); }, 30000));
        Settle(100);
        EXPECT_EQ(Text(m_dialogs->Message, "TitleText"), QStringLiteral("Save failed"));
        EXPECT_EQ(Text(m_dialogs->Message, "MessageText"), c.message);
        // Read before the progress window is closed further down; the exit code or signal stands
        // in this heading, while the box's title is the plain "Save failed".
        EXPECT_EQ(Text(m_dialogs->Progress, "TitleText"), c.heading);
        // The cause stands in the box's own text, drawn without the details opened.
        EXPECT_FALSE(m_dialogs->Message->findChild<QWidget*>(QStringLiteral("DetailsFrame"))->isVisible());
        SaveScreenshot(Grab(m_dialogs->Message), QStringLiteral("failed-run-") + QLatin1String(c.name));
        m_dialogs->Message->close();
        ASSERT_TRUE(WaitFinished(run));
        EXPECT_FALSE(run.result());
        if (m_dialogs->Progress) m_dialogs->Progress->close();
        // Every name this case set gets a null string. Otherwise the exit code 1 of full-disk
        // would still be set when killed runs, which sets only a signal.
        for (const auto& entry : c.env) m_ws.Env().Set(entry.first.c_str(), QString());
    }
}

INSTANTIATE_TEST_SUITE_P(BothThemes, FailedRunGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
