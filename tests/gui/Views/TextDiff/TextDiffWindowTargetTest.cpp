// The text diff window's right card and side menus over the fake kavel: the compare target switch
// with its "comparecache" folder, and restoring or extracting a side.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QRegularExpression>

#include "gui/Commands/KavelProgram.h"
#include "gui/Services/GuiFiles.h"
#include "gui/Views/Compare/CompareTargetUiHelper.h"
#include "tests/gui/Views/TextDiff/TextDiffWindowTestSupport.h"

namespace kavel::gui::test {
namespace {

// Snapshot id given to the left side in Request. The restore and extract tests expect it back
// unchanged in the logged command line, so the request and the expectations must share this one
// constant.
constexpr const char* kId = "20260301T091502123Z_0195a4f3c2d87e6b9a1c4d5e6f708192";

// Gives one flag for each action in menu order. For a side menu that is index 0 for restoring and
// index 1 for extracting, so {true, false} would mean that only restoring is offered. Comparing
// the whole vector also fails when an action is added or dropped.
std::vector<bool> Enabled(QMenu* menu) {
    std::vector<bool> enabled;
    for (QAction* action : menu->actions()) enabled.push_back(action->isEnabled());
    return enabled;
}

// Runs the window against a fake workspace whose kavel calls are read back through m_ws.Runs().
// SetUp writes two files that differ in their second line, "two" in the workspace and "2" in the
// extracted copy. A test then builds the window from Request and Composition, triggers a side menu
// action by its index, and compares the dialogs shown and the runs logged.
class TextDiffWindowTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(m_ws.Path());
        WriteWs("a.txt", "one\ntwo\n");
        m_extracted = QString::fromStdString(m_snap.Path()) + "/a.txt";
        kavel::test::WriteFile(m_extracted.toStdString(), "one\n2\n");
    }
    void WriteWs(const QString& name, const std::string& bytes) {
        kavel::test::WriteFile((m_ws.Path() + "/" + name).toStdString(), bytes);
    }
    // The root is a parameter so that a test can blank it while both files still exist and load.
    // Space, SnapshotId and the relative path "a.txt" on the left side are the values that come
    // back as arguments of the restore and extract runs.
    TextDiffRequest Request(const QString& root) const {
        TextDiffRequest request;
        request.WorkspaceRoot = root;
        request.Left = LocalSide(m_extracted, "a.txt");
        request.Left.Space = "main";
        request.Left.SnapshotId = kId;
        request.Left.IsExtracted = true;
        request.Right = LocalSide(m_ws.Path() + "/a.txt", "a.txt");
        return request;
    }
    // Starts from the real composition and swaps in scripted dialogs, the picker and a recording
    // shell, so no test opens a native window. The dialogs come from the caller, who keeps the
    // pointer to script answers and read titles. The picker is shared with the fixture, so its
    // Folder can be set from the test body.
    SnapshotCompareWindowComposition Composition(const std::shared_ptr<ScriptedDialogs>& dialogs) const {
        auto composition = GuiCompositionRoot::CreateSnapshotCompareWindowComposition();
        composition.WorkspaceRestorePath->UseSeams({dialogs, nullptr, nullptr});
        composition.WorkspaceOpenExtracted->UseSeams({dialogs, m_picker, std::make_shared<RecordingShell>()});
        return composition;
    }
    static QStringList Texts(QMenu* menu) {
        QStringList texts;
        for (QAction* action : menu->actions()) texts << action->text();
        return texts;
    }

    FakeWorkspace m_ws;
    kavel::test::TempDir m_snap;
    QString m_extracted;
    std::shared_ptr<ScriptedPicker> m_picker = std::make_shared<ScriptedPicker>();
};

TEST_F(TextDiffWindowTargetTest, ABlankWorkspaceRootDisablesTheTargetSwitchAndEverySideAction) {
    auto dialogs = std::make_shared<ScriptedDialogs>();
    OpenedWindow w(Request(""), Composition(dialogs));
    ASSERT_TRUE(w.ShowAndLoad());
    auto* target = Find<QComboBox>(w.Window.get(), "CompareTargetCombo");
    EXPECT_FALSE(target->isEnabled());
    EXPECT_EQ(target->currentText(), "workspace");
    EXPECT_EQ(Find<QComboBox>(w.Window.get(), "TargetSpaceCombo")->currentText(), "-");
    EXPECT_EQ(Find<QComboBox>(w.Window.get(), "TargetSnapshotCombo")->currentText(), "-");
    EXPECT_EQ(Texts(w.Window->SideMenu(true)),
              (QStringList{"Restore this side to workspace...", "Extract this side..."}));
    EXPECT_EQ(Enabled(w.Window->SideMenu(true)), (std::vector<bool>{false, false}));
    EXPECT_EQ(Enabled(w.Window->SideMenu(false)), (std::vector<bool>{false, false}));
    // Triggering a disabled QAction emits nothing. The short wait lets the event loop turn, so
    // that a run started by mistake would have a chance to reach the log before it is checked for
    // being empty.
    w.Window->SideMenu(true)->actions()[0]->trigger();
    QTest::qWait(20);
    EXPECT_TRUE(m_ws.Runs().isEmpty());
}

