// The diff window with the real kavel in a workspace made by 'kavel init' (its kavelignore.json
// kept, as a user's workspace has it).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QDir>
#include <QPointer>
#include <QSet>

#include "core/Common/Posix/Posix.h"
#include "gui/Views/Diff/DiffResultListModel.h"
#include "gui/Views/Diff/DiffResultWindow.h"
#include "gui/Views/Diff/DiffWindow.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#include "tests/gui/Views/Diff/DiffWindowTestSupport.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::gui {
namespace {

using test::Find;
using test::Text;
using test::WaitUntil;

// Drives the diff window against the real program in a temporary workspace. SetUp runs init there,
// and m_real points the window at the same real program. A typical test writes files, turns them
// into a snapshot with SaveAndGetId, changes the tree, and passes a DiffRequest to Open.
// RunToResult then starts the run and hands back the result window. The run's future stays
// unfinished while that window is open, so a test reads what it needs, closes the window, and
// waits for the future before the DiffWindow goes away.
class DiffWindowEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto init = Kavel({"init"});
        ASSERT_EQ(init.exitCode, 0) << init.err;
    }

    QString Ws() const { return QString::fromStdString(m_dir.Path()); }
    // The workspace goes in as the current directory, so the commands find it without a path
    // argument.
    kavel::test::RunResult Kavel(const std::vector<std::string>& args) const {
        kavel::test::RunOptions options;
        options.cwd = m_dir.Path();
        return kavel::test::RunKavel(args, options);
    }
    // Saves first and then resolves "@0", so the id returned is that of the snapshot just made.
    // The last line of the output is taken as the id. The checks are EXPECT because ASSERT needs a
    // void function, so a failed command still returns some text and callers must check it
    // themselves.
    QString SaveAndGetId() const {
        const auto save = Kavel({"save"});
        EXPECT_EQ(save.exitCode, 0) << save.err;
        const auto latest = Kavel({"history", "resolve", "@0"});
        EXPECT_EQ(latest.exitCode, 0) << latest.err;
        return QString::fromStdString(kavel::test::TrimNewline(latest.out)).split(QLatin1Char('\n')).last().trimmed();
    }
    // The whole tree of the snapshot id of space main against the working folder.
    DiffRequest AgainstTheWorkingFolder(const QString& id) const {
        DiffRequest request;
        request.WorkspaceRoot = Ws();
        request.Left = DiffSide{.Kind = "snapshot", .SpaceName = "main", .SnapshotId = id};
        request.Right = DiffSide{.Kind = "workspace"};
        // With IsFolder set and no RelativePath, the request covers the whole tree rather than one
        // entry.
        request.IsFolder = true;
        return request;
    }
    // Returns once the right side has finished loading, so a test neither reads half-filled
    // controls nor starts a run too early. A timeout is recorded as a failure, but the window is
    // still returned.
    std::unique_ptr<DiffWindow> Open(const DiffRequest& request) {
        auto window = std::make_unique<DiffWindow>(request);
        window->show();
        EXPECT_TRUE(WaitUntil([&] { return !window->IsRightTargetLoading(); }));
        return window;
    }
    // Runs the window's diff and gives the result window once it shows.
    QPointer<DiffResultWindow> RunToResult(DiffWindow& window, QFuture<void>& run) {
        // The future goes out through the reference because it cannot be waited for here: it ends
        // after the result window closes, which is the caller's job.
        run = window.RunButton_Click();
        QPointer<DiffResultWindow> result;
        // The predicate stores what it finds on each poll, so result holds the window when the
        // wait ends and is null if none was found. Callers therefore assert it. The long timeout
        // leaves room for a real process.
        EXPECT_TRUE(WaitUntil([&] { return (result = window.findChild<DiffResultWindow*>()) && result->isVisible(); }, 60000));
        return result;
    }

    kavel::test::TempDir m_dir;
    // Lives as long as the fixture, so windows opened in a test start the real program and not a
    // fake one.
    test::KavelProgramScope m_real{test::RealKavelPath()};
};

