// The diff options window: its options, preview and validation, and the run with the fake kavel.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "gui/Views/Compare/CompareTargetUiHelper.h"
#include "gui/Views/Diff/DiffResultWindow.h"
#include "gui/Views/Diff/DiffWindow.h"
#include "gui/Views/Widgets/MessageWindow.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Views/Diff/DiffWindowTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui {
namespace {

using test::Find;
using test::WaitUntil;

// Checks the options window from its controls to the process it starts, using a fake kavel that
// logs its directory, arguments and input. Most tests open a window on a request, change controls,
// and compare the preview, the validation line and the Run button, which have to agree. The run
// tests set the fake's behaviour through environment variables before the click, then wait for a
// message box or the result window. Closing that box or window lets the run's future finish, and
// tests wait for it before the DiffWindow is destroyed. The last test calls the static text
// functions directly, without a window.
const QString kId = QStringLiteral("20260301T091502123Z_0190aabb-ccdd-7eef-8001-123456789abc");

// Has no RelativePath, so it stands for the whole tree. Tests pass an empty root, a blank space or
// an option-like space to reach the special cases.
DiffRequest WholeTree(const QString& root, const QString& space = QStringLiteral("main")) {
    DiffRequest request;
    request.WorkspaceRoot = root;
    request.Left = DiffSide{.Kind = "snapshot", .SpaceName = space, .SnapshotId = kId};
    request.Right = DiffSide{.Kind = "workspace"};
    request.IsFolder = true;
    return request;
}

class DiffWindowTest : public ::testing::Test {
protected:
    test::FakeWorkspace m_ws;

