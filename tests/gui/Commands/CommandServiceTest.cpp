/*
 * Runs CommandService against real child processes and checks both ways their output comes back:
 * the sink, called from the runner's worker thread, and the tail of the result, which holds bare
 * lines between the runner's own start and end lines. Many tests run a fake kavel steered by
 * FAKE_KAVEL_ variables; others use a shell, echo or the real program. RunToEnd starts a run and
 * waits for its future while the test thread keeps handling events, so timers can cancel a run or
 * count ticks meanwhile. Errors come out of the future, not out of RunAsync.
 */
#include "gui/Commands/CommandService.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTimer>
#include <mutex>

#include "core/Common/Threads/WorkerThreads.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {
namespace {

using namespace std::chrono_literals;
using kavel::test::Exists;
using kavel::test::ReadFile;
using kavel::test::TempDir;
using kavel::test::WriteFile;

// Collects what the runner hands to the sink (from its worker thread).
struct SinkLog {
    // Guards Items, which the worker thread appends to. Tests that walk Items directly take this
    // lock themselves.
    std::mutex Mutex;
    QList<CommandOutput> Items;

    // The callback keeps a bare pointer to this log, so the log has to outlive the run it is given
    // to.
    CommandProgressSink Sink() {
        return [this](const CommandOutput& item) {
            std::lock_guard lock(Mutex);
            Items.append(item);
        };
    }
    // Returns a copy, so the caller can compare it without the lock. It must not be called while
    // Mutex is held, because std::mutex is not recursive.
    QStringList Texts(CommandOutputKind kind) {
        std::lock_guard lock(Mutex);
        QStringList texts;
        for (const auto& item : Items)
            if (item.Kind == kind) texts.append(item.Text);
        return texts;
    }
};

// Gives only the bare program name and leaves finding the program to the runner. In the
// environment a value sets a variable, while nullopt removes it from what the child inherits.
CommandLine Fake(QStringList args, QMap<QString, std::optional<QString>> env = {}) {
    CommandLine cmd;
    cmd.FileName = QStringLiteral("kavel");
    cmd.ArgumentList = std::move(args);
    cmd.Environment = std::move(env);
    return cmd;
}

// For runs that are expected to deliver a result: result() rethrows the exception of a failed run,
// so the tests of errors call RunAsync and wait for the future themselves.
CommandResult RunToEnd(CommandService& runner, const CommandLine& cmd, CommandProgressSink sink = {},
                       CancellationToken token = {}) {
    auto future = runner.RunAsync(cmd, std::move(sink), token);
    EXPECT_TRUE(WaitFinished(future));
    return future.result();
}

// Drops kind and time. While the tail has not overflowed, the first text is the start line and the
// last the end line, so mid(1, size - 2) is exactly what the child printed.
QStringList TailTexts(const CommandResult& result) {
    QStringList texts;
    for (const auto& item : result.Tail) texts.append(item.Text);
    return texts;
}

// Whole seconds have no fraction, otherwise it has seven digits. The $ makes the elapsed time the
// last thing on the line.
const QString kElapsed = QStringLiteral(R"(\d\d:\d\d:\d\d(\.\d{7})?$)");

TEST(CommandServiceTest, StartLineShowsTheArgumentsAndTheChildGetsThemUnchanged) {
    CommandService runner(2000);
    CommandLine cmd;
    cmd.FileName = QStringLiteral("/bin/echo");
    cmd.ArgumentList = QStringList{QStringLiteral("a b"), QStringLiteral("x\"y"), QString()};
    const auto result = RunToEnd(runner, cmd);
    ASSERT_EQ(result.Tail.size(), 3);
    const QString runId = FormatRunId(result.RunId);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$").match(runId).hasMatch());
    EXPECT_EQ(result.Tail[0].Text, "[run:" + runId + R"(] start: /bin/echo "a b" "x\"y" "")");
    EXPECT_EQ(result.Tail[0].Kind, CommandOutputKind::System);
    // Quotes and backslashes belong to the start line only. echo gets three separate arguments and
    // joins them with spaces; the last one is empty, which leaves the space at the end.
    EXPECT_EQ(result.Tail[1].Text, "a b x\"y ");
    EXPECT_EQ(result.Tail[1].Kind, CommandOutputKind::StdOut);
    EXPECT_TRUE(QRegularExpression("^\\[run:" + runId + "\\] exit=0 elapsed=" + kElapsed).match(result.Tail[2].Text).hasMatch())
        << result.Tail[2].Text.toStdString();
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_FALSE(result.WasCancelled);
    EXPECT_FALSE(runner.IsRunning());
}

TEST(CommandServiceTest, DisplayFormOfArguments) {
    const struct {
        QString argument;
        QString shown;
    } cases[] = {
        {"", "\"\""}, {"plain", "plain"}, {"a b", "\"a b\""}, {"x\"y", "\"x\\\"y\""},
        {"\\", "\\"}, {"c:\\a b", "\"c:\\\\a b\""}, {"tab\there", "\"tab\there\""},
    };
    for (const auto& c : cases) EXPECT_EQ(CommandLineFormatter::QuoteForDisplay(c.argument), c.shown) << c.argument.toStdString();
    EXPECT_EQ(CommandLineFormatter::Format({}), "");
    EXPECT_EQ(CommandLineFormatter::Format({"save", "-m", "two words"}), "save -m \"two words\"");
    EXPECT_EQ(FormatTimeSpan(0ns), "00:00:00");
    // 93,784.5678901 seconds are one day (86,400), two hours (7,200), three minutes (180) and
    // 4.5678901 seconds. The day part appears only when there is one, and the fraction counts
    // units of 100 ns.
    EXPECT_EQ(FormatTimeSpan(std::chrono::nanoseconds(93'784'567'890'100)), "1.02:03:04.5678901");
    EXPECT_EQ(FormatTimeSpan(-1500ms), "-00:00:01.5000000");
}

TEST(CommandServiceTest, AnEmptyArgumentListEndsTheStartLineWithASpace) {
    CommandService runner(100);
    const auto result = RunToEnd(runner, Fake({}));
    EXPECT_TRUE(result.Tail[0].Text.endsWith("] start: kavel ")) << result.Tail[0].Text.toStdString();
}

TEST(CommandServiceTest, PassesArgumentsWorkingFolderAndEnvironment) {
    TempDir dir;
    // Set in the test process, so the child would inherit it if the nullopt entry below did not
    // take it out.
    qputenv("KAVEL_TEST_REMOVED", "present");
    CommandService runner(100);
    CommandLine cmd;
    cmd.FileName = QStringLiteral("/bin/sh");
    // sh takes the first word after the script as $0, so "x y" arrives as $1. ${NAME-unset} prints
    // "unset" only for a variable that does not exist, which tells a removed variable from an
    // empty one.
    cmd.ArgumentList = QStringList{"-c", "pwd; echo \"$KAVEL_TEST_SET|${KAVEL_TEST_REMOVED-unset}|$1\"", "sh", "x y"};
    cmd.WorkingDirectory = QString::fromStdString(dir.Path());
    cmd.Environment = QMap<QString, std::optional<QString>>{{"KAVEL_TEST_SET", QStringLiteral("set")},
                                                              {"KAVEL_TEST_REMOVED", std::nullopt}};
    const auto result = RunToEnd(runner, cmd);
    qunsetenv("KAVEL_TEST_REMOVED");
    const auto texts = TailTexts(result);
    // The start line, the output of pwd, the output of echo and the end line.
    ASSERT_EQ(texts.size(), 4);
    EXPECT_EQ(texts[1].toStdString(), dir.Path());
    EXPECT_EQ(texts[2], "set|unset|x y");
}

TEST(CommandServiceTest, ABatchMergesLinesOfOneKindIntervalZeroDoesNot) {
    for (const bool batched : {true, false}) {
        CommandService runner(100);
        // The doubled backslash puts a backslash and an n into the variable; the fake child turns
        // the pair into a line break when it prints.
        auto cmd = Fake({}, {{"FAKE_KAVEL_STDOUT", QStringLiteral("l1\\nl2\\nl3\\n")}});
        // An interval longer than the run: everything reaches the sink in the final flush.
        cmd.OutputOptions = CommandOutputOptions{CommandReadMode::Line, batched ? 600000ms : 0ms, 10000, std::nullopt};
        SinkLog log;
        const auto result = RunToEnd(runner, cmd, log.Sink());
        if (batched) {
            EXPECT_EQ(log.Texts(CommandOutputKind::StdOut), (QStringList{"l1\r\nl2\r\nl3\r\n"}));
        } else {
            EXPECT_EQ(log.Texts(CommandOutputKind::StdOut), (QStringList{"l1\r\n", "l2\r\n", "l3\r\n"}));
        }
        // The start and end lines are of another kind than the output between them, so even the
        // long interval does not merge them into its batch.
        const QStringList system = log.Texts(CommandOutputKind::System);
        ASSERT_EQ(system.size(), 2) << batched;
        for (const QString& line : system) EXPECT_TRUE(line.endsWith("\r\n") && line.count('\n') == 1) << line.toStdString();
        EXPECT_EQ(TailTexts(result).mid(1, 3), (QStringList{"l1", "l2", "l3"}));  // the tail keeps the bare lines
    }
}

// Whatever the batches look like, every line the child printed, its unterminated last line and the
// runner's own lines each stand alone in the sink and in the progress window's log.
TEST(CommandServiceTest, EveryLineStandsAloneInTheSinkAndTheLog) {
    QStringList dense;
    for (int i = 1; i <= 60; ++i) dense.append(QStringLiteral("dense line %1").arg(i));
    const struct {
        const char* name;
        QMap<QString, std::optional<QString>> env;
        QStringList lines;
    } cases[] = {
        {"dense", {{"FAKE_KAVEL_MODE", QStringLiteral("dense")}, {"FAKE_KAVEL_LINES", QStringLiteral("60")}}, dense},
        {"unterminated", {{"FAKE_KAVEL_STDOUT", QStringLiteral("first\\nlast without end")}}, {"first", "last without end"}},
        {"redrawn", {{"FAKE_KAVEL_STDERR", QStringLiteral("\\rSaving 1/3\\rSaving 2/3\\rSaving 3/3\\nDone.\\n")}},
         {"Saving 1/3", "Saving 2/3", "Saving 3/3", "Done."}},
    };
    for (const auto& c : cases) {
        CommandService runner(2000);
        ProgressWindow window;
        SinkLog log;
        const CommandProgressSink toLog = log.Sink();
        const auto result = RunToEnd(runner, Fake({}, c.env), [&](const CommandOutput& item) {
            // Runs on the worker thread, so the log and the window both get each item there, in
            // the same order.
            toLog(item);
            window.AppendOutput(item.Text);
        });
        // The run id and the elapsed time differ from run to run, so these two lines are taken
        // from the tail instead of being spelled out.
        QStringList expected{TailTexts(result).front()};
        expected += c.lines;
        expected.append(TailTexts(result).back());
        ASSERT_TRUE(expected.back().contains("] exit=0 elapsed=")) << c.name;

        QString sent;
        std::lock_guard lock(log.Mutex);
        for (const auto& item : log.Items) {
            EXPECT_TRUE(item.Text.endsWith("\r\n")) << c.name << ": " << item.Text.toStdString();
            sent += item.Text;
        }
        // Comparing the whole text shows that no line was lost, doubled or glued to its neighbour.
        // The sink ends lines with CR LF, the window's log with a bare \n.
        EXPECT_EQ(sent, expected.join("\r\n") + "\r\n") << c.name;
        window.FinishForUserClose();
        EXPECT_EQ(window.LogTextForTesting(), expected.join('\n') + '\n') << c.name;
    }
}

TEST(CommandServiceTest, AFullBatchIsFlushedEarlyAtAThousandItems) {
    CommandService runner(100);
    auto cmd = Fake({}, {{"FAKE_KAVEL_STDOUT", QStringLiteral("x\\n").repeated(2500)}});
    cmd.OutputOptions = CommandOutputOptions{CommandReadMode::Line, 60000ms, 10, std::nullopt};  // 10 counts as 1000
    SinkLog log;
    RunToEnd(runner, cmd, log.Sink());
    const auto batches = log.Texts(CommandOutputKind::StdOut);
    // The start line and the 2,500 printed lines make 2,501 items: 1,000 including the start line,
    // then 1,000, then the 501 left over, which arrive with the final flush and not after the 60 s
    // interval.
    ASSERT_EQ(batches.size(), 3);
    EXPECT_EQ(batches[0].count("x"), 999);  // the start line filled the first slot
    EXPECT_EQ(batches[1].count("x"), 1000);
    EXPECT_EQ(batches[2].count("x"), 501);
}

TEST(CommandServiceTest, AGrandchildHoldingThePipeDoesNotDelayTheEnd) {
    CommandService runner(100);
    CommandLine cmd;
    cmd.FileName = QStringLiteral("/bin/sh");
    // The grandchild keeps the output pipe open for 30 s; the run ends long before that.
    cmd.ArgumentList = QStringList{"-c", "echo last; sleep 30 & exit 0"};
    QElapsedTimer clock;
    clock.start();
    const auto texts = TailTexts(RunToEnd(runner, cmd));
    // Well below the 30 s sleep, so a runner that waited for the pipe to close would fail here,
    // while a slow machine still has time to spare.
    EXPECT_LT(clock.elapsed(), 20000);
    ASSERT_EQ(texts.size(), 3);
    EXPECT_EQ(texts[1], "last");
}

TEST(CommandServiceTest, LineEndsAndChunks) {
    CommandService runner(100);
    // CR LF, a lone CR and a lone LF each end a line. The second of two LFs gives an empty line,
    // and the d without a line end still counts as one.
    auto cmd = Fake({}, {{"FAKE_KAVEL_STDOUT", QStringLiteral("a\\r\\nb\\rc\\n\\nd")}});
    auto texts = TailTexts(RunToEnd(runner, cmd));
    EXPECT_EQ(texts.mid(1, texts.size() - 2), (QStringList{"a", "b", "c", "", "d"}));
    // A CR at the start of a line redraws it and ends nothing; a CR LF there ends an empty line.
    cmd = Fake({}, {{"FAKE_KAVEL_STDOUT", QStringLiteral("\\rp1\\rp2\\n\\r\\nx\\r\\r\\ry")}});
    // The CR before p1 ends nothing, the one after it ends p1, and the LF ends p2. The CR LF that
    // follows gives the empty line. After x the first CR ends the line and the other two stand at
    // the start of a new one, so they add nothing before y.
    texts = TailTexts(RunToEnd(runner, cmd));
    EXPECT_EQ(texts.mid(1, texts.size() - 2), (QStringList{"p1", "p2", "", "x", "y"}));

    // Chunk mode: the exact text in items of at most 4,096 characters.
    const QString big = QString(10000, QLatin1Char('x')) + QStringLiteral("\u00e9\r\nend");
    cmd = Fake({}, {{"FAKE_KAVEL_STDOUT", big}});
    cmd.OutputOptions = CommandOutputOptions{CommandReadMode::Chunk, 0ms, 10000, std::nullopt};
    SinkLog log;
    RunToEnd(runner, cmd, log.Sink());
    const auto chunks = log.Texts(CommandOutputKind::StdOut);
    // The text has 10,006 characters, so at this limit it takes at least three items.
    for (const auto& chunk : chunks) EXPECT_LE(chunk.size(), CommandService::kChunkCharacters);
    EXPECT_EQ(chunks.join(QString()), big);
}

TEST(CommandServiceTest, RequestErrorsAndASecondRunFailThroughTheFuture) {
    CommandService runner(100);
    CommandLine noName = Fake({});
    // A name made of blanks counts as missing.
    noName.FileName = QStringLiteral("  ");
    CommandLine noArguments = Fake({});
    // A missing list is an error, whereas an empty one is a valid command without arguments.
    noArguments.ArgumentList.reset();
    for (const auto& [cmd, message] : {std::pair{noName, "FileName is required."},
                                       std::pair{noArguments, "ArgumentList is required."}}) {
        auto future = runner.RunAsync(cmd, {}, {});
        ASSERT_TRUE(WaitFinished(future));
        try {
            future.waitForFinished();
            ADD_FAILURE() << "no error";
        } catch (const ArgumentError& e) {
            EXPECT_STREQ(e.what(), message);
        }
        EXPECT_FALSE(runner.IsRunning());
    }

    CancellationSource cancel;
    // In this mode the child runs until it is cancelled, so the second request is certain to meet
    // a busy runner.
    auto first = runner.RunAsync(Fake({"first"}, {{"FAKE_KAVEL_MODE", QStringLiteral("wait-cancel")}}), {}, cancel.Token());
    auto second = runner.RunAsync(Fake({"second"}), {}, {});
    ASSERT_TRUE(WaitFinished(second));
    EXPECT_THROW(second.waitForFinished(), InvalidOperationError);
    try {
        // The future keeps its exception and throws it again on each wait, so the message can be
        // read after the type was checked.
        second.waitForFinished();
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "A command is already running.");
    }
    // The refused request must leave the first run as it was: still running, and still open to its
    // own token.
    EXPECT_TRUE(runner.IsRunning());
    cancel.Cancel();
    ASSERT_TRUE(WaitFinished(first));
    EXPECT_TRUE(first.result().WasCancelled);
    const auto third = RunToEnd(runner, Fake({"third"}));
    EXPECT_TRUE(third.Tail[0].Text.endsWith("start: kavel third"));
    // Only the start and end lines: nothing of the first run or of the refused one has slipped
    // into this tail.
    EXPECT_EQ(third.Tail.size(), 2);
}

