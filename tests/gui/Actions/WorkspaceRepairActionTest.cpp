// The repair action over the fake kavel: readiness, argument lists, confirmations and their
// defaults, the run frame's outcomes, the decisions after the dry run and the messages.
#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>

#include "gui/Actions/WorkspaceRepairAction.h"
#include "gui/Commands/CommandService.h"
#include "gui/Views/Widgets/MessageWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"

namespace kavel::gui {
namespace {

using test::Await;

// Real message boxes answered by a key press (Enter gives the default answer); progress windows as
// ScriptedDialogs makes them.
class KeyDialogs final : public IActionDialogs {
public:
    test::ScriptedDialogs Progress;
    QPointer<QWidget> Owner;
    Qt::Key Key = Qt::Key_Return;
    std::vector<MessageWindowOptions> Shown;
    QWidget* GetOwnerWindow(QWidget*) override { return Owner; }
    // Records the options, opens a real message window and presses the key on it after 50 ms. The
    // answer therefore comes from the window's own handling of the key and its default button, not
    // from a script. The caller has to keep the event loop running while it waits, or the timer
    // does not fire.
    QFuture<MessageWindowResult> ShowAsync(QWidget* owner, MessageWindowOptions options) override {
        Shown.push_back(options);
        // A QPointer, because the window may be gone before the timer fires; the lambda then does
        // nothing.
        QPointer<MessageWindow> window = new MessageWindow();
        QFuture<MessageWindowResult> answer = window->ShowInternalAsync(owner, options);
        const Qt::Key key = Key;
        QTimer::singleShot(50, [window, key] {
            // The key goes to the focused child, as a real key press would, and to the window
            // itself when no child has the focus.
            if (window) QTest::keyClick(window->focusWidget() ? window->focusWidget() : window.data(), key);
        });
        return answer;
    }
    ProgressWindow* ShowProgress(QWidget* owner, const QString& title) override {
        return Progress.ShowProgress(owner, title);
    }
};

// The line breaks are written as a literal backslash and n, since the text travels to the fake
// kavel in an environment variable; the messages checked later show real line breaks.
const char* const kDryRunHeader = "Repair dry-run\\n\\nRepairSet: 1\\nSnapshot: snap-1\\nSpace: main\\n\\n";

// Builds the three counts the action reads from a dry run. Each arg() fills the lowest marker
// left, so the calls must stay in the order damaged, recoverable, unrecoverable. The counts are
// printed without grouping: 1234 goes in as '1234' and comes back in the messages as '1,234'.
QString DryRunOutput(int damaged, int recoverable, int unrecoverable) {
    return QString::fromLatin1(kDryRunHeader) +
           QStringLiteral("Missing/corrupted normal chunks: %1\\nRecoverable from repair data: %2\\nUnrecoverable: %3\\n")
               .arg(damaged)
               .arg(recoverable)
               .arg(unrecoverable);
}

// Holds the action, its runner and the dialogs for one test. m_action is built from m_runner and
// so must be declared after it; the runner is also kept here so that a test can occupy it. Answers
// come from the scripted dialogs unless a test installs its own with UseSeams.
class RepairActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_owner.show();
        m_dialogs->Owner = &m_owner;
        m_action->UseSeams({m_dialogs, nullptr, nullptr});
    }
    void TearDown() override {
        for (const auto& window : m_dialogs->Progress) delete window.data();
    }
    QString Details() const { return m_dialogs->Last().Details.value_or(QString()); }

    QWidget m_owner;
    test::FakeWorkspace m_ws;
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    std::shared_ptr<CommandService> m_runner = std::make_shared<CommandService>(2000);
    std::shared_ptr<WorkspaceRepairAction> m_action = std::make_shared<WorkspaceRepairAction>(m_runner);
};