    // Waits for the right side to load, because the controls and the validation are not settled
    // until then.
    std::unique_ptr<DiffWindow> Open(const DiffRequest& request) {
        auto window = std::make_unique<DiffWindow>(request);
        window->show();
        EXPECT_TRUE(WaitUntil([&] { return !window->IsRightTargetLoading(); }));
        return window;
    }
};

TEST_F(DiffWindowTest, AWholeTreeRequestPreviewsThePositionalForm) {
    auto window = Open(WholeTree(m_ws.Path()));
    EXPECT_EQ(window->windowTitle(), "Diff");
    EXPECT_EQ(window->width(), DiffWindow::kWidth);
    EXPECT_EQ(test::Text(window.get(), "HeaderText"), "Diff");
    // The positional form is the space, the left snapshot and "." for the working folder; the
    // default limit follows as an option.
    EXPECT_EQ(test::Preview(*window), "kavel diff main " + kId + " . --limit 200");
    EXPECT_EQ(test::Validation(*window), "OK.");
    EXPECT_TRUE(Find<QPushButton>(window.get(), "RunButton")->isEnabled());
    EXPECT_EQ(test::Text(window.get(), "FooterText"), "Snapshot <-> Workspace");
    // A whole-tree request names no single entry, so there is no path or size to show on either
    // side.
    for (const char* name : {"LeftPathText", "RightPathText", "LeftSizeText", "RightSizeText"}) {
        EXPECT_TRUE(test::Text(window.get(), name).isEmpty()) << name;
    }
    EXPECT_EQ(Find<QComboBox>(window.get(), "LeftSnapshotCombo")->currentText(), kId);
    EXPECT_EQ(Find<QComboBox>(window.get(), "LeftTypeCombo")->currentText(), "snapshot");
    // The left side is fixed by the request, so its space can be seen but not changed.
    EXPECT_TRUE(CompareTargetUiHelper::IsInputBlocked(Find<QComboBox>(window.get(), "LeftSpaceCombo")));
    // The working folder has neither a space nor a snapshot, and "-" marks that.
    for (const char* name : {"RightSpaceCombo", "RightSnapshotCombo"}) {
        EXPECT_EQ(Find<QComboBox>(window.get(), name)->currentText(), "-") << name;
    }
    EXPECT_FALSE(Find<QWidget>(window.get(), "Banner")->isVisible());
    EXPECT_FALSE(Find<QWidget>(window.get(), "CommandPreviewFrame")->isVisible());
    Find<QPushButton>(window.get(), "CommandPreviewButton")->click();
    EXPECT_TRUE(Find<QWidget>(window.get(), "CommandPreviewFrame")->isVisible());
    // The snapshot selector goes out as the request held it; "@0" shows as "0".
    DiffRequest latest = WholeTree(m_ws.Path());
    // Display and argument differ on purpose: the combo drops the "@", while the command must keep
    // it as part of the selector.
    latest.Left.SnapshotId = "@0";
    window = Open(latest);
    EXPECT_EQ(Find<QComboBox>(window.get(), "LeftSnapshotCombo")->currentText(), "0");
    EXPECT_EQ(test::Preview(*window), "kavel diff main @0 . --limit 200");
}

TEST_F(DiffWindowTest, OptionsBecomeArgumentsOrOneMessage) {
    auto window = Open(WholeTree(m_ws.Path()));
    // These three pointers belong to this window and dangle once window is reassigned further
    // down, so they must not be used after that.
    auto* limit = Find<QLineEdit>(window.get(), "LimitBox");
    auto* prefix = Find<QLineEdit>(window.get(), "PrefixBox");
    auto* summaryOnly = Find<QCheckBox>(window.get(), "NoListCheckBox");
    const QString head = "kavel diff main " + kId + " .";
    // The rows run against one window in turn. Expected holds either the whole command or the one
    // message shown in its place.
    const struct {
        // The limit is trimmed and parsed as a number, so " +7 " and "007" both go out as 7, and
        // an empty box drops the option. 2147483648 is one more than a 32-bit int can hold and is
        // refused, as is a group separator. When both boxes are wrong, the limit's message wins.
        const char* Limit;
        // A leading "./" or "/" is dropped, and "." alone means no prefix. Only a whole ".."
        // segment is refused, so "a/.../b" passes, and "..\x" shows that '\' also separates
        // segments in this check. A drive letter makes the path absolute. The preview puts quotes
        // around a prefix with a space.
        const char* Prefix;
        // Adds --no-list, which comes before --limit and --prefix.
        bool SummaryOnly;
        QString Expected;  // a preview ("kavel ...") or the message
    } cases[] = {
        {" +7 ", "", false, head + " --limit 7"},
        {"007", "", false, head + " --limit 7"},
        {" -1 ", "", false, head + " --limit -1"},
        {"0", "", false, head + " --limit 0"},
        {"", "", false, head},
        {"1,000", "", false, "Invalid limit."},
        {"1,000", "a/../b", false, "Invalid limit."},
        {"2147483648", "", false, "Invalid limit."},
        {"abc", "", false, "Invalid limit."},
        {"200", "./src\\lib\\", false, head + " --limit 200 --prefix src\\lib\\"},  // '\\' as typed
        {"200", "/src", false, head + " --limit 200 --prefix src"},
        {"200", ".", false, head + " --limit 200"},
        {"200", "a/.../b", false, head + " --limit 200 --prefix a/.../b"},
        {"200", "a/../b", false, "Prefix must not contain '..'."},
        {"200", "..\\x", false, "Prefix must not contain '..'."},
        {"200", "C:/src", false, "Prefix must be a relative path."},
        {"200", "src dir/", false, head + " --limit 200 --prefix \"src dir/\""},
        {"200", "", true, head + " --no-list --limit 200"},
        {"", "docs/", true, head + " --no-list --prefix docs/"},
    };
    for (const auto& c : cases) {
        // All three controls are set for each row, so nothing carries over from the row before.
        limit->setText(QString::fromUtf8(c.Limit));
        prefix->setText(QString::fromUtf8(c.Prefix));
        summaryOnly->setChecked(c.SummaryOnly);
        // An expected text that starts with the program name is a command, so the row is valid;
        // otherwise it is the message that both the preview and the validation show.
        const bool valid = c.Expected.startsWith("kavel ");
        EXPECT_EQ(test::Preview(*window), c.Expected) << c.Limit << " | " << c.Prefix;
        EXPECT_EQ(test::Validation(*window), valid ? QString("OK.") : c.Expected) << c.Limit << " | " << c.Prefix;
        EXPECT_EQ(Find<QPushButton>(window.get(), "RunButton")->isEnabled(), valid) << c.Limit << " | " << c.Prefix;
    }
    // The run adds --json right after the positional arguments.
    limit->setText("200");
    prefix->setText("src/");
    summaryOnly->setChecked(true);
    // Passing true asks for the arguments of a run rather than of the preview. They are separate
    // list entries, so none of them needs quotes.
    EXPECT_EQ(window->TryBuildDiffArguments(true).Arguments,
              (QStringList{"diff", "main", kId, ".", "--json", "--no-list", "--limit", "200", "--prefix", "src/"}));

    // Without a workspace nothing can run and the right type cannot change.
    window = Open(WholeTree(QString()));
    // The empty root is reported in place of a command, in the validation and in the preview
    // alike.
    EXPECT_EQ(test::Validation(*window), "Workspace root is not set.");
    EXPECT_EQ(test::Preview(*window), "Workspace root is not set.");
    EXPECT_FALSE(Find<QComboBox>(window.get(), "RightTypeCombo")->isEnabled());
    // A space name made of blanks counts as not set.
    window = Open(WholeTree(m_ws.Path(), "  "));
    EXPECT_EQ(test::Validation(*window), "Left snapshot space is not set.");
}

TEST_F(DiffWindowTest, TheRightSnapshotNeedsASpaceAndASnapshot) {
    auto window = Open(WholeTree(m_ws.Path()));
    auto* type = Find<QComboBox>(window.get(), "RightTypeCombo");
    auto* space = Find<QComboBox>(window.get(), "RightSpaceCombo");
    auto* snapshot = Find<QComboBox>(window.get(), "RightSnapshotCombo");
    // A workspace without spaces.
    type->setCurrentText("snapshot");
    // Switching to snapshot starts a new load, and the combos hold their final content only after
    // it ends.
    ASSERT_TRUE(WaitUntil([&] { return !window->IsRightTargetLoading(); }));
    EXPECT_EQ(space->count(), 0);
    EXPECT_EQ(snapshot->count(), 0);
    // The space is asked for first; the missing snapshot is reported only once a space is
    // selected, as the end of this test shows.
    EXPECT_EQ(test::Validation(*window), "Select right space.");
    EXPECT_FALSE(Find<QPushButton>(window.get(), "RunButton")->isEnabled());
    EXPECT_EQ(test::Text(window.get(), "FooterText"), "Snapshot <-> Snapshot");
    EXPECT_FALSE(CompareTargetUiHelper::IsInputBlocked(space));
    // Going back needs no wait: the placeholders, the validation and the footer are right as soon
    // as the type changes.
    type->setCurrentText("workspace");
    EXPECT_EQ(space->currentText(), "-");
    EXPECT_EQ(snapshot->currentText(), "-");
    EXPECT_EQ(test::Validation(*window), "OK.");
    EXPECT_EQ(test::Text(window.get(), "FooterText"), "Snapshot <-> Workspace");

    // A space folder without snapshots (no manifest).
    QDir().mkpath(m_ws.Path() + "/.kavel/snapshots/other");
    // Choosing snapshot again reloads the spaces, which is how the folder made after the first
    // load is found.
    type->setCurrentText("snapshot");
    ASSERT_TRUE(WaitUntil([&] { return !window->IsRightTargetLoading(); }));
    // The only space is selected without a click, so the message moves on to the snapshot.
    EXPECT_EQ(space->currentText(), "other");
    EXPECT_EQ(test::Validation(*window), "Select right snapshot.");
}

TEST_F(DiffWindowTest, ASpaceNameThatLooksLikeAnOptionGoesWithTheSpaceOptions) {
    QDir().mkpath(m_ws.Path() + "/.kavel/snapshots/-x");
    auto window = Open(WholeTree(m_ws.Path(), "-x"));
    // As a positional argument "-x" would be read as an option. It goes behind --l-space instead,
    // leaving the id and "." as the positional arguments.
    EXPECT_EQ(test::Preview(*window), "kavel diff " + kId + " . --l-space -x --limit 200");
    // The space option comes right after the positional arguments and before --json.
    EXPECT_EQ(window->TryBuildDiffArguments(true).Arguments,
              (QStringList{"diff", kId, ".", "--l-space", "-x", "--json", "--limit", "200"}));
}

TEST_F(DiffWindowTest, AFilesTabItemPrefillsThePrefixAndShowsTheWorkingFileSize) {
    test::EnvScope env{};
    QDir().mkpath(m_ws.Path() + "/src");
    // 1536 bytes are 1.5 times 1024, which gives the "Size: 1.5 KB" awaited below.
    kavel::test::WriteFile(m_ws.Path().toStdString() + "/src/a.txt", std::string(1536, 'x'));
    DiffRequest request = WholeTree(m_ws.Path());
    request.RelativePath = "src/a.txt";
    request.Left.RelativePath = "src/a.txt";
    request.Right = DiffSide{.Kind = "workspace", .RelativePath = "src/a.txt", .FilePath = m_ws.Path() + "/src/a.txt"};
    request.IsFolder = false;
    auto window = Open(request);
    // The header shows the last part of the path, and the whole tree shows "Diff" instead.
    EXPECT_EQ(test::Text(window.get(), "HeaderText"), "a.txt");
    EXPECT_EQ(Find<QLineEdit>(window.get(), "PrefixBox")->text(), "src/a.txt");
    EXPECT_EQ(test::Text(window.get(), "LeftPathText"), "src/a.txt");
    EXPECT_EQ(test::Text(window.get(), "RightPathText"), "src/a.txt");
    // The size is filled in after the window opens, so it has to be waited for.
    ASSERT_TRUE(WaitUntil([&] { return test::Text(window.get(), "RightSizeText") == "Size: 1.5 KB"; }));
    // The request gives no size for the snapshot side, so that label stays empty.
    EXPECT_TRUE(test::Text(window.get(), "LeftSizeText").isEmpty());
    EXPECT_EQ(Find<QWidget>(window.get(), "RightPathText")->toolTip().contains("src/a.txt"), true);
    EXPECT_EQ(test::Preview(*window), "kavel diff main " + kId + " . --limit 200 --prefix src/a.txt");

    // The same request turned into a folder: the header becomes the folder's name, and the prefix
    // gets a closing "/" that a file's prefix does not have.
    request.RelativePath = request.Left.RelativePath = request.Right.RelativePath = "src/ui";
    // A size is given on purpose, to show that a folder displays none even then.
    request.Right.SizeBytes = 10;
    request.IsFolder = true;
    window = Open(request);
    EXPECT_EQ(Find<QLineEdit>(window.get(), "PrefixBox")->text(), "src/ui/");
    EXPECT_EQ(test::Text(window.get(), "HeaderText"), "ui");
    EXPECT_TRUE(test::Text(window.get(), "RightSizeText").isEmpty());
}

// ---- the run, with the fake kavel

TEST_F(DiffWindowTest, ARunPassesTheArgumentsAndReportsAnEmptyOutput) {
    auto window = Open(WholeTree(m_ws.Path()));
    // Returns while the run is still going, so the busy state can be checked right after the call.
    auto run = window->RunButton_Click();
    EXPECT_TRUE(window->IsRunning());
    EXPECT_FALSE(Find<QPushButton>(window.get(), "RunButton")->isEnabled());
    EXPECT_EQ(Find<QPushButton>(window.get(), "CancelButton")->text(), "Cancel");
    MessageWindow* box = test::WaitForBox(window.get());
    ASSERT_NE(box, nullptr);
    // The log holds the directory and one line per argument, which shows exactly what was passed.
    // It contains --json, while the command shown in the report below does not.
    EXPECT_EQ(m_ws.Log(), (QStringList{"cwd=" + m_ws.Path(), "arg=diff", "arg=main", "arg=" + kId, "arg=.", "arg=--json",
                                       "arg=--limit", "arg=200"}));
    // Exit code 0 counts as completed even though the output cannot be parsed. The parse error
    // then goes into the details, not into the title.
    EXPECT_EQ(test::Text(box, "TitleText"), "Diff completed");
    EXPECT_EQ(test::Text(box, "MessageText"), "Diff completed.");
    const QString details = test::Text(box, "DetailsText");
    EXPECT_TRUE(details.startsWith("Command:\r\nkavel diff main " + kId + " . --limit 200\r\n\r\nExitCode: 0\r\n"))
        << details.toStdString();
    EXPECT_TRUE(details.contains("GUI parse error:\r\nDiff JSON is empty.")) << details.toStdString();
    // An empty stdout gets no section of its own in the report.
    EXPECT_FALSE(details.contains("stdout:"));
    // The progress window stays open behind the message.
    ASSERT_NE(window->OpenProgressWindow(), nullptr);
    EXPECT_TRUE(window->OpenProgressWindow()->isVisible());
    // The run waits for the box to close. Only after that do the progress window go away and the
    // buttons return to idle.
    box->close();
    ASSERT_TRUE(test::WaitFinished(run));
    EXPECT_EQ(window->OpenProgressWindow(), nullptr);
    EXPECT_FALSE(window->IsRunning());
    EXPECT_EQ(Find<QPushButton>(window.get(), "CancelButton")->text(), "Close");
    EXPECT_TRUE(Find<QPushButton>(window.get(), "RunButton")->isEnabled());
}

// A '\' typed in Prefix reaches kavel as typed: kavel reads it by its rule for typed paths (the
// name that holds it where there is one, else a separator).
TEST_F(DiffWindowTest, APrefixReachesKavelAsTyped) {
    auto window = Open(WholeTree(m_ws.Path()));
    Find<QLineEdit>(window.get(), "PrefixBox")->setText("dir\\sub");
    EXPECT_EQ(test::Preview(*window), "kavel diff main " + kId + " . --limit 200 --prefix dir\\sub");
    auto run = window->RunButton_Click();
    MessageWindow* box = test::WaitForBox(window.get());
    ASSERT_NE(box, nullptr);
    // The backslash arrives as one character within one argument, neither doubled nor turned into
    // "/".
    EXPECT_EQ(m_ws.Log(), (QStringList{"cwd=" + m_ws.Path(), "arg=diff", "arg=main", "arg=" + kId, "arg=.", "arg=--json",
                                       "arg=--limit", "arg=200", "arg=--prefix", "arg=dir\\sub"}));
    box->close();
    ASSERT_TRUE(test::WaitFinished(run));
}

TEST_F(DiffWindowTest, AFailedRunShowsItsErrorLineAndTheWholeStandardError) {
    // Set before the click, since a process gets its environment when it starts.
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "2");
    // The doubled backslash puts the two characters \n into the variable, and the fake prints them
    // as a line break, as the details below show.
    m_ws.Env().Set("FAKE_KAVEL_STDERR", "Working: 3 entries 1 KB | Diff: working\\nError: Unknown argument '-x'.\\n"
                                        "Snapshots: a <-> b | Diff: compared R1");
    auto window = Open(WholeTree(m_ws.Path()));
    auto run = window->RunButton_Click();
    MessageWindow* box = test::WaitForBox(window.get());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(test::Text(box, "TitleText"), "Diff failed");
    // The progress line comes first in stderr but is passed over for the short message.
    EXPECT_EQ(test::Text(box, "MessageText"), "Error: Unknown argument '-x'.");
    const QString details = test::Text(box, "DetailsText");
    // A failed run reports stderr whole, progress lines included. Its inner line breaks stay "\n",
    // while the report's own are "\r\n", one of which closes the unfinished last line.
    EXPECT_TRUE(details.contains("ExitCode: 2\r\n\r\nstderr:\r\nWorking: 3 entries 1 KB | Diff: working\nError: "
                                 "Unknown argument '-x'.\nSnapshots: a <-> b | Diff: compared R1\r\n"))
        << details.toStdString();
    // The footer shows the newest progress line, also one without a line break at the end.
    EXPECT_EQ(test::Text(window.get(), "FooterText"), "Snapshots: a <-> b | Diff: compared R1");
    box->close();
    ASSERT_TRUE(test::WaitFinished(run));
}

