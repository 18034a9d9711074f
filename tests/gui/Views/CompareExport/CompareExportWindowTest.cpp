// The compare export window with the fake kavel: its opening state, names and plan, its place on
// a small screen, the destination check, and export runs that fail, are cancelled, clash with an
// item made mid-run, meet the staging folder of an ended run or lack their target snapshot; the
// copy of a working folder with its progress lines.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLayout>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include "gui/Services/BackgroundTask.h"
#include "tests/gui/Views/CompareExport/CompareExportTestSupport.h"

namespace kavel::gui::test {
namespace {

// An id without '@' goes into the left folder name unchanged, as left_main_ followed by the whole
// id, where the selector "@1" gives left_main_1.
const QString kId = "20260301T091502123Z_0195a4f3c2d87e6b9a1c4d5e6f708192";

// Reads the plan from its label, which is kept up to date while ExportPlanFrame is hidden, so a
// test need not expand the plan first.
QString Plan(QWidget* window) { return LabelText(window, "ExportPlanText"); }

// Walks one window through its states in order: as opened, with the plan expanded, then with a
// destination typed. The workspace file holds five bytes, hence "Size: 5 B" on that side, while
// the snapshot side's size label is empty.
TEST(CompareExportWindowTest, OpensWithTheItemItsNamesAndItsPlan) {
    FakeWorkspace ws;
    kavel::test::WriteFile((ws.Path() + "/docs/a.txt").toStdString(), "12345");
    ExportSeams seams;
    auto window = seams.Open(ExportRequest(ws.Path(), "docs/a.txt", false, kId));
    EXPECT_EQ(window->windowTitle(), "Compare Export");
    EXPECT_EQ(window->width(), 860);
    EXPECT_EQ(LabelText(window.get(), "HeaderText"), "a.txt");
    EXPECT_EQ(LabelText(window.get(), "SnapshotFileText"), "docs/a.txt");
    EXPECT_EQ(LabelText(window.get(), "SnapshotSizeText"), "");
    EXPECT_EQ(LabelText(window.get(), "WorkspaceSizeText"), "Size: 5 B");
    EXPECT_EQ(Find<QComboBox>(window.get(), "SnapshotIdCombo")->currentText(), kId);
    EXPECT_EQ(Find<QComboBox>(window.get(), "CompareTargetCombo")->currentText(), "workspace");
    EXPECT_EQ(LabelText(window.get(), "FooterText"), "Export for external compare");
    EXPECT_EQ(LabelText(window.get(), "DestinationValidationText"), "Choose an empty folder.");
    EXPECT_FALSE(Find<QAbstractButton>(window.get(), "ExportButton")->isEnabled());
    EXPECT_FALSE(Find<QWidget>(window.get(), "ExportPlanFrame")->isVisible());
    EXPECT_FALSE(Find<QWidget>(window.get(), "Banner")->isVisible());
    // The plan is complete before a destination exists: its first line then just ends after the
    // colon. Lines end in "\r\n", and the left folder name appears under both Layout and Folders,
    // so the two must be built from the same id. A file's relative path follows the side folder
    // with no trailing slash.
    EXPECT_EQ(Plan(window.get()), "Destination: \r\nRelative: docs/a.txt\r\n\r\nLayout:\r\n  left_main_" + kId +
                                      "/  (snapshot)\r\n  right_workspace/ (workspace)\r\n\r\nFolders:\r\n  left_main_" +
                                      kId + "/docs/a.txt\r\n  right_workspace/docs/a.txt\r\n");
    EXPECT_TRUE(window->SideMenu(true)->actions()[0]->isEnabled());
    EXPECT_FALSE(window->SideMenu(false)->actions()[0]->isEnabled());
    QTest::mouseClick(Find<QAbstractButton>(window.get(), "ExportPlanButton"), Qt::LeftButton);
    EXPECT_TRUE(Find<QWidget>(window.get(), "ExportPlanFrame")->isVisible());
    EXPECT_EQ(window->width(), 860);
    // Expanding the plan has to add height, not width. A window lower than the layout's total
    // minimum would squeeze or clip its widgets.
    EXPECT_GE(window->height(), window->layout()->totalMinimumSize().height());

    // The destination as typed reaches the plan; a valid one enables Export.
    const QString dest = seams.Destination();
    // The labels are read right after setText with no wait, so the check and the plan must be
    // updated synchronously with the text change.
    Find<QLineEdit>(window.get(), "DestinationPathBox")->setText(dest);
    EXPECT_TRUE(Plan(window.get()).startsWith("Destination: " + dest + "\r\n"));
    EXPECT_EQ(LabelText(window.get(), "DestinationValidationText"), "OK.");
    EXPECT_TRUE(Find<QAbstractButton>(window.get(), "ExportButton")->isEnabled());

    // The selector form of the left side names its folder without '@'.
    auto relative = seams.Open(ExportRequest(ws.Path(), "docs/a.txt", false, "@1"));
    EXPECT_EQ(relative->GetLeftFolderName(), "left_main_1");
    // The space "a  b" holds two blanks and yields left_a_b_x: the run of blanks becomes a single
    // underscore.
    auto spaced = seams.Open(ExportRequest(ws.Path(), "docs/a.txt", false, "x", "a  b"));
    EXPECT_EQ(spaced->GetLeftFolderName(), "left_a_b_x");
}

// The offscreen screen of a process is fixed when it starts: the check runs in a child process of
// this program per screen size, which runs this same test with KAVEL_TEST_SCREEN set.
TEST(CompareExportWindowTest, TheExpandedPlanKeepsTheWindowAndItsButtonsOnTheScreen) {
    // An empty value marks the parent, which only starts the children and judges their results; a
    // child finds its size here and goes on to the real checks. Without this branch every child
    // would start children of its own.
    const QByteArray screenSize = qgetenv("KAVEL_TEST_SCREEN");
    if (screenSize.isEmpty()) {
        kavel::test::TempDir dir;
        for (const QSize size : {QSize(1280, 800), QSize(1280, 560)}) {
            // The height alone tells the two sizes apart, giving screen800.json and
            // screen560.json, so neither child reads the other's screen.
            const std::string config = dir / ("screen" + std::to_string(size.height()) + ".json");
            // One screen at the origin with 96 dpi and a pixel ratio of 1, so no scaling comes
            // between the size written here and the logical sizes that the child compares.
            kavel::test::WriteFile(config, QStringLiteral(R"({"screens":[{"name":"s","x":0,"y":0,"width":%1,)"
                                                          R"("height":%2,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})")
                                               .arg(size.width())
                                               .arg(size.height())
                                               .toStdString());
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + QString::fromStdString(config));
            env.insert("KAVEL_TEST_SCREEN", QStringLiteral("%1x%2").arg(size.width()).arg(size.height()));
            child.setProcessEnvironment(env);
            // With both channels merged, readAll returns the child's error output too, and a
            // failing expectation in the parent shows all of it.
            child.setProcessChannelMode(QProcess::MergedChannels);
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            // The filter is built from the names of the running test, so it keeps selecting this
            // one test even after a rename.
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--gtest_filter=%1.%2")
                             .arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()))});
            // Each child gets two minutes. This must be an ASSERT, because the exit code and
            // output of a child that is still running say nothing.
            ASSERT_TRUE(child.waitForFinished(120000));
            const QString output = QString::fromUtf8(child.readAll());
            EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
            // The exit code alone is not enough, since a filter that matches no test can also end
            // with 0. The summary line proves that one test really ran.
            EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        }
        return;
    }
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Guards the rest of the child's run: if the configuration were not applied, the checks below
    // would pass or fail for some other screen.
    ASSERT_EQ(QStringLiteral("%1x%2").arg(available.width()).arg(available.height()), screenSize);
    FakeWorkspace ws;
    ExportSeams seams;
    auto window = seams.Open(ExportRequest(ws.Path(), "docs/a.txt", false, kId));
    // Low on the screen while the plan is folded, as a launch over a low owner places it; the plan
    // then grows it downwards.
    window->move(available.left() + 100, available.bottom() + 1 - window->frameGeometry().height() - 20);
    Find<QLineEdit>(window.get(), "DestinationPathBox")->setText(seams.Destination());
    QTest::mouseClick(Find<QAbstractButton>(window.get(), "ExportPlanButton"), Qt::LeftButton);
    ASSERT_TRUE(Find<QWidget>(window.get(), "ExportPlanFrame")->isVisible());
    const auto describe = [](const QRect& r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
    };
    // With just 20 pixels free below, a plan that needs more room cannot simply push the bottom
    // edge down: the window has to move up or limit its height to stay inside.
    EXPECT_TRUE(available.contains(window->frameGeometry())) << describe(window->frameGeometry());
    for (const char* name : {"ExportButton", "CancelButton"}) {
        auto* button = Find<QAbstractButton>(window.get(), name);
        // The button is checked twice, in screen and in window coordinates. A button laid out
        // below the window's edge could still have a position on the screen while being clipped
        // and out of reach.
        const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
        EXPECT_TRUE(available.contains(onScreen)) << name << " " << describe(onScreen);
        EXPECT_TRUE(window->rect().contains(QRect(button->mapTo(window.get(), QPoint(0, 0)), button->size())))
            << name << " " << describe(QRect(button->mapTo(window.get(), QPoint(0, 0)), button->size())) << " in "
            << describe(window->rect());
    }
    // Where the whole plan does not fit, it scrolls.
    auto* plan = Find<QScrollArea>(window.get(), "ExportPlanScroll");
    // The expected result is pinned for both sizes: the whole plan fits at 800 and does not at
    // 560. Without that, a layout change could make both children test the same case, and the
    // scroll check would still pass.
    const bool fits = window->layout()->totalSizeHint().height() <= available.height();
    EXPECT_EQ(fits, available.height() >= 800);
    EXPECT_EQ(plan->verticalScrollBar()->maximum() > 0, !fits);
    // However little room there is, the scroll area must not collapse to nothing; 30 pixels is the
    // least it may keep.
    EXPECT_GE(plan->height(), 30);
}