TEST(CommandServiceTest, CancelWritesCancelAndKeepsTheChildsLastWords) {
    for (const bool cancelBeforeStart : {false, true}) {
        CommandService runner(100);
        CancellationSource cancel;
        // A token cancelled in advance does not keep the child from starting. It is launched, told
        // to cancel and ends with 130, just as in the pass where the timer cancels.
        if (cancelBeforeStart) cancel.Cancel();
        auto future = runner.RunAsync(Fake({"save"}, {{"FAKE_KAVEL_MODE", QStringLiteral("wait-cancel")}}), {}, cancel.Token());
        QObject scope;  // the timer must not outlive this pass (a run can end before it fires)
        // Fires only because WaitFinished handles events on this thread. In the second pass it
        // cancels a token that is already cancelled, which must change nothing.
        QTimer::singleShot(100, &scope, [&] { cancel.Cancel(); });
        ASSERT_TRUE(WaitFinished(future));
        const auto result = future.result();
        EXPECT_TRUE(result.WasCancelled);
        EXPECT_EQ(result.ExitCode, 130);
        const auto texts = TailTexts(result);
        ASSERT_GE(texts.size(), 3);
        EXPECT_EQ(texts[texts.size() - 2], "Canceled.");
        EXPECT_TRUE(QRegularExpression("\\] canceled elapsed=" + kElapsed).match(texts.back()).hasMatch()) << texts.back().toStdString();
    }
}

