// The common run of the actions: result messages and their details, the output tail, cancel, start
// failures, and what the run leaves behind.
#include <gtest/gtest.h>

#include <QTest>
#include <filesystem>

#include "gui/Actions/ActionUi.h"
#include "gui/Actions/WorkspaceActions.h"
#include "gui/Commands/CommandService.h"
#include "tests/gui/Actions/ActionTestSupport.h"

namespace kavel::gui {
namespace {

using test::Await;

CommandResult ResultOf(int lines, int width) {
    CommandResult result;
    for (int i = 1; i <= lines; ++i) {
        QString text = QStringLiteral("line %1 ").arg(i);
        text += QString(std::max<qsizetype>(0, width - text.size()), QLatin1Char('x'));
        result.Tail.append(CommandOutput{QDateTime(), CommandOutputKind::StdOut, text});
    }
    return result;
}

TEST(ActionUiTest, TailKeepsTheNewestLines) {
    // 200 short lines, 120 allowed: lines 81 to 200, each ended by CR LF, no marker.
    const QString counted = ActionUi::FormatTail(ResultOf(200, 0), 120, 24000);
    EXPECT_TRUE(counted.startsWith(QStringLiteral("line 81 \r\nline 82 \r\n")));
    EXPECT_TRUE(counted.endsWith(QStringLiteral("line 200 \r\n")));
    EXPECT_EQ(counted.count(QStringLiteral("\r\n")), 120);

    // 130 lines of 300 characters within 24,000: the budget drops the oldest lines, never the last.
    const QString budget = ActionUi::FormatTail(ResultOf(130, 300), 120, 24000);
    EXPECT_TRUE(budget.startsWith(QStringLiteral("...(truncated)\r\nline 52 ")));
    EXPECT_TRUE(budget.endsWith(QStringLiteral("x\r\n")));
    EXPECT_TRUE(budget.contains(QStringLiteral("line 130 ")));
    // The marker with its CR LF is 16 characters long and comes on top of the budget.
    EXPECT_LE(budget.size(), 24000 + 16);

    // Line limits of 0 and below still give the last line, and dropping lines by count alone adds
    // no marker. In the last case the budget of 12 leaves ten x and the CR LF.
    struct Case {
        CommandResult result;
        int lines;
        int chars;
        QString expected;
    } cases[] = {
        {CommandResult{}, 80, 16000, QStringLiteral("(no output)")},
        {ResultOf(3, 0), 0, 16000, QStringLiteral("line 3 \r\n")},
        {ResultOf(3, 0), -5, 16000, QStringLiteral("line 3 \r\n")},
        // A last line that alone is too long is cut from its start.
        {ResultOf(2, 30), 10, 12, QStringLiteral("...(truncated)\r\n") + QString(10, QLatin1Char('x')) + "\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(ActionUi::FormatTail(c.result, c.lines, c.chars), c.expected);
}

// The run without a progress window: every way a run can end comes back as the outcome, never as
// the future's error.
TEST(ActionUiTest, RunCommandAsyncGivesEveryEndingAsTheOutcome) {
    test::FakeWorkspace ws;
    auto runner = std::make_shared<CommandService>(2000);
    ws.Env().Set("FAKE_KAVEL_EXIT", QStringLiteral("3"));
    // The variable holds a backslash and an n, which the fake turns into a line break when it
    // prints.
    ws.Env().Set("FAKE_KAVEL_STDOUT", QStringLiteral("said\\n"));
    ProgressWindow window;
    // The argument has spaces around it to show that it reaches the program untrimmed; joined by
    // one space the log reads "config  set " with two spaces inside.
    const CommandRunOutcome failed = Await(ActionUi::RunCommandAsync(
        runner, ActionUi::KavelCommand(ws.Path(), {"config", " set "}), {}, ActionUi::ProgressSink(&window)));
    // A non-zero exit is a finished run with a result, not an error of the run itself.
    EXPECT_FALSE(failed.Error);
    EXPECT_FALSE(failed.Succeeded());
    EXPECT_FALSE(failed.Cancelled());
    EXPECT_EQ(failed.ExitCode(), 3);
    EXPECT_EQ(ws.Runs(), QStringList{"config  set "});
    EXPECT_EQ(ws.Log().first(), "cwd=" + ws.Path());
    window.FinishForUserClose();
    EXPECT_TRUE(window.LogTextForTesting().contains("\nsaid\n")) << window.LogTextForTesting().toStdString();

    ws.Env().Set("FAKE_KAVEL_EXIT", QStringLiteral("0"));
    EXPECT_TRUE(Await(ActionUi::RunCommandAsync(runner, ActionUi::KavelCommand(ws.Path(), {"version"}))).Succeeded());

    // A busy runner, then a cancel of the run that kept it busy.
    ws.Env().Set("FAKE_KAVEL_MODE", QStringLiteral("wait-cancel"));
    CancellationSource cancel;
    // Not awaited, so the runner is still occupied when the next command is asked for.
    auto first = ActionUi::RunCommandAsync(runner, ActionUi::KavelCommand(ws.Path(), {"save"}), cancel.Token());
    const CommandRunOutcome busy = Await(ActionUi::RunCommandAsync(runner, ActionUi::KavelCommand(ws.Path(), {"gc"})));
    // A refused run has neither a result nor a failed start, only a message. Callers that look at
    // StartFailed alone would miss it.
    EXPECT_FALSE(busy.Result);
    EXPECT_FALSE(busy.StartFailed());
    EXPECT_EQ(busy.ErrorMessage(), QStringLiteral("A command is already running."));
    cancel.Cancel();
    const CommandRunOutcome cancelled = Await(first);
    EXPECT_TRUE(cancelled.Cancelled());
    // 130 is the usual shell code for an end by SIGINT, 128+2.
    EXPECT_EQ(cancelled.ExitCode(), 130);

    // No program is ever put at this path, so the start fails whether or not the temporary folder
    // still exists.
    const QString missing = QString::fromStdString(kavel::test::TempDir().Path()) + "/no-such-kavel";
    test::KavelProgramScope scope(missing);
    const CommandRunOutcome notStarted = Await(ActionUi::RunCommandAsync(runner, ActionUi::KavelCommand(ws.Path(), {"save"})));
    EXPECT_TRUE(notStarted.StartFailed());
    // No process ran, so there is no real exit code, and -1 stands in its place.
    EXPECT_EQ(notStarted.ExitCode(), -1);
    EXPECT_TRUE(notStarted.ErrorMessage().contains(missing)) << notStarted.ErrorMessage().toStdString();
    // Even a null runner comes back as an outcome with an error, not as a crash or a failed
    // future.
    EXPECT_TRUE(Await(ActionUi::RunCommandAsync(nullptr, ActionUi::KavelCommand(ws.Path(), {"save"}))).Error);
}

// Runs the save and init actions against a fake kavel in a temporary workspace. The scripted
// dialogs take the place of real windows and record each message, so tests read title, heading,
// icon and details from them. Both actions share one runner, which lets a test see whether a run
// has left it occupied.
class ActionRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_owner.show();
        m_dialogs->Owner = &m_owner;
        m_save->UseSeams({m_dialogs, nullptr, nullptr});
        m_init->UseSeams({m_dialogs, nullptr, nullptr});
    }
    void TearDown() override {
        // TearDown comes before the members are destroyed, so the windows go while m_owner and the
        // dialogs still exist. Deleting a null pointer does nothing, which covers an entry that is
        // already empty.
        for (const auto& window : m_dialogs->Progress) delete window.data();
    }

    QWidget m_owner;
    test::FakeWorkspace m_ws;
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    // Must stay above the two actions: members are built in the order of declaration, and both
    // take the runner in their initializers.
    std::shared_ptr<CommandService> m_runner = std::make_shared<CommandService>(2000);
    std::shared_ptr<WorkspaceSaveAction> m_save = std::make_shared<WorkspaceSaveAction>(m_runner);
    std::shared_ptr<WorkspaceInitAction> m_init = std::make_shared<WorkspaceInitAction>(m_runner);
};

TEST_F(ActionRunTest, SaveRunsInTheWorkingFolderAndReportsSuccess) {
    // The space name is given with blanks around it and must reach the command line trimmed.
    EXPECT_TRUE(Await(m_save->TrySaveAsync(nullptr, m_ws.Path(), QStringLiteral(" main "), false)));
    const QStringList log = m_ws.Log();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.first(), QStringLiteral("cwd=") + m_ws.Path());
    EXPECT_EQ(m_ws.Runs(), QStringList{QStringLiteral("save --space main")});
    ASSERT_EQ(m_dialogs->Shown.size(), 1u);
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Save completed"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("Save finished successfully."));
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Info);
}

