// The activity log action: verify, prune and clear through `kavel activity`, and opening the log's
// settings file and folder with the shell opener.
#include <gtest/gtest.h>

#include <QDir>

#include "gui/Actions/WorkspaceActivityAction.h"
#include "gui/Commands/CommandService.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/KavelGuiPathService.h"
#include "tests/gui/Actions/ActionTestSupport.h"

namespace kavel::gui {
namespace {

using test::Await;

// A shell opener that fails the way it is told to.
class FailingShell final : public IShellOpener {
public:
    // While this is true Open throws ProcessStartError, the failure of an opener program that
    // cannot start. A test that sets it to false gets std::logic_error from the same object, so
    // one shell covers both the expected and the unexpected kind of error.
    bool StartFails = true;
    void Open(const QString&) override {
        if (StartFails) throw ProcessStartError("xdg-open could not be started");
        throw std::logic_error("unexpected state");
    }
};

// Runs the action against a fake workspace, with doubles for the dialogs and the shell that record
// what reaches them. The tests read the result from the awaited future, the messages from
// m_dialogs, the kavel runs from m_ws and the opened paths from m_shell.
class ActivityActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_owner.show();
        // The tests pass nullptr as the owner argument, so the window that messages belong to
        // comes from here. With Owner set to null the action shows no message at all.
        m_dialogs->Owner = &m_owner;
        m_action->UseSeams({m_dialogs, nullptr, m_shell});
    }
    void TearDown() override {
        // TearDown runs before the fixture's members are destroyed, so the windows go while
        // m_owner still exists. Deleting a null pointer does nothing, so an entry whose window is
        // already gone needs no check.
        for (const auto& window : m_dialogs->Progress) delete window.data();
    }
    // Only builds the path; a test that needs the folder has to create it first.
    QString Activity() const { return m_ws.Path() + "/.kavel/activity"; }

    QWidget m_owner;
    test::FakeWorkspace m_ws;
    // The action is given this member's address. Members are built in order of declaration and
    // destroyed in reverse, so it has to stay above m_action.
    KavelGuiPathService m_paths;
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    std::shared_ptr<test::RecordingShell> m_shell = std::make_shared<test::RecordingShell>();
    std::shared_ptr<CommandService> m_runner = std::make_shared<CommandService>(2000);
    std::shared_ptr<WorkspaceActivityAction> m_action = std::make_shared<WorkspaceActivityAction>(m_runner, &m_paths);
};

// Each row is run twice, first with a fake kavel that exits with 0 and then with one that exits
// with 6, so the success and the failure texts of one command are checked side by side.
TEST_F(ActivityActionTest, RunsEachCommandInAProgressWindowWithItsOwnTexts) {
    using Op = QFuture<bool> (WorkspaceActivityAction::*)(QWidget*, QString);
    const struct {
        // The three methods share one signature, so a pointer to member lets a single loop drive
        // them all.
        Op op;
        QString arguments;
        QString progress;
        QString completed;
        QString completedMessage;
        QString failedTitle;
        QString failedMessage;
    } cases[] = {
        {&WorkspaceActivityAction::TryVerifyAsync, "activity verify", "Verifying activity...", "Activity verified",
         "Activity hash chain verification finished successfully.", "Activity verify failed",
         "'kavel activity verify' returned exit code 6."},
        {&WorkspaceActivityAction::TryPruneAsync, "activity prune", "Pruning activity...", "Activity pruned",
         "Activity pruning finished successfully.", "Activity prune failed",
         "'kavel activity prune' returned exit code 6."},
        {&WorkspaceActivityAction::TryClearAsync, "activity clear --force", "Clearing activity...", "Activity cleared",
         "Activity clear finished successfully.", "Activity clear failed",
         "'kavel activity clear --force' returned exit code 6."},
    };
    QStringList progressTitles;
    // The title is copied when the window is announced, not read after the run. The lambda refers
    // to a local list, so no progress window may be announced through it once this test body has
    // ended.
    m_dialogs->OnProgress = [&progressTitles](ProgressWindow* window) { progressTitles << window->windowTitle(); };
    for (const auto& c : cases) {
        // Must be set again for every row, because the 6 from the row before would still be in
        // force.
        m_ws.Env().Set("FAKE_KAVEL_EXIT", "0");
        // shared_ptr has no operator->*, hence the get(). The outer parentheses are needed because
        // a call binds tighter than ->*.
        EXPECT_TRUE(Await((m_action.get()->*c.op)(nullptr, m_ws.Path())));
        // The record of runs grows over the whole loop, so only the last entry belongs to this
        // call.
        EXPECT_EQ(m_ws.Runs().last(), c.arguments);
        EXPECT_EQ(progressTitles.last(), c.progress);
        EXPECT_EQ(m_dialogs->LastTitle(), c.completed);
        EXPECT_EQ(m_dialogs->Last().Message, c.completedMessage);

        m_ws.Env().Set("FAKE_KAVEL_EXIT", "6");
        EXPECT_FALSE(Await((m_action.get()->*c.op)(nullptr, m_ws.Path())));
        EXPECT_EQ(m_dialogs->LastTitle(), c.failedTitle);
        EXPECT_EQ(m_dialogs->Last().Message, c.failedMessage);
        EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Error);
    }
    // The joined text in the table cannot tell one argument "clear --force" from two; this
    // compares the separate elements.
    EXPECT_EQ(WorkspaceActivityAction::BuildClearArgList(), (QStringList{"activity", "clear", "--force"}));

    // Without an owner window the result alone tells.
    m_dialogs->Owner = nullptr;
    m_dialogs->Shown.clear();
    // The fake still exits with 6 from the last row, so false here means a failed command whose
    // message was left out.
    EXPECT_FALSE(Await(m_action->TryVerifyAsync(nullptr, m_ws.Path())));
    EXPECT_TRUE(m_dialogs->Shown.empty());
}