TEST(RepairArgumentListsTest, EveryBuilderWordByWord) {
    using A = WorkspaceRepairAction;
    // The rows fix the word order: subcommand, --space with its value, then the flag, then the
    // selector. A blank space drops --space altogether ('  ' gives 'repair estimate @0'), and
    // outer blanks are trimmed (' work ' gives '--space work'). The builders do not put in 'main'
    // themselves; that default shows up only in the runs of the actions below.
    const struct {
        QStringList list;
        const char* expected;
    } cases[] = {
        {A::BuildRepairSnapshotArgList("estimate", "  ", "@0"), "repair estimate @0"},
        {A::BuildRepairSnapshotArgList("verify", " work ", "abc"), "repair verify --space work abc"},
        {A::BuildRepairRunDryRunArgList("main", "@1"), "repair run --space main --dry-run @1"},
        {A::BuildRepairRunDryRunArgList("", "@1"), "repair run --dry-run @1"},
        {A::BuildRepairRunArgList(" main", "@1"), "repair run --space main @1"},
        {A::BuildRepairPruneArgList("", true), "repair prune --dry-run"},
        {A::BuildRepairPruneArgList(" work ", false), "repair prune --space work"},
        {A::BuildRepairClearDryRunArgList(" work "), "repair clear --space work --dry-run"},
        {A::BuildRepairClearForceArgList("main"), "repair clear --space main --force"},
    };
    // Joining with one blank would show an empty argument as a double blank, so a builder cannot
    // leave one in unnoticed.
    for (const auto& c : cases) EXPECT_EQ(c.list.join(' '), QString::fromLatin1(c.expected));
}

TEST_F(RepairActionTest, ReadinessIsCheckedBeforeAnythingRuns) {
    QDir().mkpath(m_ws.Path() + "/plain");
    // The rows run from the outermost check inwards: no folder, missing folder, no .kavel, and
    // last a ready workspace whose selector is blank. The first three pass a valid selector, so
    // only the folder can stop them.
    const struct {
        QString folder;
        QString selector;
        QString title;
        QString message;
        QString details;
        MessageWindowIcon icon;
    } cases[] = {
        {"   ", "@0", "No working folder", "Select a working folder first.", "Use File -> Open Folder...",
         MessageWindowIcon::Info},
        {m_ws.Path() + "/gone", "@0", "Folder not found", "The working folder no longer exists.", m_ws.Path() + "/gone",
         MessageWindowIcon::Error},
        {m_ws.Path() + "/plain", "@0", "Not initialized", "This folder is not a Kavel workspace.\nNo '.kavel' was found.",
         "Working folder:\n" + m_ws.Path() + "/plain\n\nRun Workspace -> Initialize first.", MessageWindowIcon::Warning},
        {m_ws.Path(), "  ", "Repair verify", "Select a snapshot first.",
         "Repair data is prepared and verified per source snapshot.", MessageWindowIcon::Info},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Await(m_action->TryVerifyRepairAsync(nullptr, c.folder, "main", c.selector)));
        EXPECT_EQ(m_dialogs->LastTitle(), c.title);
        EXPECT_EQ(m_dialogs->Last().Message, c.message);
        EXPECT_EQ(Details(), c.details);
        EXPECT_EQ(m_dialogs->Last().Icon, c.icon);
        EXPECT_EQ(m_dialogs->Last().Buttons, MessageWindowButtons::OK);
    }
    // The snapshot check uses each operation's own title.
    EXPECT_EQ(Await(m_action->TryEstimateWithConfirmationAsync(nullptr, m_ws.Path(), "", "")), std::nullopt);
    EXPECT_EQ(m_dialogs->LastTitle(), "Repair Data Estimate");
    EXPECT_EQ(Await(m_action->TryRepairMissingChunksAsync(nullptr, m_ws.Path(), "", "")), std::nullopt);
    EXPECT_EQ(m_dialogs->LastTitle(), "Repair Missing Chunks");
    // Without an owner window the check fails silently.
    m_dialogs->Owner = nullptr;
    m_dialogs->Shown.clear();
    EXPECT_FALSE(Await(m_action->TryPruneDryRunAsync(nullptr, "  ", "main")));
    EXPECT_TRUE(m_dialogs->Shown.empty());
    EXPECT_TRUE(m_ws.Log().isEmpty());
}