// An empty path with the directory flag set stands for the whole workspace. The labels write it as
// "( root )" with blanks but the plan as "(root)", and the plan's folder lines end at the side
// folder because there is no relative path to append.
TEST(CompareExportWindowTest, TheWholeWorkspaceIsTheRootAndASnapshotTargetNamesItsSpace) {
    FakeWorkspace ws;
    ExportSeams seams;
    auto window = seams.Open(ExportRequest(ws.Path(), "", true, "@1"));
    EXPECT_EQ(LabelText(window.get(), "HeaderText"), "( root )");
    EXPECT_EQ(LabelText(window.get(), "SnapshotFileText"), "( root )");
    EXPECT_EQ(LabelText(window.get(), "WorkspaceFileText"), "( root )");
    EXPECT_TRUE(Plan(window.get()).contains("\r\nRelative: (root)\r\n"));
    EXPECT_TRUE(Plan(window.get()).endsWith("Folders:\r\n  left_main_1/\r\n  right_workspace/\r\n"));
    EXPECT_FALSE(window->SideMenu(true)->actions()[0]->isEnabled());

    // "snapshot" with a space listed but no snapshot in it.
    auto* type = Find<QComboBox>(window.get(), "CompareTargetCombo");
    // Index 1 is the snapshot target and index 0 the workspace, which is the one selected when the
    // window opens.
    type->setCurrentIndex(1);
    EXPECT_EQ(LabelText(window.get(), "FooterText"), "Snapshot <-> Snapshot");
    auto* spaces = Find<QComboBox>(window.get(), "TargetSpaceCombo");
    // The list of spaces is filled asynchronously. Waiting for the end of the fill keeps it from
    // disturbing the "dev" item that is added by hand next.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !SnapshotPickerUiHelper::IsFillPending(spaces); }, 10000));
    spaces->addItem("dev");
    spaces->setCurrentIndex(spaces->findText("dev"));
    // Without a chosen snapshot there is no id for the folder name, so the word "snapshot" takes
    // its place after the space: right_dev_snapshot.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Plan(window.get()).contains("right_dev_snapshot/ (snapshot)"); }, 10000));
    EXPECT_EQ(LabelText(window.get(), "WorkspaceSizeText"), "");
    type->setCurrentIndex(0);
    // Going back to the workspace does not bring back the opening text "Export for external
    // compare"; after a change of target the footer names the pair of sides.
    EXPECT_EQ(LabelText(window.get(), "FooterText"), "Snapshot <-> Workspace");
    EXPECT_TRUE(Plan(window.get()).contains("right_workspace/ (workspace)"));
}