// The real kavel reads the runner's cancel line from the pipe the runner gives it as standard
// input, and ends the save with 130 long before the runner would send SIGTERM.
TEST(CommandServiceTest, TheRealKavelEndsOnTheCancelLineOfTheRunnersPipe) {
    TempDir ws;
    ASSERT_EQ(kavel::test::RunKavel({"init"}, {.cwd = ws.Path()}).exitCode, 0);
    // Sixteen gibibytes of zeros (no disk) keep the save busy for many seconds.
    ASSERT_EQ(kavel::test::RunShell("truncate -s 16G big.bin", ws.Path()).exitCode, 0);
    // Both times are longer than the 300 s wait below, so a signal from the runner cannot be what
    // ends the child in this test.
    CommandService runner(100, {600000ms, 600000ms});
    CancellationSource cancel;
    CommandLine cmd;
    cmd.FileName = RealKavelPath();
    cmd.ArgumentList = {QStringLiteral("save")};
    cmd.WorkingDirectory = QString::fromStdString(ws.Path());
    auto future = runner.RunAsync(
        cmd,
        [&cancel](const CommandOutput& item) {
            // Waits for kavel's own message, so that the cancel reaches a save that is under way.
            // Called on the runner's worker thread.
            if (item.Kind == CommandOutputKind::StdErr && item.Text.contains(QLatin1String("scanning"))) cancel.Cancel();
        },
        cancel.Token());
    ASSERT_TRUE(WaitFinished(future, 300000));
    const auto result = future.result();
    EXPECT_TRUE(result.WasCancelled);
    EXPECT_EQ(result.ExitCode, 130);
    EXPECT_TRUE(TailTexts(result).contains(QStringLiteral("Canceled."))) << TailTexts(result).join("|").toStdString();
    // The cancelled save must not have left a snapshot behind on main.
    EXPECT_EQ(kavel::test::RunShell("ls .kavel/snapshots/main | wc -l", ws.Path()).out, "0\n");
}