TEST_F(ActionRunTest, FailedExitCodeShowsTheTailBehindTheCommand) {
    m_ws.Env().Set("FAKE_KAVEL_EXIT", QStringLiteral("3"));
    // Two lines on standard error: the message picks the one marked as an error and drops its
    // prefix, while the details keep both lines as printed.
    m_ws.Env().Set("FAKE_KAVEL_STDERR", QStringLiteral("first\\nError: The workspace is locked.\\n"));
    EXPECT_FALSE(Await(m_save->TrySaveAsync(nullptr, m_ws.Path(), QStringLiteral("main"), false)));
    // The heading carries the exit code and the window title does not.
    EXPECT_EQ(m_dialogs->Heading(), QStringLiteral("Save failed (exit code 3)"));
    const MessageWindowOptions& shown = m_dialogs->Last();
    EXPECT_EQ(shown.Title, QStringLiteral("Save failed"));
    EXPECT_EQ(shown.Message, QStringLiteral("'kavel save' returned exit code 3.\nThe workspace is locked."));
    EXPECT_EQ(shown.Icon, MessageWindowIcon::Error);
    const QString details = shown.Details.value_or(QString());
    // The blocks before the tail are parted by plain line feeds, but the tail itself uses CR LF.
    // Its label says truncated even when, as here, nothing was cut.
    const QString head = QStringLiteral("Working folder:\n") + m_ws.Path() +
                         QStringLiteral("\n\nCommand:\nkavel save --space main\n\nTAIL (truncated):\n");
    EXPECT_TRUE(details.startsWith(head)) << details.toStdString();
    EXPECT_TRUE(details.contains(QStringLiteral("first\r\nError: The workspace is locked.\r\n")));
}