// A failed left step ends the run with its step window as the only report: no message window, no
// right side and no folder opened. The destination has to be empty again, so that it still
// validates as "OK." and the export can be tried once more.
TEST(CompareExportWindowTest, AFailedLeftExtractionLeavesItsStepWindowAndAnEmptyDestination) {
    FakeWorkspace ws;
    kavel::test::WriteFile((ws.Path() + "/docs/a.txt").toStdString(), "now");
    ws.Env().Set("FAKE_KAVEL_EXIT", "1");
    ExportSeams seams;
    auto window = seams.Open(ExportRequest(ws.Path(), "docs/a.txt"));
    const QString dest = seams.Destination();
    // True from RunExport means that the run came to its end, not that it succeeded; this run
    // fails and still passes here.
    ASSERT_TRUE(RunExport(window.get(), dest));
    ASSERT_EQ(seams.Dialogs->Progress.size(), 1u);  // no right-side step ran
    EXPECT_EQ(seams.Heading(0), "Extract failed (exit code 1)");
    const QString log = seams.Log(0);
    // kavel is pointed at a working folder inside the destination and not at the destination
    // itself, so half-finished output never sits under a final side name.
    EXPECT_TRUE(log.startsWith("Working folder: " + ws.Path() + "\nOutput folder : " + dest +
                               "/.compare-export-working-"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("Command       : kavel extract --space main --output " + dest)) << log.toStdString();
    EXPECT_TRUE(log.trimmed().endsWith("Command failed. Exit code: 1")) << log.toStdString();
    EXPECT_TRUE(FolderEntries(dest).isEmpty());
    EXPECT_TRUE(seams.Dialogs->Shown.empty());
    EXPECT_TRUE(seams.Shell->Opened.isEmpty());
    EXPECT_EQ(LabelText(window.get(), "DestinationValidationText"), "OK.");
    EXPECT_TRUE(Find<QAbstractButton>(window.get(), "ExportButton")->isEnabled());
    EXPECT_EQ(Find<QAbstractButton>(window.get(), "CancelButton")->text(), "Close");
    EXPECT_EQ(ws.Runs().size(), 1);
    // ExportRequest without its last arguments asks for a file at the selector @0, which is where
    // the end of this command line comes from.
    EXPECT_TRUE(ws.Runs()[0].endsWith(" @0 --file docs/a.txt"));
}

// A run that a signal ended (the out-of-memory killer's 9) says so, not "exit code 137".
TEST(CompareExportWindowTest, ALeftExtractionEndedByASignalSaysSo) {
    FakeWorkspace ws;
    kavel::test::WriteFile((ws.Path() + "/docs/a.txt").toStdString(), "now");
    ws.Env().Set("FAKE_KAVEL_SIGNAL", "9");
    ExportSeams seams;
    auto window = seams.Open(ExportRequest(ws.Path(), "docs/a.txt"));
    const QString dest = seams.Destination();
    ASSERT_TRUE(RunExport(window.get(), dest));
    ASSERT_EQ(seams.Dialogs->Progress.size(), 1u);
    // A shell would report this end as 128 + 9 = 137. The heading gives the signal's own number,
    // and the log adds its name.
    EXPECT_EQ(seams.Heading(0), "Extract failed (signal 9)");
    const QString log = seams.Log(0);
    EXPECT_TRUE(log.trimmed().endsWith("Command failed. 'kavel extract' ended by signal 9 (killed).")) << log.toStdString();
    EXPECT_TRUE(FolderEntries(dest).isEmpty());
}

TEST(CompareExportWindowTest, CancelDuringTheLeftExtractionStopsTheRun) {
    FakeWorkspace ws;
    kavel::test::WriteFile((ws.Path() + "/docs/a.txt").toStdString(), "now");
    // In this mode the fake is still running when Cancel is clicked, and it logs what it reads
    // from standard input, which is checked further down.
    ws.Env().Set("FAKE_KAVEL_MODE", "wait-cancel");
    ExportSeams seams;
    auto window = seams.Open(ExportRequest(ws.Path(), "docs/a.txt"));
    const QString dest = seams.Destination();
    // The spy is connected before the click on Export so that the signal cannot be missed. The
    // export is started by hand, without RunExport, because the test has to act in the middle of
    // the run.
    QSignalSpy finished(window.get(), &CompareExportWindow::ExportFinished);
    Find<QLineEdit>(window.get(), "DestinationPathBox")->setText(dest);
    QTest::mouseClick(Find<QAbstractButton>(window.get(), "ExportButton"), Qt::LeftButton);
    // A logged run proves that kavel has started. Clicking Cancel sooner might stop the export
    // before there is any extraction to cancel.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ws.Runs().isEmpty(); }, 30000));
    auto* cancel = Find<QAbstractButton>(window.get(), "CancelButton");
    EXPECT_EQ(cancel->text(), "Cancel");
    EXPECT_FALSE(Find<QAbstractButton>(window.get(), "ExportButton")->isEnabled());
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 30000));
    EXPECT_EQ(finished.at(0).at(0).toBool(), false);
    ASSERT_EQ(seams.Dialogs->Progress.size(), 1u);
    EXPECT_EQ(seams.Heading(0), "Canceled");
    EXPECT_TRUE(seams.Log(0).trimmed().endsWith("Command canceled.")) << seams.Log(0).toStdString();
    // The cancel reaches kavel as the word "cancel" on its standard input, which lets the process
    // end by itself.
    EXPECT_TRUE(ws.Log().contains("stdin=cancel"));
    EXPECT_TRUE(FolderEntries(dest).isEmpty());
    EXPECT_TRUE(seams.Dialogs->Shown.empty());
    EXPECT_TRUE(Find<QAbstractButton>(window.get(), "ExportButton")->isEnabled());
    // During a run the button stops the run only. The window stays open, with Export enabled again
    // for another try.
    EXPECT_TRUE(window->isVisible());
}