TEST_F(RepairActionTest, EstimateAsksThenShowsTheEstimate) {
    // The report has no line for physical bytes, so the message below shows a dash for that value
    // instead of failing. Both chunk counts are 0, which gives 'Source clean: yes'.
    m_ws.Env().Set("FAKE_KAVEL_STDOUT",
                   "Repair estimate for snap-1\\n\\nSource:\\n  space: main\\n  chunks: 1204\\n  size: 2.0 MiB\\n\\n"
                   "Clean check:\\n  missing chunks: 0\\n  corrupted chunks: 0\\n\\nEstimated:\\n"
                   "  repair shard bytes: 4.0 MiB\\n  effective overhead: 200.00%\\n");
    // The blank space becomes 'main' and the selector ' @0 ' is trimmed to '@0', in the command as
    // well as in the question.
    const auto preview = Await(m_action->TryEstimateWithConfirmationAsync(nullptr, m_ws.Path(), "  ", " @0 "));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->SourceChunks, 1204);
    EXPECT_EQ(m_ws.Runs(), QStringList{"repair estimate --space main @0"});
    EXPECT_EQ(m_dialogs->ProgressTitles, QStringList{"Estimating repair data..."});
    // One question and one result. Fatal on a mismatch, because the entries are then read by
    // index.
    ASSERT_EQ(m_dialogs->Shown.size(), 2u);
    const MessageWindowOptions& asked = m_dialogs->Shown[0];
    EXPECT_EQ(asked.Title, "Repair Data Estimate");
    EXPECT_EQ(asked.Message, "Estimate repair data for the selected snapshot?\nThis may take time for large snapshots.");
    EXPECT_EQ(asked.Details, "Working folder:\n" + m_ws.Path() +
                                 "\n\nSpace:\nmain\n\nSnapshot:\n@0\n\nNo repair data will be written.");
    EXPECT_EQ(asked.Buttons, MessageWindowButtons::OKCancel);
    EXPECT_EQ(asked.Icon, MessageWindowIcon::Question);
    // Cancel is the default, so pressing Enter by reflex starts nothing; the KeyDialogs test below
    // checks this with real windows.
    EXPECT_EQ(asked.DefaultResult, MessageWindowResult::Cancel);
    EXPECT_EQ(m_dialogs->LastTitle(), "Repair estimate completed");
    EXPECT_EQ(m_dialogs->Last().Message, "Repair data estimate finished successfully.");
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Info);
    EXPECT_TRUE(Details().startsWith("Working folder:\n" + m_ws.Path() +
                                     "\n\nSpace:\nmain\n\nSnapshot:\n@0\n\nSource chunks: 1,204\n"
                                     "Source logical size: 2.0 MiB\nSource CAS physical bytes: \u2014\n"
                                     "Estimated repair shard bytes: 4.0 MiB\n"))
        << Details().toStdString();
    EXPECT_TRUE(Details().contains("\nEstimated overhead: 200.00%\nMissing chunks: 0\nCorrupted chunks: 0\n"
                                   "Source clean: yes\n\nSTDOUT:\nRepair estimate for snap-1\r\n"));

    // Exit code 6 without readable counts: done, with warnings, never "clean".
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "6");
    // This report names no chunk counts at all, so the exit code alone must make the source count
    // as not clean.
    m_ws.Env().Set("FAKE_KAVEL_STDOUT", "Repair estimate for snap-1\\n");
    m_dialogs->Shown.clear();
    // Exit code 6 still yields a preview here; for prepare the same code is a failure.
    ASSERT_TRUE(Await(m_action->TryEstimateWithConfirmationAsync(nullptr, m_ws.Path(), "main", "@0")));
    EXPECT_EQ(m_dialogs->Titles(), (QStringList{"Repair Data Estimate", "Repair estimate completed with warnings"}));
    EXPECT_EQ(m_dialogs->Last().Message, "The selected snapshot has missing or corrupted chunks. Prepare repair data "
                                         "only after resolving the source CAS issues.");
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Warning);
    EXPECT_TRUE(Details().contains("\nSource clean: no\n"));
}