TEST_F(TextDiffWindowTargetTest, RestoringTheLeftSideRunsRestoreAndClosesTheWindow) {
    auto dialogs = std::make_shared<ScriptedDialogs>();
    OpenedWindow w(Request(m_ws.Path()), Composition(dialogs));
    // The composition needs the dialogs before the window exists, so their owner can be set only
    // after construction. It has to be in place before the first action asks for confirmation.
    dialogs->Owner = w.Window.get();
    ASSERT_TRUE(w.ShowAndLoad());
    EXPECT_TRUE(Find<QComboBox>(w.Window.get(), "CompareTargetCombo")->isEnabled());
    EXPECT_EQ(Enabled(w.Window->SideMenu(true)), (std::vector<bool>{true, true}));
    // With the target "workspace" the right side is no snapshot side.
    EXPECT_EQ(Enabled(w.Window->SideMenu(false)), (std::vector<bool>{false, false}));

    // A declined confirmation leaves the window open.
    dialogs->Confirm = MessageWindowResult::No;
    w.Window->SideMenu(true)->actions()[0]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogs->LastTitle() == "Confirm restore"; }));
    EXPECT_TRUE(w.Window->isVisible());
    EXPECT_TRUE(m_ws.Runs().isEmpty());

    // The same action is triggered again, now confirmed. The run list checked below must hold
    // exactly one entry, which also proves that the declined attempt added nothing. Unlike an
    // extraction, a completed restore closes the window.
    dialogs->Confirm = MessageWindowResult::Yes;
    w.Window->SideMenu(true)->actions()[0]->trigger();
    ASSERT_TRUE(w.WaitClosed());
    EXPECT_EQ(m_ws.Runs(), QStringList{QString("restore --space main ") + kId + " --path a.txt"});
    EXPECT_EQ(dialogs->LastTitle(), "Restore completed");
    // The scripted dialogs keep the progress windows they were given, and the test deletes them
    // here. Deleting a null pointer is harmless, so an entry that is already cleared needs no
    // check.
    for (const auto& window : dialogs->Progress) delete window.data();
}

TEST_F(TextDiffWindowTargetTest, ExtractingTheLeftSideExtractsIntoThePickedFolder) {
    auto dialogs = std::make_shared<ScriptedDialogs>();
    kavel::test::TempDir out;
    // Set before the action is triggered, since the picked folder becomes the --output argument.
    // It is a subfolder that the test does not create itself.
    m_picker->Folder = QString::fromStdString(out.Path()) + "/pick";
    OpenedWindow w(Request(m_ws.Path()), Composition(dialogs));
    dialogs->Owner = w.Window.get();
    ASSERT_TRUE(w.ShowAndLoad());
    w.Window->SideMenu(true)->actions()[1]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogs->LastTitle() == "Extract completed"; }));
    EXPECT_EQ(m_ws.Runs(), QStringList{"extract --space main --output " + *m_picker->Folder + " " + kId + " --file a.txt"});
    EXPECT_TRUE(w.Window->isVisible());
    for (const auto& window : dialogs->Progress) delete window.data();
}