TEST(CompareExportWindowTest, AFolderMadeMidRunClashesAndOnlyItStays) {
    FakeWorkspace ws;
    kavel::test::WriteFile((ws.Path() + "/docs/a.txt").toStdString(), "now");
    ExportSeams seams;
    const QString dest = seams.Destination();
    // The fake makes these items while it runs, so right_workspace appears after the destination
    // has passed its check as empty. The first line puts the left file below the run's own
    // --output folder, which makes the left step succeed and lets the run get as far as the clash.
    ws.Env().Set("FAKE_KAVEL_CREATE", "file {output}/docs/a.txt\ndir " + dest + "/right_workspace");
    auto window = seams.Open(ExportRequest(ws.Path(), "docs/a.txt"));
    ASSERT_TRUE(RunExport(window.get(), dest));
    ASSERT_EQ(seams.Dialogs->Shown.size(), 1u);
    EXPECT_EQ(seams.Dialogs->LastTitle(), "Compare Export");
    EXPECT_EQ(seams.Dialogs->Last().Message, "Destination item already exists: " + dest + "/right_workspace");
    EXPECT_EQ(seams.Dialogs->Last().Icon, MessageWindowIcon::Error);
    // The folder that was in the way is neither filled nor removed, as this run did not make it.
    // The left side, which the run did make, is not left behind.
    EXPECT_EQ(FolderEntries(dest), QStringList{"right_workspace"});
    EXPECT_TRUE(FolderEntries(dest + "/right_workspace").isEmpty());
    EXPECT_TRUE(seams.Shell->Opened.isEmpty());
}