TEST_F(DiffWindowTest, CancelEndsTheRunWithoutAMessage) {
    m_ws.Env().Set("FAKE_KAVEL_MODE", "wait-cancel");
    auto window = Open(WholeTree(m_ws.Path()));
    auto run = window->RunButton_Click();
    // Two log lines mean that the fake has started and written its directory and its first
    // argument. Cancelling earlier could miss the process.
    ASSERT_TRUE(WaitUntil([&] { return m_ws.Log().size() >= 2; }));
    Find<QPushButton>(window.get(), "CancelButton")->click();
    // The second click must do nothing more. If it were taken for the idle Close, the window would
    // be gone and the visibility check below would fail.
    Find<QPushButton>(window.get(), "CancelButton")->click();
    ASSERT_TRUE(test::WaitFinished(run));
    // Cancelling goes through the program's standard input, so the program can end by itself.
    EXPECT_TRUE(m_ws.Log().contains("stdin=cancel"));
    EXPECT_EQ(window->findChild<MessageWindow*>(), nullptr);
    EXPECT_EQ(Find<QPushButton>(window.get(), "CancelButton")->text(), "Close");
    EXPECT_TRUE(Find<QPushButton>(window.get(), "RunButton")->isEnabled());
    EXPECT_FALSE(Find<QWidget>(window.get(), "Banner")->isVisible());
    EXPECT_TRUE(window->isVisible());
    // Idle, the button closes the window; Esc does not.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_TRUE(window->isVisible());
    Find<QPushButton>(window.get(), "CancelButton")->click();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(DiffWindowTest, ARunThatKavelEndsAsCancelledEndsWithoutAMessage) {
    // Exit code 130: kavel was cancelled (a Ctrl+C or SIGTERM that did not come from this window).
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "130");
    // The text on stderr must not lead to a message either; the exit code decides.
    m_ws.Env().Set("FAKE_KAVEL_STDERR", "Canceled.\\n");
    auto window = Open(WholeTree(m_ws.Path()));
    auto run = window->RunButton_Click();
    ASSERT_TRUE(test::WaitFinished(run));
    // The fake did start once, so the missing message is not due to a run that never happened.
    EXPECT_EQ(m_ws.Runs().size(), 1);
    EXPECT_EQ(window->findChild<MessageWindow*>(), nullptr);
    EXPECT_EQ(window->OpenProgressWindow(), nullptr);
    EXPECT_FALSE(window->IsRunning());
    EXPECT_FALSE(Find<QWidget>(window.get(), "Banner")->isVisible());
    EXPECT_TRUE(Find<QPushButton>(window.get(), "RunButton")->isEnabled());
}

