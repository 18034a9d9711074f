/*
 * Drives a ProgressWindow the way a running command does and checks its log, its details view and
 * how it closes. Text goes in through AppendOutput and waits until FlushPendingToUi moves it to
 * the log: with false a call takes at most kDrainBudget characters, with true the whole backlog.
 * LogTextForTesting reads the log itself, while the LogText child is the view of it, which stays
 * empty as long as the details are collapsed. Until the run is completed, close() is refused and
 * counts as a request to cancel. The last test sends the output of a real command down the same
 * path.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <thread>

#include "gui/Commands/CommandService.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui {
namespace {

class ProgressWindowTest : public ::testing::Test {
protected:
    void SetUp() override { test::ApplyMode(AppThemeMode::Dark); }
};

// Returns the log a fresh window makes of the pieces. The flush with true empties the backlog in
// one call, so the result does not depend on kDrainBudget.
QString Drained(const std::vector<QString>& pieces) {
    ProgressWindow window;
    for (const auto& piece : pieces) window.AppendOutput(piece);
    window.FlushPendingToUi(true);
    return window.LogTextForTesting();
}

TEST_F(ProgressWindowTest, OutputIsNormalisedIntoLines) {
    struct Case {
        std::vector<QString> pieces;
        QString log;
    };
    // A piece that holds a line break is taken as it is and its last line stays open: "x\r\ny"
    // gives "x\ny" with nothing added, whereas "abc" gets a break. A \r\n pair is one break even
    // when split over two pieces, so a trailing \r has to be remembered between calls. In
    // "abc\b\b\n" the backspaces take c and b, which leaves "a\n".
    const Case cases[] = {
        {{"abc"}, "abc\n"},
        {{"ab", "c\n"}, "ab\nc\n"},  // a piece without a line break is a line of its own
        {{"x\r\ny"}, "x\ny"},
        {{"x\r", "\ny"}, "x\ny"},
        {{"x\ry"}, "x\ny"},
        {{"abc\b\b\n"}, "a\n"},
        {{"a\n\b\n"}, "a\n\n"},  // a backspace after a line break removes nothing
        {{"", "z"}, "z\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Drained(c.pieces), c.log) << c.log.toStdString();
}

TEST_F(ProgressWindowTest, OnePieceSplitByTheDrainBudgetStaysOneLine) {
    ProgressWindow window;
    // The piece is kDrainBudget + 2 characters long. The first flush ends after "ab", and a log of
    // exactly kDrainBudget characters shows that no break was put in at the cut. The second flush
    // brings "c\n", with the only break.
    const QString piece = QString(ProgressWindow::kDrainBudget - 2, QLatin1Char('.')) + "abc\n";
    window.AppendOutput(piece);
    window.FlushPendingToUi(false);
    EXPECT_EQ(window.LogTextForTesting().size(), ProgressWindow::kDrainBudget);
    window.FlushPendingToUi(false);
    EXPECT_EQ(window.LogTextForTesting().right(4), QStringLiteral("abc\n"));
    EXPECT_EQ(window.LogTextForTesting().count(QLatin1Char('\n')), 1);
}

TEST_F(ProgressWindowTest, TheLogIsTrimmedAtLineStarts) {
    // A single line of 12,000 characters has no later line start to cut at, so the cut falls
    // inside it.
    EXPECT_EQ(Drained({QString(12000, QLatin1Char('q'))}).size(), 9999);
    QString lines;
    for (int i = 0; i < 120; ++i) lines += QString(99, QLatin1Char('a' + i % 26)) + QLatin1Char('\n');
    const QString log = Drained({lines});
    // 120 lines of 100 characters make 12,000, which is over the limit of 10,000. A cut at a line
    // start may drop more than the excess, hence a range: 90 to 100 whole lines remain.
    EXPECT_GE(log.size(), 8976);
    EXPECT_LE(log.size(), 10000);
    EXPECT_EQ(log.size() % 100, 0);  // starts at a line start
}

TEST_F(ProgressWindowTest, ABacklogTooOldToReachTheLogIsNotKept) {
    ProgressWindow window;
    constexpr int kLines = 2000;  // 200,000 characters: 25 ticks' worth
    // The index is padded with zeros to 99 digits and the break added by the window makes 100
    // characters. With equal lengths, the size modulo 100 tells whether the log begins at a line
    // start.
    for (int i = 0; i < kLines; ++i) window.AppendOutput(QStringLiteral("%1").arg(i, 99, 10, QLatin1Char('0')));
    const QString last = QStringLiteral("%1\n").arg(kLines - 1, 99, 10, QLatin1Char('0'));
    // Enough budgeted flushes for kBacklogKept plus one more budget; the + 1 makes up for the
    // division rounding down. The last line can be in the log by then only if older text was
    // dropped instead of drained in its turn.
    const int ticks = (ProgressWindow::kBacklogKept + ProgressWindow::kDrainBudget) / ProgressWindow::kDrainBudget + 1;
    for (int tick = 0; tick < ticks; ++tick) window.FlushPendingToUi(false);
    const QString log = window.LogTextForTesting();
    EXPECT_TRUE(log.endsWith(last));
    EXPECT_GE(log.size(), 8976);
    EXPECT_LE(log.size(), 10000);
    EXPECT_EQ(log.size() % 100, 0);  // starts at a line start
}

TEST_F(ProgressWindowTest, CloseAttemptsAndCancelRequests) {
    ProgressWindow window;
    window.show();
    int requests = 0;
    QObject::connect(&window, &ProgressWindow::CancelRequested, [&] { ++requests; });
    // The first refused close sends the request. The second one and Escape must not send another,
    // so that a run is cancelled once however often the user tries.
    EXPECT_FALSE(window.close());
    EXPECT_FALSE(window.close());
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.TitleText()->text(), QStringLiteral("Cancelling…"));
    EXPECT_FALSE(window.findChild<QPushButton*>(QStringLiteral("CancelButton"))->isEnabled());

    // Output that arrives between the request and the end of the run still counts:
    // CompleteCancelled moves it to the log without a flush by the test.
    window.AppendOutput(QStringLiteral("late"));
    window.CompleteCancelled();
    EXPECT_EQ(window.TitleText()->text(), QStringLiteral("Canceled"));
    EXPECT_TRUE(window.findChild<QPushButton*>(QStringLiteral("CloseButton"))->isVisible());
    EXPECT_FALSE(window.findChild<QPushButton*>(QStringLiteral("CancelButton"))->isVisible());
    EXPECT_EQ(window.LogTextForTesting(), QStringLiteral("late\n"));
    // Once the run is over, the same window closes at the first attempt and sends no further
    // request.
    window.findChild<QPushButton*>(QStringLiteral("CloseButton"))->click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(requests, 1);
}

TEST_F(ProgressWindowTest, SizesAndDetailsExpandAndCollapse) {
    ProgressWindow window;
    for (const char* name : {"RootGrid", "TitleText", "Progress", "DetailsButton", "DetailsChevron", "DetailsFrame",
                             "DetailsScroll", "LogText", "CancelButton", "CloseButton"})
        EXPECT_NE(window.findChild<QObject*>(QString::fromLatin1(name)), nullptr) << name;
    window.show();
    EXPECT_EQ(window.size(), QSize(560, 160));
    window.AppendOutput(QString(100000, QLatin1Char('x')));
    window.FlushPendingToUi(false);
    auto* view = window.findChild<QPlainTextEdit*>(QStringLiteral("LogText"));
    EXPECT_TRUE(view->toPlainText().isEmpty());  // collapsed: nothing shown
    // The click alone brings the view level with the log; no flush follows it.
    window.findChild<QPushButton*>(QStringLiteral("DetailsButton"))->click();
    EXPECT_EQ(window.height(), 420);
    EXPECT_EQ(view->toPlainText(), window.LogTextForTesting());
    EXPECT_EQ(view->toPlainText().size(), 9999);
    window.showMaximized();
    // A maximized window cannot take the collapsed size, so collapsing has to leave that state
    // first.
    window.CollapseDetails();
    EXPECT_FALSE(window.isMaximized());
    EXPECT_EQ(window.size(), QSize(560, 160));
    window.CompleteSuccessAndClose();
}

TEST_F(ProgressWindowTest, TheExpandedLogKeepsItsEndInViewAsItsSizeSettles) {
    ProgressWindow window;
    window.show();
    for (int i = 0; i < 40; ++i) window.AppendOutput(QStringLiteral("line %1").arg(i + 1));
    window.ExpandDetails();
    window.FinishForUserClose();
    QScrollBar* bar = window.findChild<QPlainTextEdit*>(QStringLiteral("LogText"))->verticalScrollBar();
    // The maximum must be above 0, because in an empty range the value equals the maximum before
    // anything has scrolled.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 5000))
        << bar->value() << " of " << bar->maximum();
    // On a real display the window's new size can arrive after the queued scroll: the range grows
    // later, and the end stays in view.
    bar->setRange(0, bar->maximum() + 100);
    // setRange leaves the value where it was, 100 short of the new maximum, so equality means that
    // the window scrolled on in answer to the new range.
    EXPECT_EQ(bar->value(), bar->maximum());
    // Not once the user moved the bar.
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    bar->setRange(0, bar->maximum() + 100);
    EXPECT_EQ(bar->value(), 0);
    window.CompleteSuccessAndClose();
}

TEST_F(ProgressWindowTest, TheExpandedViewFollowsTheLogThroughRefreshes) {
    ProgressWindow window;
    window.show();
    window.ExpandDetails();
    auto* view = window.findChild<QPlainTextEdit*>(QStringLiteral("LogText"));
    const auto refresh = [&] {
        QTest::qWait(310);
        window.FlushPendingToUi(false);
    };
    window.AppendOutput(QStringLiteral("one\ntwo\nthr"));
    refresh();
    EXPECT_EQ(view->toPlainText(), QStringLiteral("one\ntwo\nthr"));
    // The open line "thr" loses two characters and becomes "t", then "hree" completes it. The view
    // cannot just append here; it has to remove text it already shows.
    window.AppendOutput(QStringLiteral("\b\bhree\n"));  // takes back shown text
    refresh();
    EXPECT_EQ(view->toPlainText(), QStringLiteral("one\ntwo\nthree\n"));

    // More than a tick's share: the end first, from a line start, then the lines before it.
    QString flood;
    // Each line has 17 characters, so the flood has 6,800. With the 14 already there the log stays
    // under its limit, and nothing is trimmed that the view would have to follow.
    for (int i = 0; i < 400; ++i) flood += QStringLiteral("flood line %1\n").arg(i, 5, 10, QLatin1Char('0'));
    window.AppendOutput(flood);
    refresh();
    const QString log = window.LogTextForTesting();
    const QString shown = view->toPlainText();
    EXPECT_LT(shown.size(), log.size());
    EXPECT_TRUE(log.endsWith(shown));
    EXPECT_TRUE(shown.startsWith(QStringLiteral("flood line ")));
    // The remaining lines come in over several flushes; the bound of 10 keeps a view that never
    // catches up from hanging the test.
    for (int tick = 0; tick < 10 && view->toPlainText() != log; ++tick) window.FlushPendingToUi(false);
    EXPECT_EQ(view->toPlainText(), log);
    window.CompleteSuccessAndClose();
}

TEST_F(ProgressWindowTest, TheLogIsReadOnlyAndCanBeSelectedAndCopied) {
    ProgressWindow window;
    window.show();
    window.AppendOutput(QStringLiteral("first\nsecond"));
    window.ExpandDetails();
    window.FinishForUserClose();
    auto* view = window.findChild<QPlainTextEdit*>(QStringLiteral("LogText"));
    view->setFocus();
    QTest::keyClicks(view, QStringLiteral("typed"));
    QTest::keyClick(view, Qt::Key_Backspace);
    // Neither the typed letters nor the backspace may change the text, while selecting and copying
    // by keyboard still work.
    EXPECT_EQ(view->toPlainText(), QStringLiteral("first\nsecond"));
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("first\nsecond"));
    window.CompleteSuccessAndClose();
}

TEST_F(ProgressWindowTest, CompleteSuccessAndCloseFromAWorkerThreadClosesOnTheUiThread) {
    ProgressWindow window;
    window.show();
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) window.AppendOutput(QStringLiteral("line %1").arg(i));
        window.CompleteSuccessAndClose();
    });
    // The UI thread handles no events while it waits here, so a worker call that waited for the UI
    // thread would deadlock. The window is still visible afterwards because the close is only
    // queued; processEvents carries it out.
    worker.join();
    EXPECT_TRUE(window.isVisible());
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.isVisible());
}

class ProgressWindowEndToEnd : public test::GuiWorkspaceFixture {};

TEST_F(ProgressWindowEndToEnd, ShowsTheRunOfARealSaveAndClosesOnSuccess) {
    test::ApplyMode(AppThemeMode::Dark);
    Put("a.txt", "hello");
    ProgressWindow window;
    window.setWindowTitle(QStringLiteral("Save"));
    window.show();
    window.ExpandDetails();
    // The runner is declared after the window and so destroyed before it, which matters because
    // the output callback holds the window by reference.
    CommandService runner(2000);
    CommandLine cmd;
    cmd.FileName = QStringLiteral("kavel");
    cmd.ArgumentList = {QStringLiteral("save"), QStringLiteral("-m"), QStringLiteral("x")};
    cmd.WorkingDirectory = Ws();
    auto future = runner.RunAsync(
        cmd, [&](const CommandOutput& output) { window.AppendOutput(output.Text); },
        CancellationToken());
    // Stops the test on a timeout, before the result of an unfinished run is asked for.
    ASSERT_TRUE(test::WaitFinished(future));
    ASSERT_EQ(future.result().ExitCode, 0);
    QTest::qWait(120);
    window.FlushPendingToUi(true);
    const QString log = window.LogTextForTesting();
    EXPECT_TRUE(log.contains(QStringLiteral("] start: "))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("exit=0"))) << log.toStdString();
    window.CompleteSuccessAndClose();
    // Called on the UI thread, the completion closes the window at once, with no events processed
    // in between.
    EXPECT_FALSE(window.isVisible());
}

} // namespace
} // namespace kavel::gui