// Follows one staging folder through its life: held by a running export it blocks the destination,
// once released it is ignored by the check, and the next real export removes it.
TEST(CompareExportWindowTest, TheStagingFolderOfAnEndedRunGoesAndOneInUseStays) {
    FakeWorkspace ws;
    kavel::test::WriteFile((ws.Path() + "/docs/a.txt").toStdString(), "now");
    ExportSeams seams;
    const QString dest = seams.Destination();
    auto window = seams.Open(ExportRequest(ws.Path(), "docs/a.txt"));
    auto* box = Find<QLineEdit>(window.get(), "DestinationPathBox");
    // QLineEdit sends no change signal when setText gets the text it already has, so the box is
    // cleared first. Otherwise the second call would read the result of the earlier check.
    const auto check = [&] {
        box->clear();
        box->setText(dest);
        return LabelText(window.get(), "DestinationValidationText");
    };
    // A run of another window holds its staging folder: it counts, and it stays.
    std::optional<StagingFolder> running = CompareExportDisk::CreateStagingFolder(dest);
    kavel::test::WriteFile((running->Path + "/left_main_0/docs/a.txt").toStdString(), "partial");
    EXPECT_EQ(check(), "Folder must be empty.");
    EXPECT_FALSE(Find<QAbstractButton>(window.get(), "ExportButton")->isEnabled());
    // False here means that the export never started, unlike a run that starts and then fails.
    EXPECT_FALSE(RunExport(window.get(), dest));
    EXPECT_EQ(FileBytes(running->Path + "/left_main_0/docs/a.txt"), "partial");

    // That run is killed: its folder is judged absent, and the check leaves it where it is.
    const QString left = running->Path;
    // Destroying the object gives up the hold on the folder but leaves the folder and its files on
    // disk, which is the state a killed run leaves behind.
    running.reset();
    EXPECT_EQ(check(), "OK.");
    // Background work is finished before the file is read, so a removal wrongly started by the
    // check would show up here and not slip past the test.
    FinishBackgroundWork();
    EXPECT_EQ(FileBytes(left + "/left_main_0/docs/a.txt"), "partial");

    // The next export removes it and finishes with only its two sides.
    ASSERT_TRUE(RunExport(window.get(), dest));
    EXPECT_TRUE(seams.Dialogs->Shown.empty());
    EXPECT_EQ(FolderEntries(dest), (QStringList{"left_main_0", "right_workspace"}));
    EXPECT_EQ(FileBytes(dest + "/right_workspace/docs/a.txt"), "now");
    EXPECT_EQ(seams.Shell->Opened, QStringList{dest});
}