TEST_F(RepairActionTest, TheFrameReportsFailuresCancelsAndStartErrors) {
    // Prepare does not accept exit code 6.
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "6");
    // Two lines, of which the message quotes only the one that starts with 'Error: ', without that
    // prefix. The tail keeps both.
    m_ws.Env().Set("FAKE_KAVEL_STDERR", "preparing\\nError: The source snapshot is not clean.\\n");
    // The variant without confirmation, so the failure is the only message. The blank space is
    // filled in as 'main', as the command in the details shows.
    EXPECT_FALSE(Await(m_action->TryPrepareAsync(nullptr, m_ws.Path(), "", "@0")));
    EXPECT_EQ(m_dialogs->Heading(), "Repair prepare failed (exit code 6)");
    EXPECT_EQ(m_dialogs->LastTitle(), "Repair prepare failed");
    EXPECT_EQ(m_dialogs->Last().Message, "'kavel repair prepare' returned exit code 6.\nThe source snapshot is not clean.");
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Error);
    EXPECT_TRUE(Details().startsWith("Working folder:\n" + m_ws.Path() +
                                     "\n\nCommand:\nkavel repair prepare --space main @0\n\nTAIL (truncated):\n"));
    EXPECT_TRUE(Details().contains("\npreparing\r\nError: The source snapshot is not clean.\r\n[run:"));

    // FAKE_KAVEL_STDERR is still set from the prepare step, so the same reason is quoted under
    // another code and operation.
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "4");
    EXPECT_FALSE(Await(m_action->TryVerifyRepairAsync(nullptr, m_ws.Path(), "main", "@0")));
    EXPECT_EQ(m_dialogs->Last().Message, "'kavel repair verify' returned exit code 4.\nThe source snapshot is not clean.");

    // Exit code 130 is a cancel.
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "130");
    m_ws.Env().Set("FAKE_KAVEL_STDERR", "Canceled.\\n");
    // A cancel gives nullopt like a failure, but has its own title, text and Warning icon, and its
    // message quotes no exit code.
    EXPECT_EQ(Await(m_action->TryEstimateAsync(nullptr, m_ws.Path(), "main", "@0")), std::nullopt);
    EXPECT_EQ(m_dialogs->Heading(), "Canceled");
    EXPECT_EQ(m_dialogs->LastTitle(), "Repair estimate canceled");
    EXPECT_EQ(m_dialogs->Last().Message, "The command was canceled.");
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Warning);
    EXPECT_TRUE(Details().contains("\r\nCanceled.\r\n"));

    // kavel cannot be started.
    const QString missing = QString::fromStdString(kavel::test::TempDir().Path()) + "/no-such-kavel";
    {
        test::KavelProgramScope scope(missing);
        EXPECT_FALSE(Await(m_action->TryClearCurrentSpaceDryRunAsync(nullptr, m_ws.Path(), "main")));
    }
    EXPECT_EQ(m_dialogs->Heading(), "Failed to start");
    EXPECT_EQ(m_dialogs->LastTitle(), "Failed to start kavel");
    EXPECT_EQ(m_dialogs->Last().Message, "The 'kavel' command could not be started.");
    EXPECT_TRUE(Details().startsWith("Working folder:\n" + m_ws.Path() +
                                     "\n\nCommand:\nkavel repair clear --space main --dry-run\n\nError:\n"));
    EXPECT_TRUE(Details().endsWith("\n\nMake sure the CLI is installed and available in PATH."));
}

