// The AutoNote action over the fake kavel: its checks and their messages, the overwrite question,
// the argument list and the outcome messages.
#include <gtest/gtest.h>

#include "gui/Actions/WorkspaceAutonoteAction.h"
#include "gui/Commands/CommandService.h"
#include "tests/gui/Actions/ActionTestSupport.h"

namespace kavel::gui {
namespace {

using test::Await;

// Drives the AutoNote action against a fake kavel, so each test can compare the messages shown
// with the commands that were run. The fixture puts scripted dialogs into the action, and Run
// waits for the action's future and returns its result. The fake's behaviour is set through
// m_ws.Env(), and its log shows what was started. Whether ordinary messages appear depends on
// m_dialogs->Owner, which tests switch between runs, clearing Shown when they count messages. The
// plain word tests at the top need no fixture because they call static functions.
class AutonoteActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_owner.show();
        m_dialogs->Owner = &m_owner;
        m_action->UseSeams({m_dialogs, nullptr, nullptr});
    }
    void TearDown() override {
        // A progress window may already be gone, in which case data() gives null and the delete
        // does nothing.
        for (const auto& window : m_dialogs->Progress) delete window.data();
    }
    // The first argument stays null in every run. The owner the action sees comes from
    // m_dialogs->Owner, so a test changes that field to get the case without an owner.
    bool Run(const QString& space, const QString& primary, const QString& secondary, const QString& mode,
             const QString& format) {
        return Await(m_action->TryAutonoteAsync(nullptr, m_ws.Path(), space, primary, secondary, mode, format));
    }

    // Declared first and so destroyed last: m_dialogs holds a raw pointer to this widget.
    QWidget m_owner;
    test::FakeWorkspace m_ws;
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    std::shared_ptr<WorkspaceAutonoteAction> m_action =
        std::make_shared<WorkspaceAutonoteAction>(std::make_shared<CommandService>(2000));
};

TEST(AutonoteWordsTest, FormatAndWriteModeNormalise) {
    // The format is trimmed and compared without regard to case, and whatever is not "detail"
    // falls back to "standard". " DETAIL " gives "detail", while "details" gives "standard", so a
    // bad format is never refused.
    const std::pair<QString, QString> formats[] = {
        {"detail", "detail"}, {" DETAIL ", "detail"}, {"Detail", "detail"}, {"standard", "standard"},
        {"", "standard"},     {QString(), "standard"}, {"details", "standard"},
    };
    for (const auto& [in, out] : formats) EXPECT_EQ(WorkspaceAutonoteAction::NormalizeFormat(in), out) << in.toStdString();
    // The write mode is stricter than the format: case is ignored but blanks are not trimmed, and
    // an unknown word gives an empty string. "REPLACE" becomes "replace", yet " append" becomes
    // "", which the action then refuses.
    const std::pair<QString, QString> modes[] = {
        {"append", "append"}, {"REPLACE", "replace"}, {"Overwrite", "overwrite"}, {" append", ""},
        {"append ", ""},      {"", ""},               {"prepend", ""},
    };
    for (const auto& [in, out] : modes) EXPECT_EQ(WorkspaceAutonoteAction::NormalizeWriteMode(in), out) << in.toStdString();
}

TEST_F(AutonoteActionTest, RefusalsAreShownOverTheOwnerOnlyAndRunNothing) {
    // The selectors are trimmed and compared without regard to case: " ABC" and "abc " count as
    // one snapshot, and the details show them trimmed but in their own case. The write mode is
    // echoed untouched, so " append" keeps its blank in the details.
    struct Case {
        const char* name;
        QString space, primary, secondary, mode;
        QString message;
        QString details;
    } cases[] = {
        {"no space", "  ", "P", "S", "append", "No space is selected.", "Select a space and try again."},
        {"no primary", "main", " ", "S", "append", "Select two snapshots first.",
         "Primary receives the note. Secondary is used as the comparison source."},
        {"no secondary", "main", "P", QString(), "append", "Select two snapshots first.",
         "Primary receives the note. Secondary is used as the comparison source."},
        {"same snapshot in another case", "main", " ABC", "abc ", "append",
         "Primary and secondary must be different snapshots.", "Primary:\nABC\n\nSecondary:\nabc"},
        {"mode with a blank", "main", "P", "S", " append", "Invalid AutoNote write mode.", "Write mode:\n append"},
        {"unknown mode", "main", "P", "S", "prepend", "Invalid AutoNote write mode.", "Write mode:\nprepend"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each refusal runs twice. Without an owner the result is still false, but nothing is
        // shown.
        for (bool owned : {true, false}) {
            m_dialogs->Owner = owned ? &m_owner : nullptr;
            m_dialogs->Shown.clear();
            EXPECT_FALSE(Run(c.space, c.primary, c.secondary, c.mode, "standard"));
            if (!owned) {
                EXPECT_TRUE(m_dialogs->Shown.empty());
                continue;
            }
            // An assertion rather than an expectation, because the lines below read the last
            // message and need one to exist.
            ASSERT_EQ(m_dialogs->Shown.size(), 1u);
            EXPECT_EQ(m_dialogs->LastTitle(), QString("AutoNote"));
            EXPECT_EQ(m_dialogs->Last().Message, c.message);
            EXPECT_EQ(m_dialogs->Last().Details, c.details);
            EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Warning);
        }
    }
    // The workspace is checked first.
    m_dialogs->Owner = &m_owner;
    // The space, both selectors and the mode are bad here as well, so only a workspace check that
    // runs before theirs can give this title.
    EXPECT_FALSE(Await(m_action->TryAutonoteAsync(nullptr, m_ws.Path() + "/gone", " ", "", "", "x", "")));
    EXPECT_EQ(m_dialogs->LastTitle(), QString("Folder not found"));
    // The log covers the whole test, so none of the refusals above started the fake.
    EXPECT_TRUE(m_ws.Log().isEmpty());
}