TEST(CompareExportWindowTest, ARefusedDestinationLosesNoStagingNamedFolder) {
    FakeWorkspace ws;
    kavel::test::WriteFile((ws.Path() + "/docs/a.txt").toStdString(), "now");
    ExportSeams seams;
    // The name has the form of a working folder, the prefix and 32 hex digits, but no run made it.
    // A name alone must not cost a user the data inside.
    const QString staging = "/.compare-export-working-0123456789abcdef0123456789abcdef";
    const QString outside = seams.Destination("full");
    kavel::test::WriteFile((outside + "/keep.txt").toStdString(), "k");
    struct Case {
        QString Folder;
        QString Message;
    };
    // The folder /out holds only the staging-named folder and is refused for its place. The
    // workspace itself and "full" hold other items as well, so both are refused as not empty.
    const Case cases[] = {
        {ws.Path() + "/out", "Destination must be outside the workspace."},
        {ws.Path(), "Folder must be empty."},
        {outside, "Folder must be empty."},
    };
    for (const Case& c : cases) kavel::test::WriteFile((c.Folder + staging + "/data.txt").toStdString(), "user data");
    auto window = seams.Open(ExportRequest(ws.Path(), "docs/a.txt"));
    auto* box = Find<QLineEdit>(window.get(), "DestinationPathBox");
    for (const Case& c : cases) {
        // Typed one character at a time, as a user would: every prefix is checked on its way.
        box->clear();
        QTest::keyClicks(box, c.Folder);
        EXPECT_EQ(LabelText(window.get(), "DestinationValidationText"), c.Message) << c.Folder.toStdString();
        EXPECT_FALSE(Find<QAbstractButton>(window.get(), "ExportButton")->isEnabled());
        QTest::mouseClick(Find<QAbstractButton>(window.get(), "ExportButton"), Qt::LeftButton);
        // A click on a disabled button has no effect, so the handler is also called directly: it
        // has to refuse the destination itself and not rely on the button's state.
        window->ExportButton_Click();
    }
    FinishBackgroundWork();
    for (const Case& c : cases) EXPECT_EQ(FileBytes(c.Folder + staging + "/data.txt"), "user data") << c.Folder.toStdString();
    EXPECT_TRUE(ws.Runs().isEmpty());
}