TEST_F(RepairActionTest, ASecondRunOnTheBusyRunnerIsAnUnexpectedError) {
    // Keeps the first command alive until it is cancelled; a fake that exits by itself could free
    // the runner before the verify starts.
    m_ws.Env().Set("FAKE_KAVEL_MODE", "wait-cancel");
    CancellationSource first;
    CommandLine command;
    command.FileName = "kavel";
    command.ArgumentList = QStringList{"repair", "run", "@0"};
    command.WorkingDirectory = m_ws.Path();
    const QFuture<CommandResult> running = m_runner->RunAsync(command, nullptr, first.Token());
    // The refusal comes from the runner, not from kavel, so there is no exit code to report and
    // the frame uses its text for unexpected errors.
    EXPECT_FALSE(Await(m_action->TryVerifyRepairAsync(nullptr, m_ws.Path(), "main", "@0")));
    EXPECT_EQ(m_dialogs->Heading(), "Repair verify failed");
    EXPECT_EQ(m_dialogs->LastTitle(), "Repair verify failed");
    EXPECT_EQ(m_dialogs->Last().Message, "An unexpected error occurred while running the repair command.");
    EXPECT_TRUE(Details().contains("A command is already running.")) << Details().toStdString();
    // The waiting command should end before the fixture gives up the runner; the awaited result
    // confirms that the cancel reached it.
    first.Cancel();
    EXPECT_TRUE(Await(running).WasCancelled);
}

TEST_F(RepairActionTest, EnterOnTheCautiousConfirmationsRunsNothing) {
    auto keys = std::make_shared<KeyDialogs>();
    keys->Owner = &m_owner;
    // Replaces the seams of SetUp, so from here on messages are recorded in keys->Shown and not in
    // m_dialogs.
    m_action->UseSeams({keys, nullptr, nullptr});
    // Enter picks Cancel in each of the four questions, so estimate gives nullopt and the other
    // three give false.
    EXPECT_EQ(Await(m_action->TryEstimateWithConfirmationAsync(nullptr, m_ws.Path(), "", "@0")), std::nullopt);
    EXPECT_FALSE(Await(m_action->TryPrepareWithConfirmationAsync(nullptr, m_ws.Path(), "", "@0")));
    EXPECT_FALSE(Await(m_action->TryPruneWithConfirmationAsync(nullptr, m_ws.Path(), "")));
    EXPECT_FALSE(Await(m_action->TryClearCurrentSpaceWithConfirmationAsync(nullptr, m_ws.Path(), "")));
    ASSERT_EQ(keys->Shown.size(), 4u);
    EXPECT_EQ(keys->Shown[2].Title, "Prune Repair Data");
    EXPECT_EQ(keys->Shown[3].Title, "Clear Repair Data");
    EXPECT_TRUE(m_ws.Log().isEmpty());

    // Enter on the repair run's confirmation runs it.
    m_ws.Env().Set("FAKE_KAVEL_STDOUT", DryRunOutput(1, 1, 0));
    // The fake prints the same report for both runs: one damaged and recoverable chunk leads to
    // the question, whose default is OK. Enter then also closes the result message.
    ASSERT_TRUE(Await(m_action->TryRepairMissingChunksAsync(nullptr, m_ws.Path(), "", "@0")));
    EXPECT_EQ(m_ws.Runs(), (QStringList{"repair run --space main --dry-run @0", "repair run --space main @0"}));
}