// A workspace saved by the real kavel (its spaces and snapshots fill the pickers), with the window's
// own runs going to the fake, which logs them and writes the extracted file.
class TextDiffWindowTargetSwitchTest : public GuiWorkspaceFixture {
protected:
    // The order matters. The real kavel saves "one\n" first, then the working copy becomes
    // "two\n", so snapshot and workspace differ by one modified line. Only after the save and the
    // id query is the program override pointed at the fake. A test that needs another snapshot
    // must switch the override to the real program and back again.
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        Put("a.txt", "one\n");
        SaveOk();
        Put("a.txt", "two\n");
        m_id = QString::fromStdString(kavel::test::TrimNewline(Sql("select snapshot_id from snapshots where status=1;")));
        kavel::test::WriteFile(m_snap / "a.txt", "one\n");
        KavelProgram::SetOverride(FakeKavelPath());
        m_env.Set("FAKE_KAVEL_LOG", QString::fromStdString(m_snap / "fake.log"));
        // The doubled backslash puts a backslash and an n into the variable, not a line break. The
        // fake turns them into one when it writes the file, which is why the extracted side is
        // later shown as 4 B and equal to the left file.
        m_env.Set("FAKE_KAVEL_EXTRACT_TEXT", "one\\n");
    }
    TextDiffRequest Request() const {
        TextDiffRequest request;
        request.WorkspaceRoot = Ws();
        request.Left = LocalSide(QString::fromStdString(m_snap / "a.txt"), "a.txt");
        request.Left.Space = "main";
        request.Left.SnapshotId = m_id;
        request.Left.IsExtracted = true;
        request.Right = LocalSide(Ws() + "/a.txt", "a.txt");
        // "two\n" is four bytes. The size is set by hand because the request describes the side
        // without looking at the file.
        request.Right.SizeBytes = 4;
        return request;
    }
    // Rebuilds one command line per run from the fake's log. A "cwd=" line starts a new entry and
    // each following "arg=" line is appended after a space, so cwd=/w, arg=extract, arg=--space
    // gives "extract --space". Other lines are skipped. The log must open each run with "cwd=",
    // since last() needs an entry to append to. Without a log file the list is empty.
    QStringList Runs() const {
        QStringList runs;
        const QString log = QString::fromStdString(kavel::test::Exists(m_snap / "fake.log") ? kavel::test::ReadFile(m_snap / "fake.log") : "");
        for (const QString& line : log.split('\n', Qt::SkipEmptyParts)) {
            if (line.startsWith("cwd=")) runs << QString();
            else if (line.startsWith("arg=")) runs.last() += (runs.last().isEmpty() ? "" : " ") + line.mid(4);
        }
        return runs;
    }
    // Lists files as well as folders, so a stray file would be noticed too. A comparecache folder
    // that does not exist also gives an empty list, so an empty result means nothing is left, not
    // that the folder was ever made.
    static QStringList CompareCache() {
        return QDir(LocalDataFolder() + "/comparecache").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    QString m_id;
    kavel::test::TempDir m_snap;
    EnvScope m_env{};
};

TEST_F(TextDiffWindowTargetSwitchTest, ASnapshotTargetIsExtractedIntoTheCompareCacheAndRemovedOnTheWayBack) {
    OpenedWindow w(Request());
    ASSERT_TRUE(w.ShowAndLoad());
    EXPECT_EQ(w.Text("ModifiedBadgeText"), "Modified: 1");
    auto* target = Find<QComboBox>(w.Window.get(), "CompareTargetCombo");
    ASSERT_TRUE(target->isEnabled());
    // Index 1 selects the snapshot target and index 0 the workspace. WaitLoads takes the total
    // number of loads, counting the one made by ShowAndLoad, so the first switch waits for 2 and
    // the switch back for 3.
    target->setCurrentIndex(1);
    ASSERT_TRUE(w.WaitLoads(2));
    // Exactly one extraction: the item in the left side's own snapshot (the pickers' first choice).
    const QStringList runs = Runs();
    ASSERT_EQ(runs.size(), 1) << runs.join(" | ").toStdString();
    // Only the data folder is escaped, as a path may hold characters with a meaning in a pattern.
    // The folder name below comparecache differs from run to run, so it is matched by its form
    // alone: 32 lowercase hex digits.
    const QRegularExpression expected("^extract --space main --output " + QRegularExpression::escape(LocalDataFolder()) +
                                      "/comparecache/[0-9a-f]{32} " + m_id + " --file a\\.txt$");
    EXPECT_TRUE(expected.match(runs[0]).hasMatch()) << runs[0].toStdString();
    EXPECT_EQ(Find<QComboBox>(w.Window.get(), "TargetSpaceCombo")->currentText(), "main");
    EXPECT_EQ(Find<QComboBox>(w.Window.get(), "TargetSnapshotCombo")->currentText(), m_id);
    EXPECT_EQ(w.Text("RightCompareTypeText"), "snapshot");
    // The fake writes "one\n", the same text as the left file, so the modified line of the first
    // load is gone. This shows that the right side was really reloaded from the extracted file.
    EXPECT_EQ(w.Text("ModifiedBadgeText"), "Modified: 0");
    EXPECT_EQ(w.Text("WorkspaceSizeText"), "Size: 4 B (extracted)");
    // Read while the snapshot target is in force, so that the removal of this very folder can be
    // checked after switching back.
    const QString folder = w.Window->CompareTargetFolder();
    EXPECT_TRUE(QDir(folder).exists());
    EXPECT_EQ(CompareCache().size(), 1);
    EXPECT_EQ(Enabled(w.Window->SideMenu(false)), (std::vector<bool>{true, true}));

    target->setCurrentIndex(0);
    ASSERT_TRUE(w.WaitLoads(3));
    EXPECT_FALSE(QDir(folder).exists());
    EXPECT_TRUE(CompareCache().isEmpty());
    EXPECT_EQ(w.Text("RightCompareTypeText"), "workspace");
    EXPECT_EQ(w.Text("ModifiedBadgeText"), "Modified: 1");
    EXPECT_EQ(Find<QComboBox>(w.Window.get(), "TargetSpaceCombo")->currentText(), "-");
    EXPECT_EQ(Enabled(w.Window->SideMenu(false)), (std::vector<bool>{false, false}));
    // Still the single run from before: going back to the workspace reads the file in place and
    // extracts nothing.
    EXPECT_EQ(Runs().size(), 1);
}