// The destination check says nothing about the target, so "OK." is shown and the export can start
// although no snapshot is selected. The run itself reports the gap, and the left side must not
// remain in the destination.
TEST(CompareExportWindowTest, ASnapshotTargetWithoutASnapshotIsRefusedAfterTheLeftSide) {
    FakeWorkspace ws;
    ExportSeams seams;
    auto window = seams.Open(ExportRequest(ws.Path(), "docs/a.txt"));
    auto* type = Find<QComboBox>(window.get(), "CompareTargetCombo");
    type->setCurrentIndex(1);
    auto* spaces = Find<QComboBox>(window.get(), "TargetSpaceCombo");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !SnapshotPickerUiHelper::IsFillPending(spaces); }, 10000));
    const QString dest = seams.Destination();
    Find<QLineEdit>(window.get(), "DestinationPathBox")->setText(dest);
    EXPECT_EQ(LabelText(window.get(), "DestinationValidationText"), "OK.");
    ASSERT_TRUE(RunExport(window.get(), dest));
    ASSERT_EQ(seams.Dialogs->Shown.size(), 1u);
    EXPECT_EQ(seams.Dialogs->LastTitle(), "Compare Export");
    EXPECT_EQ(seams.Dialogs->Last().Message, "Target snapshot is not selected.");
    EXPECT_TRUE(FolderEntries(dest).isEmpty());
}

TEST(CompareExportWindowTest, CopiesAWorkingFolderWithProgressLinesAndAPlaceholderForTheMissingLeft) {
    FakeWorkspace ws;
    for (int i = 0; i < 250; ++i) kavel::test::WriteFile((ws.Path() + "/many/f" + QString::number(i)).toStdString(), "x");
    ExportSeams seams;
    auto window = seams.Open(ExportRequest(ws.Path(), "many", true));
    const QString dest = seams.Destination();
    ASSERT_TRUE(RunExport(window.get(), dest));
    ASSERT_EQ(seams.Dialogs->Progress.size(), 2u);
    EXPECT_EQ(seams.Heading(0), "Extract left snapshot");
    const QString log = seams.Log(1);
    EXPECT_TRUE(log.contains("\n  copied 100 files...\n  copied 200 files...\nCopied 250 files.\n")) << log.toStdString();
    // Two step windows but a single kavel run: the workspace side is copied without kavel.
    ASSERT_EQ(ws.Runs().size(), 1);
    EXPECT_TRUE(ws.Runs()[0].startsWith("extract --space main --output " + dest + "/.compare-export-working-"));
    EXPECT_TRUE(ws.Runs()[0].endsWith("/left_main_0 @0 --dir many/"));
    EXPECT_EQ(FolderEntries(dest), (QStringList{"left_main_0", "right_workspace"}));
    EXPECT_EQ(FolderEntries(dest + "/right_workspace/many").size(), 250);
    // The fake writes no file for the left side here, so a placeholder keeps that side from being
    // empty. It starts with the UTF-8 byte order mark and names the space, selector and path that
    // were looked for.
    EXPECT_EQ(FileBytes(dest + "/left_main_0/many/.missing.txt"), "\xEF\xBB\xBFMissing in snapshot: main @0 many\n");
    EXPECT_EQ(seams.Shell->Opened, QStringList{dest});
    // The two finished sides now fill the destination, so the same folder is refused for a further
    // export.
    EXPECT_EQ(LabelText(window.get(), "DestinationValidationText"), "Folder must be empty.");
}