TEST_F(ActionRunTest, CancelEndsTheRunAsCanceled) {
    m_ws.Env().Set("FAKE_KAVEL_MODE", QStringLiteral("wait-cancel"));
    // The fake waits until it is cancelled, so the cancel has to come from the progress window
    // once that is open.
    m_dialogs->OnProgress = [](ProgressWindow* window) {
        // Passing the window as the timer's context means Qt drops the call if the window is gone
        // before the 300 ms are over.
        QTimer::singleShot(300, window, [window] { window->RequestCancel(); });
    };
    EXPECT_FALSE(Await(m_save->TrySaveAsync(nullptr, m_ws.Path(), QStringLiteral("main"), false)));
    // The heading is the bare word, while the title also names the action.
    EXPECT_EQ(m_dialogs->Heading(), QStringLiteral("Canceled"));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Save canceled"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("The command was canceled."));
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Warning);
    // The last words of the cancelled child still reach the details, so output is read until it
    // ends.
    EXPECT_TRUE(m_dialogs->Last().Details->contains(QStringLiteral("Canceled.\r\n")));
}

TEST_F(ActionRunTest, CancelEndsAChildThatIgnoresIt) {
    // The runner's own escalation (SIGTERM, then SIGKILL) is shortened here; with the defaults the
    // same run ends within 70 s.
    auto runner = std::make_shared<CommandService>(2000, CommandCancelTimeouts{std::chrono::milliseconds(300),
                                                                               std::chrono::milliseconds(300)});
    // m_save is tied to the fixture's runner and its default timeouts, so the test needs an action
    // of its own, with the same dialogs.
    auto save = std::make_shared<WorkspaceSaveAction>(runner);
    save->UseSeams({m_dialogs, nullptr, nullptr});
    m_ws.Env().Set("FAKE_KAVEL_MODE", QStringLiteral("ignore-cancel-and-term"));
    m_dialogs->OnProgress = [](ProgressWindow* window) {
        QTimer::singleShot(200, window, [window] { window->RequestCancel(); });
    };
    EXPECT_FALSE(Await(save->TrySaveAsync(nullptr, m_ws.Path(), QStringLiteral("main"), false), 16000));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Save canceled"));
    // Checked after the action has returned: a child that had to be killed must not leave the
    // runner occupied.
    EXPECT_FALSE(runner->IsRunning());
}