// What the child's exit code says after a cancel: 0 means it finished its work (a save that had
// committed), so the run is a success; any other code is a cancel.
TEST(CommandServiceTest, TheExitCodeAfterACancelDecidesWhetherItWasCancelled) {
    const struct {
        const char* exitCode;
        bool cancelled;
        const char* endLine;
    } cases[] = {{"0", false, "] exit=0 elapsed="}, {"130", true, "] canceled elapsed="}, {"1", true, "] canceled elapsed="}};
    for (const auto& c : cases) {
        CommandService runner(100);
        CancellationSource cancel;
        // Cancelled before the start in each case, so the child's exit code is the only thing that
        // differs between them.
        cancel.Cancel();
        const auto result = RunToEnd(runner,
                                     Fake({"save"}, {{"FAKE_KAVEL_MODE", QStringLiteral("wait-cancel")},
                                                     {"FAKE_KAVEL_CANCEL_EXIT", QString::fromLatin1(c.exitCode)}}),
                                     {}, cancel.Token());
        EXPECT_EQ(result.ExitCode, QByteArray(c.exitCode).toInt()) << c.exitCode;
        EXPECT_EQ(result.WasCancelled, c.cancelled) << c.exitCode;
        EXPECT_TRUE(result.Tail.back().Text.contains(QLatin1String(c.endLine))) << result.Tail.back().Text.toStdString();
    }
}