TEST_F(DiffWindowTest, ClosingTheWindowCancelsTheRunAndClosesTheProgressWindow) {
    m_ws.Env().Set("FAKE_KAVEL_MODE", "wait-cancel");
    // close() and reject() are separate ways out of a dialog, and both have to cancel the run.
    for (const bool viaReject : {false, true}) {
        // Without this the second pass would find the first pass's lines: the wait for two lines
        // would end at once, and "stdin=cancel" would already be there.
        QFile::remove(m_ws.LogPath());
        auto window = Open(WholeTree(m_ws.Path()));
        auto run = window->RunButton_Click();
        ASSERT_TRUE(WaitUntil([&] { return m_ws.Log().size() >= 2; }));
        // Closing the window may destroy the progress window, and QPointer turns null then instead
        // of dangling.
        QPointer<ProgressWindow> progress = window->OpenProgressWindow();
        ASSERT_TRUE(progress);
        if (viaReject) {
            window->reject();
        } else {
            window->close();
        }
        // The window hides at once, without waiting for the program to end.
        EXPECT_FALSE(window->isVisible());
        ASSERT_TRUE(WaitUntil([&] { return progress.isNull() || !progress->isVisible(); }));
        // The DiffWindow is destroyed at the end of the pass, so the cancelled run has to be over
        // by then.
        ASSERT_TRUE(test::WaitFinished(run));
        EXPECT_TRUE(m_ws.Log().contains("stdin=cancel")) << viaReject;
        EXPECT_EQ(window->findChild<MessageWindow*>(), nullptr);
    }
}