TEST_F(ActionRunTest, MissingKavelIsAStartFailure) {
    const QString missing = QString::fromStdString(kavel::test::TempDir().Path()) + "/no-such-kavel";
    test::KavelProgramScope scope(missing);
    // An empty space name leaves the option out, so the command shown below is just "kavel save".
    EXPECT_FALSE(Await(m_save->TrySaveAsync(nullptr, m_ws.Path(), QString(), false)));
    EXPECT_EQ(m_dialogs->Heading(), QStringLiteral("Failed to start"));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Failed to start kavel"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("The 'kavel' command could not be started."));
    QString details = m_dialogs->Last().Details.value_or(QString());
    // A run that never started has no output, so an error block takes the place of the tail.
    EXPECT_TRUE(details.startsWith(QStringLiteral("Working folder:\n") + m_ws.Path() +
                                   QStringLiteral("\n\nCommand:\nkavel save\n\nError:\n")));
    // The details name the program path that was tried, which shows the user where it was looked
    // for.
    EXPECT_TRUE(details.contains(missing));
    EXPECT_TRUE(details.endsWith(QStringLiteral("\n\nMake sure the CLI is installed and available in PATH.")));

    // Init leaves the "Command:" block out; the runner is free again for the next run.
    QDir(m_ws.Path() + "/.kavel").removeRecursively();
    // With .kavel still there, init would stop at its own check and never reach the start.
    EXPECT_FALSE(Await(m_init->TryInitializeAsync(nullptr, m_ws.Path())));
    details = m_dialogs->Last().Details.value_or(QString());
    EXPECT_TRUE(details.startsWith(QStringLiteral("Working folder:\n") + m_ws.Path() + QStringLiteral("\n\nError:\n")));
    EXPECT_FALSE(details.contains(QStringLiteral("Command:")));
    EXPECT_FALSE(m_runner->IsRunning());
}

// A start that a process limit refuses (kavel is there: the system gives no new process) is no
// matter of installing the CLI: the box gives the system's words and no such advice. The start
// runs in a child run of this test under the test shim, which refuses every new process there.
TEST_F(ActionRunTest, AStartTheSystemRefusesDoesNotAdviseInstallingTheCli) {
    // The test plays two parts. With the variable set it is the child, where the start is refused;
    // without it, it is the parent that launches the child and judges its exit code and output.
    if (qEnvironmentVariableIsSet("KAVEL_TEST_REFUSED_START_CHILD")) {
        EXPECT_FALSE(Await(m_save->TrySaveAsync(nullptr, m_ws.Path(), QString(), false)));
        EXPECT_EQ(m_dialogs->Heading(), QStringLiteral("Failed to start"));
        EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Failed to start kavel"));
        EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("The 'kavel' command could not be started."));
        const QString details = m_dialogs->Last().Details.value_or(QString());
        // The system's text for EAGAIN, the error that creating a process gives when a limit is
        // reached.
        EXPECT_TRUE(details.contains(QStringLiteral("Resource temporarily unavailable"))) << details.toStdString();
        EXPECT_FALSE(details.contains(QStringLiteral("Make sure the CLI is installed"))) << details.toStdString();
        // An empty log proves that the fake never ran.
        EXPECT_TRUE(m_ws.Log().isEmpty());
        // The child must stop here, or it would go on to launch a child itself.
        return;
    }
    // Suite and test name are taken from the framework, so the filter below keeps matching after a
    // rename.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    kavel::test::RunOptions options;
    // The shim is set for the child only; loaded into the parent, it would refuse the very process
    // started below.
    options.env = {{"KAVEL_TEST_REFUSED_START_CHILD", "1"},
                   {"LD_PRELOAD", KAVEL_FS_REFUSAL_SHIM},
                   {"KAVEL_TEST_FAULT", "process:1+"}};
    // The link /proc/self/exe leads to the running test program, so the child is the same build
    // wherever it lies.
    const auto child = kavel::test::RunProgram(
        std::filesystem::read_symlink("/proc/self/exe").string(),
        {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, options);
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    // The exit code alone is not enough, since a filter that matches no test also ends with 0.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
}