TEST(CommandServiceTest, AChildIgnoringCancelGetsSigtermAndTheUiThreadKeepsRunning) {
    // SIGTERM is due after one second and SIGKILL only ten minutes after that, so an exit code of
    // 143 shows that SIGTERM ended the child.
    CommandService runner(2000, {1000ms, 600000ms});
    CancellationSource cancel;
    cancel.Cancel();
    int ticksWhileRunning = 0;
    QTimer uiTimer;
    QObject::connect(&uiTimer, &QTimer::timeout, [&] {
        // A runner that blocked this thread would also hold up the 10 ms timer, and the count
        // would stay at zero.
        if (runner.IsRunning()) ++ticksWhileRunning;
    });
    uiTimer.start(10);
    const auto result = RunToEnd(runner, Fake({}, {{"FAKE_KAVEL_MODE", QStringLiteral("ignore-cancel")}}), {},
                                 cancel.Token());
    EXPECT_TRUE(result.WasCancelled);
    EXPECT_EQ(result.ExitCode, 128 + 15);  // SIGTERM
    EXPECT_GE(result.Elapsed, 1000ms);
    EXPECT_GE(ticksWhileRunning, 3);
    EXPECT_TRUE(result.Tail.back().Text.contains("] canceled elapsed="));
}

TEST(CommandServiceTest, AChildIgnoringSigtermIsKilledWhenTheKillTimeHasPassed) {
    EXPECT_EQ(CommandCancelTimeouts{}.Terminate, 10s);
    EXPECT_EQ(CommandCancelTimeouts{}.Kill, 60s);
    // The kill time starts with SIGTERM, not with the cancel: 100 ms and then 1,500 ms give the
    // lower bound of 1,600 ms checked below.
    CommandService runner(100, {100ms, 1500ms});
    CancellationSource cancel;
    // Cancelled once the child has set its trap and printed its first line.
    const auto result = RunToEnd(runner, Fake({}, {{"FAKE_KAVEL_MODE", QStringLiteral("ignore-cancel-and-term")}}),
                                 [&cancel](const CommandOutput& item) {
                                     if (item.Kind == CommandOutputKind::StdOut) cancel.Cancel();
                                 },
                                 cancel.Token());
    EXPECT_TRUE(result.WasCancelled);
    EXPECT_EQ(result.ExitCode, 128 + 9);
    EXPECT_GE(result.Elapsed, 1600ms);  // it outlived SIGTERM until SIGKILL
}