TEST_F(ActivityActionTest, AStartFailureAndAnUnexpectedErrorAreReported) {
    {
        // The TempDir is a temporary that ends with this statement and only its path text is kept.
        // No program of that name is ever created there, so the start has to fail.
        const QString missing = QString::fromStdString(kavel::test::TempDir().Path()) + "/no-such-kavel";
        test::KavelProgramScope scope(missing);
        EXPECT_FALSE(Await(m_action->TryPruneAsync(nullptr, m_ws.Path())));
        EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Failed to start kavel"));
    }
    // A runner that fails in another way: the error's message alone is the details.
    class BrokenRunner final : public ICommandService {
    public:
        // The error travels inside the returned future and is not thrown by the call, so it
        // reaches the action only when the action looks at the result.
        QFuture<CommandResult> RunAsync(const CommandLine&, CommandProgressSink, CancellationToken) override {
            return FailedFuture<CommandResult>(std::make_exception_ptr(InvalidOperationError("runner broke")));
        }
    };
    WorkspaceActivityAction broken(std::make_shared<BrokenRunner>(), &m_paths);
    // This action is separate from the fixture's and has seams of its own, so without this line
    // its messages would not reach m_dialogs.
    broken.UseSeams({m_dialogs, nullptr, m_shell});
    EXPECT_FALSE(Await(broken.TryClearAsync(nullptr, m_ws.Path())));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Activity clear error"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("An unexpected error occurred while clearing activity."));
    EXPECT_EQ(m_dialogs->Last().Details, QStringLiteral("runner broke"));
    EXPECT_EQ(m_dialogs->Heading(), QStringLiteral("Activity clear error"));
    EXPECT_THROW(WorkspaceActivityAction(m_runner, nullptr), ArgumentNullError);
}

// Goes through three states of the workspace in order: no activity folder, a folder without
// settings.json, and both present. Each step relies on what the step before left on disk.
TEST_F(ActivityActionTest, OpensTheSettingsFileAndTheFolderOnlyWhenTheyExist) {
    const QString settings = Activity() + "/settings.json";
    EXPECT_FALSE(Await(m_action->TryOpenActivityFolderAsync(nullptr, m_ws.Path())));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Activity folder not found"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("No activity folder exists for this workspace yet."));
    EXPECT_EQ(m_dialogs->Last().Details, Activity());
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Info);

    QDir().mkpath(Activity());
    EXPECT_FALSE(Await(m_action->TryOpenSettingsJsonAsync(nullptr, m_ws.Path())));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Activity settings not found"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("Activity settings.json has not been created yet."));
    EXPECT_EQ(m_dialogs->Last().Details, settings);
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Info);
    EXPECT_TRUE(m_shell->Opened.isEmpty());

    // Opening for writing creates the file, and the temporary QFile closes it at the end of the
    // statement. It stays empty, which is enough because only its existence is asked for.
    QFile(settings).open(QIODevice::WriteOnly);
    // The two refusals above have already shown messages, so a success is proved silent by an
    // unchanged count and not by an empty list.
    const size_t shown = m_dialogs->Shown.size();
    EXPECT_TRUE(Await(m_action->TryOpenActivityFolderAsync(nullptr, m_ws.Path())));
    EXPECT_TRUE(Await(m_action->TryOpenSettingsJsonAsync(nullptr, m_ws.Path())));
    EXPECT_EQ(m_shell->Opened, (QStringList{Activity(), settings}));
    EXPECT_EQ(m_dialogs->Shown.size(), shown);
    // Opening a path goes to the shell opener alone and never starts kavel.
    EXPECT_TRUE(m_ws.Log().isEmpty());
}