TEST_F(ActionRunTest, ReadinessIsCheckedBeforeAnythingRuns) {
    const QString file = m_ws.Path() + "/plain";
    QDir(m_ws.Path()).mkpath("plain");
    QFile(file + "/.kavel").open(QIODevice::WriteOnly);  // a file named .kavel is not a workspace
    // The cases follow the checks from the outside in: a blank name, a folder that does not exist,
    // and a folder that exists without being a workspace. Each ends with its own title and icon.
    struct Case {
        QString folder;
        QString title;
        MessageWindowIcon icon;
    } cases[] = {
        {QStringLiteral("  "), QStringLiteral("No working folder"), MessageWindowIcon::Info},
        {m_ws.Path() + "/gone", QStringLiteral("Folder not found"), MessageWindowIcon::Error},
        {file, QStringLiteral("Not initialized"), MessageWindowIcon::Warning},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Await(m_save->TrySaveAsync(nullptr, c.folder, QString(), false)));
        EXPECT_EQ(m_dialogs->LastTitle(), c.title);
        EXPECT_EQ(m_dialogs->Last().Icon, c.icon);
    }
    // Looked at once after all the cases, since one started command would leave its lines in the
    // log.
    EXPECT_TRUE(m_ws.Log().isEmpty());
}

TEST_F(ActionRunTest, InitChecksTheFolderBeforeAndAfter) {
    // The fake workspace comes with a .kavel folder, so init refuses before it starts anything.
    EXPECT_FALSE(Await(m_init->TryInitializeAsync(nullptr, m_ws.Path())));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Already initialized"));
    EXPECT_TRUE(m_ws.Log().isEmpty());

    // The fake exits with 0 without creating .kavel.
    QDir(m_ws.Path() + "/.kavel").removeRecursively();
    // An exit code of 0 does not settle it: the action looks for .kavel again afterwards and
    // returns false when it is absent.
    EXPECT_FALSE(Await(m_init->TryInitializeAsync(nullptr, m_ws.Path())));
    EXPECT_EQ(m_ws.Runs(), QStringList{QStringLiteral("init")});
    EXPECT_EQ(m_dialogs->Heading(), QStringLiteral("Initialize incomplete"));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Initialize incomplete"));
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Warning);
    // As with a failed start, init shows no command block, so the tail follows the working folder
    // directly.
    EXPECT_TRUE(m_dialogs->Last().Details->startsWith(QStringLiteral("Working folder:\n") + m_ws.Path() +
                                                      QStringLiteral("\n\nTAIL (truncated):\n")));
}

TEST_F(ActionRunTest, NoOwnerShowsNoMessageButStillReturnsTheFlag) {
    // Takes back the owner that SetUp gave. The outcome then reaches the caller only through the
    // returned flag, as no message is shown even for a success.
    m_dialogs->Owner = nullptr;
    EXPECT_TRUE(Await(m_save->TrySaveAsync(nullptr, m_ws.Path(), QString(), true)));
    // The last argument of the call turns into --full, and the empty space name again adds no
    // option.
    EXPECT_EQ(m_ws.Runs(), QStringList{QStringLiteral("save --full")});
    EXPECT_TRUE(m_dialogs->Shown.empty());
}

} // namespace
} // namespace kavel::gui