// The fake is told to exit with 1 and to write no file. The window still loads a second time, now
// with an empty right side, so the one line on the left counts as deleted. The message joins the
// exit code with the fake's error output, and the request in force must not claim an extracted
// right side.
TEST_F(TextDiffWindowTargetSwitchTest, AFailedExtractionSaysSoAndComparesAnEmptyRightSide) {
    m_env.Set("FAKE_KAVEL_EXIT", "1");
    m_env.Set("FAKE_KAVEL_STDERR", "Error: boom\\n");
    qunsetenv("FAKE_KAVEL_EXTRACT_TEXT");
    OpenedWindow w(Request());
    ASSERT_TRUE(w.ShowAndLoad());
    Find<QComboBox>(w.Window.get(), "CompareTargetCombo")->setCurrentIndex(1);
    ASSERT_TRUE(w.WaitLoads(2));
    ASSERT_EQ(w.Dialogs->Shown.size(), 1u);
    EXPECT_EQ(w.Dialogs->Last().Title, "Compare Text");
    EXPECT_EQ(w.Dialogs->Last().Message, "Failed to extract compare target snapshot (exit=1).\n\n\nError: boom\n\n");
    EXPECT_EQ(w.Dialogs->Last().Icon, MessageWindowIcon::Error);
    EXPECT_EQ(w.Text("DeletedBadgeText"), "Deleted: 1");
    EXPECT_FALSE(w.Window->RequestInForce().Right.IsExtracted);
    // Closing removes the target's folder (in the background).
    w.Window->reject();
    EXPECT_TRUE(QTest::qWaitFor([&] { return CompareCache().isEmpty(); }, 10000));
}

// Four picks lead to three runs. Run 0 extracts the left side's own snapshot, run 1 the newest.
// The two picks made meanwhile share one remembered slot, so the older snapshot is dropped and run
// 2 extracts the newest again. Run 1 is overtaken and never shown, which leaves three loads: the
// opening, run 0 and run 2.
TEST_F(TextDiffWindowTargetSwitchTest, APickMadeWhileAnExtractionRunsIsExtractedNextAndShownLast) {
    KavelProgram::SetOverride(RealKavelPath());
    Put("a.txt", "two\n");
    SaveOk();
    KavelProgram::SetOverride(FakeKavelPath());
    OpenedWindow w(Request());
    ASSERT_TRUE(w.ShowAndLoad());
    Find<QComboBox>(w.Window.get(), "CompareTargetCombo")->setCurrentIndex(1);
    ASSERT_TRUE(w.WaitLoads(2));
    auto* snapshots = Find<QComboBox>(w.Window.get(), "TargetSnapshotCombo");
    ASSERT_EQ(snapshots->count(), 2);
    ASSERT_EQ(snapshots->currentText(), m_id);  // the left side's own snapshot, the older one
    const QString newest = snapshots->itemText(0);
    // The three picks follow each other without returning to the event loop, so the window cannot
    // handle the end of the first extraction in between. A wait placed here would change what the
    // test covers.
    snapshots->setCurrentIndex(0);  // starts an extraction
    snapshots->setCurrentIndex(1);  // picked while it runs: remembered
    snapshots->setCurrentIndex(0);  // and replaced by the newest pick
    ASSERT_TRUE(w.WaitLoads(3));
    // WaitLoads returns once the third load is there. The extra wait gives a surplus load, such as
    // one from the overtaken run, time to show up before the count is compared exactly.
    QTest::qWait(100);
    EXPECT_EQ(w.Loaded->count(), 3);
    const QStringList runs = Runs();
    ASSERT_EQ(runs.size(), 3) << runs.join(" | ").toStdString();
    EXPECT_TRUE(runs[1].contains(" " + newest + " --file")) << runs[1].toStdString();
    EXPECT_TRUE(runs[2].contains(" " + newest + " --file")) << runs[2].toStdString();
    EXPECT_EQ(w.Window->RequestInForce().Right.SnapshotId, newest);
    EXPECT_EQ(CompareCache().size(), 1);
}