TEST_F(RepairActionTest, PruneAndClearConfirmRunAndReport) {
    // A blank space clears 'main' and is not taken as all spaces.
    ASSERT_TRUE(Await(m_action->TryClearCurrentSpaceWithConfirmationAsync(nullptr, m_ws.Path(), " ")));
    EXPECT_EQ(m_ws.Runs(), QStringList{"repair clear --space main --force"});
    EXPECT_EQ(m_dialogs->Titles(), (QStringList{"Clear Repair Data", "Repair clear completed"}));
    const MessageWindowOptions& asked = m_dialogs->Shown[0];
    EXPECT_EQ(asked.Message, "Delete all repair data for the current space?");
    EXPECT_EQ(asked.Details, "Working folder:\n" + m_ws.Path() +
                                 "\n\nSpace:\nmain\n\nCommand:\nkavel repair clear --space main --force\n\nThis does not "
                                 "delete snapshots or normal CAS chunks.\nIt deletes repair data only for the selected "
                                 "space. The GUI never uses --all-spaces.");
    EXPECT_EQ(asked.Icon, MessageWindowIcon::Warning);
    EXPECT_EQ(asked.DefaultResult, MessageWindowResult::Cancel);
    EXPECT_EQ(m_dialogs->Last().Message, "Repair data for the current space was cleared successfully.");
    // The tail holds the runner's own start and exit lines.
    EXPECT_TRUE(Details().startsWith("Working folder:\n" + m_ws.Path() +
                                     "\n\nCommand:\nkavel repair clear --space main --force\n\nTAIL (truncated):\n[run:"));

    m_dialogs->Shown.clear();
    // A dry run deletes nothing and is started without a question, so the completion message is
    // the only title.
    ASSERT_TRUE(Await(m_action->TryPruneDryRunAsync(nullptr, m_ws.Path(), "work")));
    EXPECT_EQ(m_ws.Runs().last(), "repair prune --space work --dry-run");
    EXPECT_EQ(m_dialogs->Titles(), QStringList{"Repair prune dry run completed"});
    EXPECT_EQ(m_dialogs->Last().Message, "Repair prune dry run completed. No repair data was deleted.");
    EXPECT_TRUE(Details().startsWith("Working folder:\n" + m_ws.Path() +
                                     "\n\nSpace:\nwork\n\nCommand:\nkavel repair prune --space work --dry-run\n\n"));

    // A declined confirmation runs nothing and gives false.
    m_dialogs->ConfirmOk = MessageWindowResult::Cancel;
    EXPECT_FALSE(Await(m_action->TryPruneWithConfirmationAsync(nullptr, m_ws.Path(), "work")));
    EXPECT_EQ(m_dialogs->LastTitle(), "Prune Repair Data");
    EXPECT_EQ(m_dialogs->Last().DefaultResult, MessageWindowResult::Cancel);
    // Still the clear and the prune dry run from above; the declined prune added no third run.
    EXPECT_EQ(m_ws.Runs().size(), 2);

    // A failed dry run is the frame's failure.
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "1");
    EXPECT_FALSE(Await(m_action->TryClearCurrentSpaceDryRunAsync(nullptr, m_ws.Path(), "work")));
    // FAKE_KAVEL_STDERR is not set in this test, and no reason line follows the code. The
    // operation is named with --dry-run, which sets it apart from the real clear.
    EXPECT_EQ(m_dialogs->Last().Message, "'kavel repair clear --dry-run' returned exit code 1.");
}