TEST_F(DiffWindowEndToEndTest, ASnapshotAgainstTheWorkingFolder) {
    kavel::test::WriteFile(m_dir / "a.txt", "a\n");
    const QString id = SaveAndGetId();
    ASSERT_FALSE(id.isEmpty());
    // Written after the save, so these entries exist on the right side only.
    kavel::test::WriteFile(m_dir / "b.txt", "b\n");
    kavel::test::WriteFile(m_dir / "d/x", "x\n");

    auto window = Open(AgainstTheWorkingFolder(id));
    QFuture<void> run;
    QPointer<DiffResultWindow> result = RunToResult(*window, run);
    ASSERT_TRUE(result);
    // The folder d counts as an entry of its own: b.txt, d and d/x make 3.
    EXPECT_EQ(Text(result.data(), "RightOnlyBadgeText"), "RightOnly: 3");
    EXPECT_EQ(Text(result.data(), "LeftOnlyBadgeText"), "LeftOnly: 0");
    EXPECT_EQ(Text(result.data(), "ChangedBadgeText"), "Changed: 0");
    // a.txt and the kavelignore.json left by init are the two entries that both sides share.
    EXPECT_EQ(Text(result.data(), "UnchangedBadgeText"), "Unchanged: 2");
    EXPECT_EQ(Text(result.data(), "LeftInfoText"), "Left : Snapshot (main / " + id + ")");
    EXPECT_EQ(Text(result.data(), "RightInfoText"), "Right: Workspace (" + Ws() + ")");
    // The section lists the paths in the document's order (the walk's order, never sorted).
    const DiffResultListModel& model = *result->Model();
    QStringList rows;
    // A section's rows lie strictly between its own header and the next one, and LeftOnly follows
    // RightOnly. With three paths and the header at row h, this reads rows h+1 to h+3.
    for (int row = model.HeaderRow(DiffPathSection::RightOnly) + 1; row < model.HeaderRow(DiffPathSection::LeftOnly); ++row) {
        rows << model.index(row).data().toString();
    }
    EXPECT_EQ(rows, result->Request().Result.RightOnly.ToStringList());
    // Compared as a set because the walk's order is not fixed; the check above already ties the
    // rows to the document's order.
    EXPECT_EQ(QSet<QString>(rows.begin(), rows.end()), (QSet<QString>{"d", "d/x", "b.txt"}));
    // The progress window stays open until the result window has closed.
    ASSERT_NE(window->OpenProgressWindow(), nullptr);
    // Held by QPointer because the window may be destroyed when the run ends. Null and hidden both
    // count as closed below.
    QPointer<ProgressWindow> progress = window->OpenProgressWindow();
    EXPECT_TRUE(progress->isVisible());
    EXPECT_FALSE(run.isFinished());
    result->close();
    ASSERT_TRUE(test::WaitFinished(run));
    EXPECT_TRUE(progress.isNull() || !progress->isVisible());
    EXPECT_FALSE(Text(window.get(), "FooterText").isEmpty());
}

TEST_F(DiffWindowEndToEndTest, TwoSnapshotsAndASpaceNamedLikeAnOption) {
    kavel::test::WriteFile(m_dir / "a.txt", "a\n");
    const QString first = SaveAndGetId();
    kavel::test::WriteFile(m_dir / "a.txt", "changed\n");
    const QString second = SaveAndGetId();
    // Equal ids would compare a snapshot with itself, and the Changed count below would mean
    // nothing.
    ASSERT_NE(first, second);

    DiffRequest request;
    request.WorkspaceRoot = Ws();
    // The newer snapshot is on the left on purpose, so the checks below show that the sides stay
    // in the order of the request.
    request.Left = DiffSide{.Kind = "snapshot", .SpaceName = "main", .SnapshotId = second};
    request.Right = DiffSide{.Kind = "snapshot", .SpaceName = "main", .SnapshotId = first};
    request.IsFolder = true;
    auto window = Open(request);
    EXPECT_EQ(Find<QComboBox>(window.get(), "RightSnapshotCombo")->currentText(), first);
    // Both sides are in main, so the space is named once, followed by the left id and then the
    // right id.
    EXPECT_EQ(test::Preview(*window), "kavel diff main " + second + " " + first + " --limit 200");
    QFuture<void> run;
    QPointer<DiffResultWindow> result = RunToResult(*window, run);
    ASSERT_TRUE(result);
    EXPECT_EQ(Text(result.data(), "ChangedBadgeText"), "Changed: 1");
    EXPECT_EQ(Text(result.data(), "RightInfoText"), "Right: Snapshot (main / " + first + ")");
    result->close();
    // The run must be over before window is reassigned below, since that destroys the DiffWindow
    // the run belongs to.
    ASSERT_TRUE(test::WaitFinished(run));

    // A space folder named "-x" reaches kavel as a space, not as an unknown option.
    QDir().mkpath(Ws() + "/.kavel/snapshots/-x");
    // The left id still belongs to a snapshot saved in main, and the folder "-x" is empty, so this
    // run is expected to fail. What matters is the reason it fails.
    request.Left.SpaceName = "-x";
    request.Right = DiffSide{.Kind = "workspace"};
    window = Open(request);
    run = window->RunButton_Click();
    MessageWindow* box = test::WaitForBox(window.get(), 60000);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(Text(box, "TitleText"), "Diff failed");
    // A name taken for an option would show up as this message and as exit code 2. Any other
    // failure means the name was read as a space.
    EXPECT_FALSE(Text(box, "MessageText").contains("Unknown argument")) << Text(box, "MessageText").toStdString();
    EXPECT_FALSE(Text(box, "DetailsText").contains("ExitCode: 2")) << Text(box, "DetailsText").toStdString();
    box->close();
    ASSERT_TRUE(test::WaitFinished(run));
}