TEST_F(TextDiffWindowTargetSwitchTest, SwitchingAwayAndBackDuringAnExtractionLeavesNoFolderBehind) {
    // The first extraction writes its file only once the gate opens: after the switch to the
    // workspace has removed its folder.
    const std::string gate = m_snap / "gate";
    m_env.Set("FAKE_KAVEL_GATE", QString::fromStdString(gate));
    // Opens the gate on each way out of the test, including an early return from a failed ASSERT,
    // so the fake is not left waiting for it. As it is declared before the window, it is destroyed
    // after it, while the fixture's temporary folder still exists.
    struct OpenGateAtExit {
        std::string Path;
        ~OpenGateAtExit() { kavel::test::WriteFile(Path, ""); }
    } openAtExit{gate};
    OpenedWindow w(Request());
    ASSERT_TRUE(w.ShowAndLoad());
    auto* target = Find<QComboBox>(w.Window.get(), "CompareTargetCombo");
    target->setCurrentIndex(1);
    // Waits for the logged run, not just for the switch, so the first extraction is known to have
    // started and to be held at the gate when the target goes back to the workspace.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Runs().size() == 1; }, 30000));
    target->setCurrentIndex(0);
    ASSERT_TRUE(w.WaitLoads(2));
    target->setCurrentIndex(1);
    kavel::test::WriteFile(gate, "");
    // The second switch extracts again, whether it finds the first extraction running or ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Runs().size() == 2 && w.Loaded->count() >= 3; }, 30000));
    w.Window->close();
    // A run the close cancels removes its folder when it has ended.
    EXPECT_TRUE(QTest::qWaitFor([&] { return CompareCache().isEmpty(); }, 10000)) << CompareCache().join(" ").toStdString();
}

TEST_F(TextDiffWindowTargetSwitchTest, ChangingTheSpaceRefillsTheSnapshotsAndExtractsOnce) {
    KavelProgram::SetOverride(RealKavelPath());
    ASSERT_EQ(Kavel({"space", "create", "other"}).exitCode, 0);
    Put("a.txt", "three\n");
    ASSERT_EQ(Kavel({"save", "--space", "other"}).exitCode, 0);
    // Two finished snapshots exist by now, one in each space, so the query must filter by space to
    // give a single id.
    const QString otherId = QString::fromStdString(
        kavel::test::TrimNewline(Sql("select snapshot_id from snapshots where status=1 and space='other';")));
    KavelProgram::SetOverride(FakeKavelPath());
    OpenedWindow w(Request());
    ASSERT_TRUE(w.ShowAndLoad());
    Find<QComboBox>(w.Window.get(), "CompareTargetCombo")->setCurrentIndex(1);
    ASSERT_TRUE(w.WaitLoads(2));
    auto* spaces = Find<QComboBox>(w.Window.get(), "TargetSpaceCombo");
    ASSERT_EQ(CompareTargetUiHelper::Items(spaces), (QStringList{"main", "other"}));
    spaces->setCurrentIndex(1);
    ASSERT_TRUE(w.WaitLoads(3));
    // Two runs in all: one for the switch to the snapshot target, one for the new space. Refilling
    // the snapshot picker changes its selection as well, and that must not start an extraction of
    // its own.
    const QStringList runs = Runs();
    ASSERT_EQ(runs.size(), 2);
    EXPECT_TRUE(runs[1].startsWith("extract --space other --output ")) << runs[1].toStdString();
    EXPECT_TRUE(runs[1].endsWith(" " + otherId + " --file a.txt")) << runs[1].toStdString();
    EXPECT_EQ(Find<QComboBox>(w.Window.get(), "TargetSnapshotCombo")->currentText(), otherId);
    EXPECT_EQ(CompareCache().size(), 1);
    w.Window->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return CompareCache().isEmpty(); }, 10000));
}

} // namespace
} // namespace kavel::gui::test