TEST_F(RepairActionTest, WithoutAnOwnerOnlyTheDestructiveRunsAsk) {
    // With no owner, a result is not shown at all, but a run that deletes data still asks.
    m_dialogs->Owner = nullptr;
    m_dialogs->ConfirmOk = MessageWindowResult::Cancel;
    EXPECT_FALSE(Await(m_action->TryClearCurrentSpaceWithConfirmationAsync(nullptr, m_ws.Path(), "main")));
    ASSERT_EQ(m_dialogs->Shown.size(), 1u);
    // The question goes out with a null owner instead of being skipped; skipping it would clear
    // the data unasked.
    EXPECT_EQ(m_dialogs->Owners.back(), nullptr);
    EXPECT_EQ(m_dialogs->LastTitle(), "Clear Repair Data");
    EXPECT_EQ(m_dialogs->Last().Buttons, MessageWindowButtons::OKCancel);
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Warning);
    EXPECT_TRUE(m_ws.Log().isEmpty());

    m_dialogs->ConfirmOk = MessageWindowResult::OK;
    EXPECT_TRUE(Await(m_action->TryClearCurrentSpaceWithConfirmationAsync(nullptr, m_ws.Path(), "main")));
    EXPECT_EQ(m_ws.Runs(), QStringList{"repair clear --space main --force"});
    EXPECT_EQ(m_dialogs->Shown.size(), 2u);  // the question only: no success message without an owner

    // Estimate and prepare run unasked; nothing is shown.
    EXPECT_TRUE(Await(m_action->TryEstimateWithConfirmationAsync(nullptr, m_ws.Path(), "main", "@0")));
    EXPECT_TRUE(Await(m_action->TryPrepareWithConfirmationAsync(nullptr, m_ws.Path(), "main", "@0")));
    EXPECT_EQ(m_dialogs->Shown.size(), 2u);
    // Clear, estimate and prepare: three runs with an unchanged message count show that the last
    // two did not ask.
    EXPECT_EQ(m_ws.Runs().size(), 3);
}

TEST_F(RepairActionTest, TheDryRunDecidesWhetherTheRepairRuns) {
    // The rows follow the order of the decisions. With 0 damaged chunks there is nothing to do.
    // One unrecoverable chunk blocks the repair even though 2 of 3 could be restored. The row 2,
    // 0, 0 keeps unrecoverable at 0, so the block does not apply and the lack of recoverable
    // chunks is what stops it.
    const struct {
        int damaged, recoverable, unrecoverable;
        QString title;
        QString message;
    } stops[] = {
        {0, 0, 0, "Repair Missing Chunks", "No missing or corrupted chunks were found."},
        {3, 2, 1, "Repair blocked", "Some chunks are unrecoverable. GUI repair was not started."},
        {2, 0, 0, "Repair Missing Chunks", "No recoverable chunks were found."},
    };
    for (const auto& c : stops) {
        // Exit code 6 must still count as a readable dry run, or the second row would end as a
        // failed run instead of 'Repair blocked'.
        m_ws.Env().Set("FAKE_KAVEL_EXIT", c.unrecoverable > 0 ? "6" : "0");
        m_ws.Env().Set("FAKE_KAVEL_STDOUT", DryRunOutput(c.damaged, c.recoverable, c.unrecoverable));
        const int before = static_cast<int>(m_ws.Runs().size());
        EXPECT_EQ(Await(m_action->TryRepairMissingChunksAsync(nullptr, m_ws.Path(), "main", "@0")), std::nullopt);
        EXPECT_EQ(m_ws.Runs().size(), before + 1) << c.message.toStdString();  // the dry run alone
        EXPECT_EQ(m_dialogs->LastTitle(), c.title);
        EXPECT_EQ(m_dialogs->Last().Message, c.message);
    }
    EXPECT_EQ(m_ws.Runs().last(), "repair run --space main --dry-run @0");
    EXPECT_EQ(m_dialogs->Last().Details, "Repair dry-run\r\nRepairSet: 1\r\nSnapshot: snap-1\r\nSpace: main\r\n"
                                         "Missing/corrupted normal chunks: 2\r\nRecoverable from repair data: 0\r\n"
                                         "Unrecoverable: 0");
    // Each row added one message, so the second last is from the 3, 2, 1 row.
    const MessageWindowOptions& blocked = m_dialogs->Shown[m_dialogs->Shown.size() - 2];
    EXPECT_EQ(blocked.Icon, MessageWindowIcon::Warning);
    EXPECT_TRUE(blocked.Details->startsWith("Missing/corrupted chunks: 3\nRecoverable: 2\nUnrecoverable: 1\n\n"
                                            "Use the CLI for advanced partial repair if needed.\n\nRepair dry-run\r\n"));

    // All recoverable: asked (OK by default), then repaired.
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "0");
    // The same text answers both runs: the dry run needs the three counts, and the extra line
    // supplies the repaired count of the real run.
    m_ws.Env().Set("FAKE_KAVEL_STDOUT", DryRunOutput(1234, 1234, 0) + "Repaired: 1234\\n");
    m_dialogs->Shown.clear();
    const auto repaired = Await(m_action->TryRepairMissingChunksAsync(nullptr, m_ws.Path(), "main", "@0"));
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->RepairedChunks, 1234);
    EXPECT_EQ(m_ws.Runs().last(), "repair run --space main @0");
    EXPECT_EQ(m_dialogs->ProgressTitles.mid(m_dialogs->ProgressTitles.size() - 2),
              (QStringList{"Repair dry run...", "Repairing missing chunks..."}));
    ASSERT_EQ(m_dialogs->Titles(), (QStringList{"Repair Missing Chunks", "Repair completed"}));
    const MessageWindowOptions& asked = m_dialogs->Shown[0];
    EXPECT_EQ(asked.Message, "Restore recoverable chunks into normal repository storage?");
    // OK is the default here, unlike in the questions before estimate, prepare, prune and clear.
    EXPECT_EQ(asked.DefaultResult, MessageWindowResult::OK);
    EXPECT_EQ(asked.Icon, MessageWindowIcon::Question);
    EXPECT_TRUE(asked.Details->startsWith(
        "Working folder:\n" + m_ws.Path() + "\n\nSpace:\nmain\n\nSnapshot:\n@0\n\nMissing/corrupted chunks:\n1,234\n\n"
        "Recoverable:\n1,234\n\nUnrecoverable:\n0\n\nThis writes recovered chunks into normal repository storage.\nNo "
        "snapshots will be deleted.\n\nDry-run output:\nRepair dry-run\r\n"));
    EXPECT_TRUE(Details().startsWith("Working folder:\n" + m_ws.Path() + "\n\nCommand:\nkavel repair run --space main "
                                     "@0\n\nMissing/corrupted chunks:\n1,234\nRecoverable:\n1,234\nUnrecoverable:\n0\n"
                                     "Repaired:\n1,234\n\nTAIL (truncated):\n[run:"))
        << Details().toStdString();
}