TEST(CompareExportWindowTest, CoordinatorOpensAFolderWithoutRunningKavel) {
    FakeWorkspace ws;
    QDir().mkpath(ws.Path() + "/docs");
    ExportSeams seams;
    QWidget owner;
    owner.show();
    seams.Dialogs->Owner = &owner;
    CompareExportCoordinator coordinator(seams.Seams());
    QStringList status;
    QFuture<void> pending = coordinator.CompareSnapshotVsWorkingCopyAsync(
        &owner, ws.Path(), "main", "@0", "docs", true, [&](const QString& text) { status << text; });
    CompareExportWindow* window = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (window = owner.findChild<CompareExportWindow*>()) && window->isVisible(); },
                                10000));
    EXPECT_TRUE(window->Request().IsDirectory);
    // Nothing was extracted for this request, so the left side has no real file: its path is the
    // text "(cas)", and its size label stays empty.
    EXPECT_EQ(window->Request().Left.FilePath, "(cas)");
    EXPECT_EQ(window->Request().Left.SnapshotId, "@0");
    EXPECT_EQ(Find<QComboBox>(window, "SnapshotIdCombo")->currentText(), "0");
    EXPECT_EQ(LabelText(window, "SnapshotSizeText"), "");
    // The returned future lives as long as the window and finishes only after reject(). Escape
    // must not have the same effect.
    EXPECT_FALSE(pending.isFinished());
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(window->isVisible());
    window->reject();
    ASSERT_TRUE(WaitFinished(pending));
    EXPECT_TRUE(ws.Runs().isEmpty());
    EXPECT_EQ(status, QStringList{""});

    // Refusals, in the order of their checks.
    struct Case {
        QString Root, Space, Selector, Path, Message;
    };
    // The last path stays inside for one step and then leaves: "docs/.." is the workspace itself,
    // and the next ".." goes above it. The selector in the second row is a single blank, which
    // counts as not selected.
    const Case cases[] = {
        {"", "main", "@0", "a", "Working folder is not set or does not exist."},
        {ws.Path(), "main", " ", "a", "Snapshot is not selected."},
        {ws.Path(), "main", "@0", "docs/../../x", "Invalid relative path (outside workspace)."},
    };
    for (const Case& c : cases) {
        // Messages pile up in the fake dialogs, so they are cleared for each case to let the count
        // of one hold.
        seams.Dialogs->Shown.clear();
        ASSERT_TRUE(WaitFinished(coordinator.CompareSnapshotVsWorkingCopyAsync(&owner, c.Root, c.Space, c.Selector,
                                                                               c.Path, false, {})));
        ASSERT_EQ(seams.Dialogs->Shown.size(), 1u);
        EXPECT_EQ(seams.Dialogs->LastTitle(), "Compare Export");
        EXPECT_EQ(seams.Dialogs->Last().Message, c.Message);
    }
}

} // namespace
} // namespace kavel::gui::test