TEST(CommandServiceTest, ExitCodesOfTheChild) {
    // Without any cancel request, 130 still counts as cancelled, because it is the code kavel
    // itself ends a cancelled run with. A SIGTERM the runner did not send is reported as 128 + 15
    // = 143 and does not count as a cancel.
    const struct {
        const char* script;
        int exitCode;
        bool cancelled;
    } cases[] = {{"exit 3", 3, false}, {"exit 130", 130, true}, {"kill -TERM $$", 143, false}};
    for (const auto& c : cases) {
        CommandService runner(100);
        CommandLine cmd;
        cmd.FileName = QStringLiteral("/bin/sh");
        cmd.ArgumentList = QStringList{"-c", c.script};
        const auto result = RunToEnd(runner, cmd);
        EXPECT_EQ(result.ExitCode, c.exitCode) << c.script;
        EXPECT_EQ(result.WasCancelled, c.cancelled) << c.script;
        EXPECT_TRUE(result.Tail.back().Text.contains(QStringLiteral("exit=%1 ").arg(c.exitCode))) << c.script;
    }
}

TEST(CommandServiceTest, TheTailKeepsTheNewestLinesAndTheLastLineComesBeforeTheEndLine) {
    CommandService runner(5);  // counts as 100
    QString lines;
    for (int i = 1; i <= 150; ++i) lines += QStringLiteral("line %1\\n").arg(i);
    SinkLog log;
    const auto result = RunToEnd(runner,
                                 Fake({}, {{"FAKE_KAVEL_STDOUT", lines},
                                           {"FAKE_KAVEL_STDERR", QStringLiteral("Error: boom\\n")},
                                           {"FAKE_KAVEL_EXIT", QStringLiteral("4")}}),
                                 log.Sink());
    // Start line, 150 lines, error and end line make 153 items, so the 53 oldest are dropped, the
    // start line among them.
    ASSERT_EQ(result.Tail.size(), 100);
    EXPECT_EQ(result.Tail[result.Tail.size() - 2].Text, "Error: boom");
    EXPECT_EQ(result.Tail[result.Tail.size() - 2].Kind, CommandOutputKind::StdErr);
    EXPECT_TRUE(TailTexts(result).contains("line 150"));
    EXPECT_TRUE(result.Tail.back().Text.contains("exit=4 "));
    std::lock_guard lock(log.Mutex);
    ASSERT_GE(log.Items.size(), 2);
    // The change from StdOut to StdErr starts a new item, so the error is not merged into the
    // lines before it.
    EXPECT_EQ(log.Items[log.Items.size() - 2].Text, "Error: boom\r\n");
    EXPECT_EQ(log.Items.back().Kind, CommandOutputKind::System);
}