TEST_F(RepairActionTest, ADryRunReportWithoutItsCountIsAParseFailure) {
    // Exit code 6 is accepted for a dry run, so the run itself does not count as failed and the
    // missing count has to be noticed while parsing. Reading it as 0 would wrongly report that
    // nothing is damaged.
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "6");
    m_ws.Env().Set("FAKE_KAVEL_STDOUT", "Repair dry-run\\n");
    EXPECT_EQ(Await(m_action->TryRepairMissingChunksAsync(nullptr, m_ws.Path(), "main", "@0")), std::nullopt);
    // One run only: without the count the real repair is not started.
    EXPECT_EQ(m_ws.Runs().size(), 1);
    EXPECT_EQ(m_dialogs->Titles(), QStringList{"Repair dry run parse failed"});
    EXPECT_EQ(m_dialogs->Last().Message, "Repair dry run completed, but the output could not be parsed.");
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Error);
    EXPECT_TRUE(Details().startsWith("Working folder:\n" + m_ws.Path() +
                                     "\n\nCommand:\nkavel repair run --space main --dry-run @0\n\nError:\n"));
    EXPECT_TRUE(Details().contains("printed no 'Missing/corrupted normal chunks' count."));
    EXPECT_TRUE(Details().contains("\n\nTAIL (truncated):\n[run:"));
    EXPECT_TRUE(Details().contains("\r\nRepair dry-run\r\n[run:"));
}

} // namespace
} // namespace kavel::gui