TEST_F(ActivityActionTest, AShellThatFailsGivesFalseWithThePath) {
    QDir().mkpath(Activity());
    QFile(Activity() + "/settings.json").open(QIODevice::WriteOnly);
    auto shell = std::make_shared<FailingShell>();
    // Null seams leave the ones from SetUp in place: the messages checked below still arrive in
    // m_dialogs.
    m_action->UseSeams({nullptr, nullptr, shell});
    EXPECT_FALSE(Await(m_action->TryOpenSettingsJsonAsync(nullptr, m_ws.Path())));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Open activity settings failed"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("Activity settings.json could not be opened."));
    EXPECT_EQ(m_dialogs->Last().Details,
              "Path:\n" + Activity() + "/settings.json\n\nError:\nxdg-open could not be started");
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Error);

    // The action shares this object, so the switch takes effect without another UseSeams.
    shell->StartFails = false;
    EXPECT_FALSE(Await(m_action->TryOpenActivityFolderAsync(nullptr, m_ws.Path())));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Open activity folder failed"));
    // Only the start and the error's own words are fixed for an unexpected error; text between
    // them may differ.
    EXPECT_TRUE(m_dialogs->Last().Details->startsWith("Path:\n" + Activity() + "\n\nError:\n"));
    EXPECT_TRUE(m_dialogs->Last().Details->contains("unexpected state"));
}

TEST_F(ActivityActionTest, NothingRunsOrOpensOutsideAWorkspace) {
    QDir().mkpath(m_ws.Path() + "/plain");
    // The three ways of not being a workspace: no folder named, a folder that does not exist, and
    // one that exists but has no .kavel in it.
    for (const QString& folder : {QStringLiteral(""), m_ws.Path() + "/gone", m_ws.Path() + "/plain"}) {
        EXPECT_FALSE(Await(m_action->TryVerifyAsync(nullptr, folder)));
        EXPECT_FALSE(Await(m_action->TryOpenActivityFolderAsync(nullptr, folder)));
        EXPECT_FALSE(Await(m_action->TryOpenSettingsJsonAsync(nullptr, folder)));
    }
    // Three folders times three calls makes nine messages, so every refused call tells the user
    // exactly once.
    EXPECT_EQ(m_dialogs->Shown.size(), 9u);
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Not initialized"));
    EXPECT_TRUE(m_ws.Log().isEmpty());
    EXPECT_TRUE(m_shell->Opened.isEmpty());
}

// ---- with the real kavel

class ActivityEndToEndTest : public test::GuiWorkspaceFixture {
protected:
    void SetUp() override {
        test::GuiWorkspaceFixture::SetUp();
        m_owner.show();
        m_dialogs->Owner = &m_owner;
        m_action->UseSeams({m_dialogs, nullptr, m_shell});
    }
    // Undoes SetUp in reverse: the windows go first, then the base fixture.
    void TearDown() override {
        for (const auto& window : m_dialogs->Progress) delete window.data();
        test::GuiWorkspaceFixture::TearDown();
    }

    QWidget m_owner;
    KavelGuiPathService m_paths;
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    std::shared_ptr<test::RecordingShell> m_shell = std::make_shared<test::RecordingShell>();
    std::shared_ptr<WorkspaceActivityAction> m_action =
        std::make_shared<WorkspaceActivityAction>(std::make_shared<CommandService>(2000), &m_paths);
};

TEST_F(ActivityEndToEndTest, VerifyFailsOnATamperedLogAndClearEmptiesIt) {
    Put(".kavel/activity/settings.json", "{\"enabled\": true}");
    Kavel({"history", "list"});
    // This leaves the entry that the UPDATE below edits. Without a command line starting with
    // "space" the UPDATE would match no row and the chain would still verify.
    Kavel({"space", "create", "other"});
    // An assertion that stops the test, since a failure after the edit proves nothing unless the
    // untouched log verifies first.
    ASSERT_TRUE(Await(m_action->TryVerifyAsync(nullptr, Ws()), 60000))
        << m_dialogs->Last().Details.value_or(QString()).toStdString();
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Activity verified"));

    // Writes to the database directly, so the text of one entry changes while kavel gets no chance
    // to bring the hash chain in line with it.
    Shell("sqlite3 .kavel/activity/activity.db \"UPDATE activity_entries SET command_line = 'edited' "
          "WHERE command_line LIKE 'space%';\"");
    EXPECT_FALSE(Await(m_action->TryVerifyAsync(nullptr, Ws()), 60000));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Activity verify failed"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("'kavel activity verify' returned exit code 6."));
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Error);
    EXPECT_TRUE(m_dialogs->Last().Details->contains("Activity chain FAILED."));

    // Clearing has to work even though the chain has just failed to verify.
    ASSERT_TRUE(Await(m_action->TryClearAsync(nullptr, Ws()), 60000));
    // Only the clear's own record is left.
    EXPECT_EQ(kavel::test::TrimNewline(Shell("sqlite3 .kavel/activity/activity.db 'SELECT command_line FROM activity_entries;'")),
              "activity clear --force");
    EXPECT_TRUE(Await(m_action->TryOpenActivityFolderAsync(nullptr, Ws())));
    EXPECT_EQ(m_shell->Opened, QStringList{Ws() + "/.kavel/activity"});
}

} // namespace
} // namespace kavel::gui