TEST_F(AutonoteActionTest, OverwriteIsAskedEvenWithoutAnOwnerAndNoRunsNothing) {
    for (bool owned : {true, false}) {
        SCOPED_TRACE(owned ? "owned" : "no owner");
        m_dialogs->Owner = owned ? &m_owner : nullptr;
        // Cleared on each pass so that the size check below counts this pass's question alone.
        m_dialogs->Shown.clear();
        m_dialogs->Confirm = MessageWindowResult::No;
        // The blanks around the space and the primary, and the upper-case mode, show that the
        // words are normalised before the question is built: the details list "main" and "P".
        EXPECT_FALSE(Run(" main ", " P ", "S", "OVERWRITE", "standard"));
        ASSERT_EQ(m_dialogs->Shown.size(), 1u);
        const MessageWindowOptions& asked = m_dialogs->Last();
        EXPECT_EQ(asked.Title, QString("Overwrite note.md?"));
        EXPECT_EQ(asked.Message, QString("This will replace the entire note of the primary snapshot."));
        EXPECT_EQ(asked.Details, "Working folder:\n" + m_ws.Path() +
                                     "\n\nSpace:\nmain\n\nPrimary snapshot:\nP\n\nSecondary snapshot:\nS");
        EXPECT_EQ(asked.Buttons, MessageWindowButtons::YesNo);
        EXPECT_EQ(asked.DefaultResult, MessageWindowResult::No);
        EXPECT_EQ(asked.Icon, MessageWindowIcon::Warning);
        EXPECT_TRUE(m_ws.Log().isEmpty());
    }
    // The loop ended with no owner set, so the accepted overwrite also runs in that state.
    m_dialogs->Confirm = MessageWindowResult::Yes;
    EXPECT_TRUE(Run("main", "P", "S", "overwrite", "standard"));
    // The list holds exactly one run, which also proves that the two answers of No started
    // nothing.
    EXPECT_EQ(m_ws.Runs(), QStringList{"autonote --primary P --secondary S --space main --format standard --overwrite"});
}

TEST_F(AutonoteActionTest, RunsWithTrimmedWordsAndReportsTheOutcome) {
    QStringList progressTitles;
    // Titles are noted as each window is reported, because a window may be closed or destroyed by
    // the time the run ends. The callback refers to a local list, so it must not be called after
    // this test returns.
    m_dialogs->OnProgress = [&](ProgressWindow* window) { progressTitles << window->windowTitle(); };
    EXPECT_TRUE(Run(" main ", " P1 ", " S1 ", "Append", " DETAIL "));
    // "anything" is not a known format, so the run below carries "--format standard".
    EXPECT_TRUE(Run("main", "P2", "S2", "replace", "anything"));
    EXPECT_EQ(m_ws.Runs(), (QStringList{"autonote --primary P1 --secondary S1 --space main --format detail --append",
                                        "autonote --primary P2 --secondary S2 --space main --format standard --replace"}));
    // The fake logs its working directory before its arguments, which shows that kavel is started
    // inside the workspace.
    EXPECT_EQ(m_ws.Log().first(), "cwd=" + m_ws.Path());
    EXPECT_EQ(progressTitles, (QStringList{"AutoNote...", "AutoNote..."}));
    EXPECT_EQ(m_dialogs->LastTitle(), QString("AutoNote completed"));
    EXPECT_EQ(m_dialogs->Last().Message, QString("AutoNote finished successfully."));
    EXPECT_TRUE(m_dialogs->Last().Details->contains(
        "kavel autonote --primary P2 --secondary S2 --space main --format standard --replace"));

    m_ws.Env().Set("FAKE_KAVEL_EXIT", "2");
    m_ws.Env().Set("FAKE_KAVEL_STDERR", "Error: Snapshot not found: P3\\n");
    EXPECT_FALSE(Run("main", "P3", "S3", "append", "standard"));
    EXPECT_EQ(m_dialogs->Heading(), QString("AutoNote failed (exit code 2)"));
    EXPECT_EQ(m_dialogs->LastTitle(), QString("AutoNote failed"));
    // The leading "Error: " of the error output is dropped, and the rest follows the exit code
    // line: "Error: Snapshot not found: P3" becomes "Snapshot not found: P3".
    EXPECT_EQ(m_dialogs->Last().Message, QString("'kavel autonote' returned exit code 2.\nSnapshot not found: P3"));
    EXPECT_TRUE(m_dialogs->Last().Details->contains("Snapshot not found: P3"));
}

} // namespace
} // namespace kavel::gui