TEST(CommandServiceTest, APlantedKavelInTheWorkingFolderNeverRuns) {
    TempDir dir;
    WriteFile(dir / "kavel", "#!/bin/sh\ntouch \"$PWD/marker\"\n");
    // Without the execute bit a search would pass over the script, and the test would prove
    // nothing.
    QFile::setPermissions(QString::fromStdString(dir / "kavel"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    KavelProgramScope noOverride(QString{});
    const QByteArray oldPath = qgetenv("PATH");
    // An empty entry in PATH stands for the current folder. With one in front, a plain search from
    // the working folder would find the planted script first.
    qputenv("PATH", ":" + oldPath);
    CommandService runner(100);
    auto cmd = Fake({"version"});
    cmd.WorkingDirectory = QString::fromStdString(dir.Path());
    const auto result = RunToEnd(runner, cmd);
    // PATH belongs to the whole test process, so it is put back before the results are checked.
    qputenv("PATH", oldPath);
    EXPECT_FALSE(Exists(dir / "marker"));
    // The version line shows that the real program ran; without it, a missing marker could also
    // mean that nothing started.
    EXPECT_TRUE(TailTexts(result).contains(QStringLiteral("Kavel CLI %1").arg(KAVEL_VERSION))) << TailTexts(result).join('|').toStdString();
}

TEST(CommandServiceTest, AFailedStartNamesThePath) {
    // The command still says just kavel, yet the error has to name the full path that was tried.
    KavelProgramScope missing(QStringLiteral("/nonexistent/bin/kavel"));
    CommandService runner(100);
    auto future = runner.RunAsync(Fake({"save"}), {}, {});
    ASSERT_TRUE(WaitFinished(future));
    try {
        future.waitForFinished();
        ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/bin/kavel"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(runner.IsRunning());
}

// A refused thread fails that run through its future and leaves the runner free for the next.
TEST(CommandServiceTest, ARefusedThreadFailsTheRunAndTheNextOneRuns) {
    CommandService runner(100);
    {
        // The inner block ends the refusal before the next run, which has to start normally on the
        // same runner.
        ScopedThreadStartRefusal refusal(1, ThreadStartRefusal::Once);
        auto future = runner.RunAsync(Fake({"save"}), {}, {});
        ASSERT_TRUE(WaitFinished(future));
        try {
            future.waitForFinished();
            ADD_FAILURE() << "no error";
        } catch (const ThreadStartError& e) {
            // The words in brackets are the system's text for EAGAIN, the error a refused thread
            // start reports.
            EXPECT_STREQ(e.what(), "Could not start a worker thread (Resource temporarily unavailable).");
        }
        EXPECT_FALSE(runner.IsRunning());
    }
    const auto next = RunToEnd(runner, Fake({"next"}));
    EXPECT_TRUE(next.Tail[0].Text.endsWith("start: kavel next"));
}

} // namespace
} // namespace kavel::gui::test