TEST_F(DiffWindowTest, ARunnerFailureShowsInTheBannerAndABox) {
    // Points the window at a path where no program exists, so the start itself fails and there is
    // no exit code to report.
    test::KavelProgramScope missing(m_ws.Path() + "/no-such-kavel");
    auto window = Open(WholeTree(m_ws.Path()));
    auto run = window->RunButton_Click();
    MessageWindow* box = test::WaitForBox(window.get());
    ASSERT_NE(box, nullptr);
    // The plain title sets this case apart from "Diff failed", which is for a program that ran and
    // returned an error.
    EXPECT_EQ(test::Text(box, "TitleText"), "Diff");
    const QString message = test::Text(box, "MessageText");
    // The wording is left open; the test asks only that there is some text and that the box and
    // the banner show the same one.
    EXPECT_FALSE(message.isEmpty());
    EXPECT_TRUE(Find<QWidget>(window.get(), "Banner")->isVisible());
    EXPECT_EQ(test::Text(window.get(), "BannerText"), message);
    box->close();
    ASSERT_TRUE(test::WaitFinished(run));
    EXPECT_TRUE(Find<QPushButton>(window.get(), "RunButton")->isEnabled());
}

TEST_F(DiffWindowTest, AValidDocumentOpensTheResultWindowOverTheProgressWindow) {
    // The adjacent raw strings join into one JSON document without line breaks. Its rightOnly
    // count of 1 matches the single path in the list.
    m_ws.Env().Set("FAKE_KAVEL_STDOUT", R"({"space":"main","left":"@0","right":".","prefix":null,)"
                                        R"("summary":{"rightOnly":1,"leftOnly":0,"changed":0,"unchanged":2},)"
                                        R"("rightOnly":["b.txt"],"leftOnly":[],"changed":[],"truncated":false,"limit":200})");
    auto window = Open(WholeTree(m_ws.Path()));
    auto run = window->RunButton_Click();
    QPointer<DiffResultWindow> result;
    ASSERT_TRUE(WaitUntil([&] { return (result = window->findChild<DiffResultWindow*>()) && result->isVisible(); }));
    // The result window gets the command in the preview's form, without the --json that the run
    // adds.
    EXPECT_EQ(result->Request().CommandText, "kavel diff main " + kId + " . --limit 200");
    EXPECT_EQ(result->Request().WorkspaceRoot, m_ws.Path());
    EXPECT_TRUE(result->isModal());
    ASSERT_NE(window->OpenProgressWindow(), nullptr);
    EXPECT_TRUE(window->OpenProgressWindow()->isVisible());
    result->close();
    ASSERT_TRUE(test::WaitFinished(run));
    // Closing is not just hiding: by the end of the run the result window has been destroyed.
    EXPECT_TRUE(result.isNull());
    EXPECT_EQ(window->OpenProgressWindow(), nullptr);
}