// A Prefix holding '\' names the folder whose name holds it (saved on Linux, where '\' is a name
// character) beside its folded twin dir/sub, as on the command line.
TEST_F(DiffWindowEndToEndTest, APrefixWithABackslashNamesTheFolderThatHoldsIt) {
    // The escaped string is the name dir\sub, one folder at the top level, while the next line
    // makes sub inside dir. Both are in the snapshot, and only the first changes afterwards.
    kavel::test::WriteFile(m_dir / "dir\\sub/f", "f 1\n");
    kavel::test::WriteFile(m_dir / "dir/sub/g", "g\n");
    const QString id = SaveAndGetId();
    kavel::test::WriteFile(m_dir / "dir\\sub/f", "f 2\n");

    auto window = Open(AgainstTheWorkingFolder(id));
    Find<QLineEdit>(window.get(), "PrefixBox")->setText("dir\\sub");
    QFuture<void> run;
    QPointer<DiffResultWindow> result = RunToResult(*window, run);
    ASSERT_TRUE(result);
    // dir/sub/g stays the same, so a prefix folded to dir/sub would give Changed: 0 here.
    EXPECT_EQ(Text(result.data(), "ChangedBadgeText"), "Changed: 1");
    EXPECT_EQ(result->Request().Result.Changed.ToStringList(), QStringList{"dir\\sub/f"});
    EXPECT_EQ(Text(result.data(), "RightOnlyBadgeText"), "RightOnly: 0");
    EXPECT_EQ(Text(result.data(), "LeftOnlyBadgeText"), "LeftOnly: 0");
    result->close();
    ASSERT_TRUE(test::WaitFinished(run));
}

// A folder replaced by a file or a link, and a file replaced by a folder, between two snapshots:
// the result window shows each such path as changed and the entries below the folder on its side
// only, with the default limit and with none (kavel compares the two on different engines).
TEST_F(DiffWindowEndToEndTest, AKindChangeShowsAlikeWhateverTheLimit) {
    kavel::test::WriteFile(m_dir / "d/x", "x\n");
    kavel::test::WriteFile(m_dir / "f", "f\n");
    kavel::test::WriteFile(m_dir / "l/z", "z\n");
    const QString first = SaveAndGetId();
    // The folder has to go first, because a file cannot be written where a folder stands.
    kavel::test::RemoveTree(m_dir / "d");
    kavel::test::WriteFile(m_dir / "d", "now a file\n");
    kavel::test::RemoveTree(m_dir / "f");
    kavel::test::WriteFile(m_dir / "f/y", "y\n");
    kavel::test::RemoveTree(m_dir / "l");
    // The target comes first and the link second. "d" is relative to the link's own folder, so l
    // points to the new file d.
    posix::CreateSymlink("d", m_dir / "l");
    const QString second = SaveAndGetId();

    DiffRequest request;
    request.WorkspaceRoot = Ws();
    request.Left = DiffSide{.Kind = "snapshot", .SpaceName = "main", .SnapshotId = first};
    request.Right = DiffSide{.Kind = "snapshot", .SpaceName = "main", .SnapshotId = second};
    request.IsFolder = true;
    const auto set = [](const QStringList& paths) { return QSet<QString>(paths.begin(), paths.end()); };
    // "200" is far above the number of entries here, so neither pass cuts a list and both must
    // show the same result.
    for (const char* limit : {"200", "-1"}) {
        SCOPED_TRACE(limit);
        auto window = Open(request);
        // Set before the run starts, as the arguments come from the window's controls.
        Find<QLineEdit>(window.get(), "LimitBox")->setText(limit);
        QFuture<void> run;
        QPointer<DiffResultWindow> result = RunToResult(*window, run);
        ASSERT_TRUE(result);
        EXPECT_EQ(Text(result.data(), "ChangedBadgeText"), "Changed: 3");
        EXPECT_EQ(Text(result.data(), "RightOnlyBadgeText"), "RightOnly: 1");
        EXPECT_EQ(Text(result.data(), "LeftOnlyBadgeText"), "LeftOnly: 2");
        // The one entry that no step touched is kavelignore.json.
        EXPECT_EQ(Text(result.data(), "UnchangedBadgeText"), "Unchanged: 1");
        // A reference into the result window, so it has to be read before that window is closed.
        const DiffResultModel& shown = result->Request().Result;
        EXPECT_EQ(set(shown.Changed.ToStringList()), (QSet<QString>{"d", "f", "l"}));
        EXPECT_EQ(set(shown.RightOnly.ToStringList()), QSet<QString>{"f/y"});
        EXPECT_EQ(set(shown.LeftOnly.ToStringList()), (QSet<QString>{"d/x", "l/z"}));
        result->close();
        // window is destroyed at the end of each pass, so its run has to finish first.
        ASSERT_TRUE(test::WaitFinished(run));
    }
}

} // namespace
} // namespace kavel::gui