TEST(DiffWindowTextTest, ShortMessagesAndReports) {
    // The two lengths test the cut at 220 characters: 300 becomes 220 plus an ellipsis, and
    // exactly 220 stays whole.
    const QString line300(300, 'e');
    const QString line220(220, 'f');
    // A failed run takes the first stderr line that is not progress, which may come before the
    // line with "Error:". If stderr holds only progress, a line of stdout is used, and if both are
    // empty, a sentence with the exit code.
    const struct {
        QString Stdout;
        QString Stderr;
        int ExitCode;
        // A completed run turns its counts into a sentence and keeps "1,234" as printed. Three
        // zero differences give "No changes." even with 12 unchanged entries. The row without an
        // Unchanged count gets no such sentence and shows a line of the output instead.
        QString Message;
    } cases[] = {
        {"", "Working: 1 entries | Diff: working\nError: boom\n", 1, "Error: boom"},
        {"", "progress: x\nDiff: loading-left 3\nError: later\n", 1, "Diff: loading-left 3"},
        {"out line\n", "Working: 1\n", 4, "out line"},
        {"", "", 4, "Diff failed. (ExitCode=4)"},
        {"", "", -1, "Diff failed. (ExitCode=-1)"},
        {"", line300, 1, line300.left(220) + QChar(0x2026)},
        {"", line220 + "\nnext", 1, line220},
        {"Diff\nSpace       : main\nSummary\n  RightOnly : 0\n  LeftOnly  : 0\n  Changed   : 0\n  Unchanged : 12\n", "", 0,
         "No changes."},
        {"Summary\n  RightOnly : 2\n  LeftOnly  : 0\n  Changed   : 1,234\n  Unchanged : 1\n", "", 0,
         "LeftOnly 0, RightOnly 2, Changed 1,234."},
        {"Diff\nSpace : main\nLeft : x\nRightOnly : 2\nLeftOnly : 0\nChanged : 1\nFiles (limit 200)\n", "", 0,
         "Changed : 1"},
        {"", "", 0, "Diff completed."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiffWindow::BuildShortMessage(c.Stdout, c.Stderr, c.ExitCode), c.Message) << c.Stderr.toStdString();
    }
    // Only the first line is kept, with the blanks around it removed, so " b" is lost.
    EXPECT_EQ(DiffWindow::TruncateOneLine("  a  \r\n b", 220), "a");
    EXPECT_EQ(DiffWindow::TruncateOneLine(" ", 5), "");
    // An indented progress line is dropped as well. Lines that stay keep their trailing blanks, as
    // in "note ", and end with "\r\n".
    EXPECT_EQ(DiffWindow::ExtractNonProgressStderr("Working: 1\nSnapshots: a <-> b\n  Diff: compared\nnote \n"),
              "Snapshots: a <-> b\r\nnote \r\n");
    // Older-style labels count too: Removed stands for LeftOnly, Added for RightOnly and Modified
    // for Changed. A later line replaces an earlier one, so LeftOnly ends as 2 and not 1, and "+5"
    // is read as 5.
    EXPECT_EQ(DiffWindow::TryExtractSummaryCounts("LeftOnly: 1\nRemoved: 2\nAdded: 3\nModified: 4\nUnchanged: +5"),
              (DiffSummaryModel{2, 3, 4, 5}));
    // One count that is not a number voids the whole summary instead of leaving that field at
    // zero.
    EXPECT_EQ(DiffWindow::TryExtractSummaryCounts("LeftOnly: 1\nRightOnly: 2\nChanged: x\nUnchanged: 5"), std::nullopt);

    // With exit code 0 the progress lines are left out and the heading says so. The two line
    // breaks after "{}" shrink to one before the next section.
    EXPECT_EQ(DiffWindow::BuildReportText("diff main x .", 0, "{}\n\n", "Working: 1\nSnapshots: a <-> b\n"),
              "Command:\r\nkavel diff main x .\r\n\r\nExitCode: 0\r\n\r\nstdout:\r\n{}\r\n\r\n"
              "stderr (non-progress):\r\nSnapshots: a <-> b\r\n");
    // With another exit code stderr goes in whole under the plain heading, and the empty stdout
    // has no section.
    EXPECT_EQ(DiffWindow::BuildReportText("diff main x .", 3, "", "Error: locked\n"),
              "Command:\r\nkavel diff main x .\r\n\r\nExitCode: 3\r\n\r\nstderr:\r\nError: locked\r\n");
}

} // namespace
} // namespace kavel::gui
