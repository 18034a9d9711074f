// The compare launcher of diff result rows: the paths it extracts, sides that may be missing, the
// two attempts per snapshot side, its temporary root living exactly as long as the window, and end
// to end a left-only folder exported (and refused by the text diff).
#include <gtest/gtest.h>

#include <QFileInfo>

#include "core/Common/Posix/Posix.h"
#include "gui/Views/Diff/DiffCompareLauncher.h"
#include "gui/Views/TextDiff/TextDiffRowsView.h"
#include "gui/Views/TextDiff/TextDiffWindow.h"
#include "tests/gui/Views/CompareExport/CompareExportTestSupport.h"

namespace kavel::gui::test {
namespace {

using L = DiffCompareLauncher;

// The id may be a selector such as "@1" or a full snapshot id; the tests pass both.
DiffLaunchSide Snapshot(const QString& space, const QString& id) { return {DiffLaunchSideKind::Snapshot, space, id}; }
// A workspace side has neither space nor id, so both optionals stay empty.
DiffLaunchSide Workspace() { return {DiffLaunchSideKind::Workspace, std::nullopt, std::nullopt}; }

// Sets only what the launcher tests need: the root, both sides and the prefix below which row
// paths are resolved. The row itself is not part of the request; its section and path go to the
// launch call separately.
DiffResultWindowRequest Request(const QString& root, DiffLaunchSide left, DiffLaunchSide right,
                                std::optional<QString> prefix = std::nullopt) {
    DiffResultWindowRequest request;
    request.WorkspaceRoot = root;
    request.Left = std::move(left);
    request.Right = std::move(right);
    request.Result.Prefix = std::move(prefix);
    return request;
}

// The --output values of the fake's runs.
QStringList Outputs(const FakeWorkspace& ws) {
    // Gives one entry for each run in run order, so an index here matches the same index in
    // Runs(); a run without --output adds an empty string. Splitting at blanks requires output
    // paths that contain none.
    QStringList outputs;
    for (const QString& run : ws.Runs()) {
        const QStringList args = run.split(' ');
        const auto at = args.indexOf("--output");
        outputs << (at >= 0 ? args.value(at + 1) : QString());
    }
    return outputs;
}

TEST(DiffCompareLauncherPathTest, ResolvesPathsBelowThePrefixAndTruncatesOutput) {
    EXPECT_EQ(L::ResolveEffectiveRelativePath("a.txt", QString("src")), "src/a.txt");
    // A path already below the prefix is not prefixed a second time, and a trailing '/' on the
    // prefix does not double the separator. A path equal to the prefix, as on the next line, also
    // stays as it is.
    EXPECT_EQ(L::ResolveEffectiveRelativePath("src/a.txt", QString("src/")), "src/a.txt");
    EXPECT_EQ(L::ResolveEffectiveRelativePath("src", QString("src")), "src");
    EXPECT_EQ(L::ResolveEffectiveRelativePath("/a.txt", std::nullopt), "a.txt");
    // The prefix matches whole path components only: "srcx" merely starts with "src", so the
    // prefix is still added.
    EXPECT_EQ(L::ResolveEffectiveRelativePath("srcx/a", QString("src")), "src/srcx/a");
    // Paths keep their bytes; only a blank one is none.
    EXPECT_EQ(L::ResolveEffectiveRelativePath(" a.txt ", QString(" src ")), " src / a.txt ");
    EXPECT_EQ(L::ResolveEffectiveRelativePath("a.txt", QString("  ")), "a.txt");
    EXPECT_EQ(L::ResolveEffectiveRelativePath("  ", std::nullopt), "");
    // The limit decides whether to cut, not the exact length of the result. The 80 characters
    // exceed 20, yet 16 are kept at each end around a marker of 21, which makes 53. The five
    // characters of "short" are under the limit and come back unchanged.
    EXPECT_EQ(L::TruncateMiddle(QString(40, 'a') + QString(40, 'b'), 20),
              QString(16, 'a') + "\r\n...(truncated)...\r\n" + QString(16, 'b'));
    EXPECT_EQ(L::TruncateMiddle("short", 20), "short");
    // From /w/ws this path would lead to /w/x, outside the workspace, so it is refused with an
    // exception and no path is returned.
    EXPECT_THROW(L::ResolveWorkspacePathOrThrow("/w/ws", "../x"), InvalidOperationError);
}

// Runs the launcher against the fake kavel and fake dialogs. Windows opened by a launch are
// children of m_owner, which is how the tests find them.
class DiffCompareLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_owner.show();
        m_seams.Dialogs->Owner = &m_owner;
    }
    // The returned future stays pending while the launched window is open, and finishes without
    // any window when the launch ends in a message. textDiff selects the text diff window in place
    // of the export window.
    QFuture<void> Launch(const DiffResultWindowRequest& request, DiffPathSection section, const QString& path,
                         bool textDiff = false) {
        return L::OpenWithSeamsAsync(&m_owner, request, section, path, textDiff, m_seams.Seams());
    }
    template <typename W>
    W* WaitWindow() {
        // Waits up to 30 seconds for a visible child window of type W. A launch that failed shows
        // a message and no window, so the last message is added to the failure text. EXPECT does
        // not stop the test, so callers must check for null before using the result.
        W* window = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return (window = m_owner.findChild<W*>()) && window->isVisible(); }, 30000))
            << (m_seams.Dialogs->Shown.empty() ? std::string() : m_seams.Dialogs->Last().Message->toStdString());
        return window;
    }

    QWidget m_owner;
    ExportSeams m_seams;
};

TEST_F(DiffCompareLauncherTest, ExtractsThePathBelowThePrefixAndRemovesItsRootWhenTheWindowCloses) {
    FakeWorkspace ws;
    kavel::test::WriteFile((ws.Path() + "/src/a.txt").toStdString(), "now\n");
    // The fake gets the newline as a backslash and an n and writes it as one character: "then" and
    // the newline make five bytes, which the window later shows as "Size: 5 B".
    ws.Env().Set("FAKE_KAVEL_EXTRACT_TEXT", "then\\n");
    QFuture<void> pending = Launch(Request(ws.Path(), Snapshot("main", "@1"), Workspace(), QString("src")),
                                   DiffPathSection::Changed, "a.txt");
    auto* window = WaitWindow<CompareExportWindow>();
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(ws.Runs().size(), 1);
    EXPECT_TRUE(ws.Runs()[0].endsWith(" @1 --file src/a.txt"));
    const QString left = Outputs(ws)[0];
    // The temporary root is the parent of the output folder "left". It lies in a folder whose name
    // carries the effective user id, so different users do not share one.
    const QString root = QFileInfo(left).path();
    EXPECT_EQ(QFileInfo(left).fileName(), "left");
    EXPECT_TRUE(QFileInfo(root).path().endsWith("/kavel-gui-diff-compare-" + QString::number(::geteuid())));
    // The extracted file keeps its whole relative path below the output folder, with the prefix
    // "src" joined to the row's "a.txt", just as it has below the workspace root.
    EXPECT_EQ(window->Request().Left.FilePath, left + "/src/a.txt");
    EXPECT_EQ(window->Request().Right.FilePath, ws.Path() + "/src/a.txt");
    EXPECT_EQ(window->Request().WorkspaceSide->FilePath, ws.Path() + "/src/a.txt");
    EXPECT_FALSE(window->Request().IsDirectory);
    EXPECT_EQ(LabelText(window, "SnapshotSizeText"), "Size: 5 B");
    EXPECT_TRUE(QFileInfo::exists(left + "/src/a.txt"));
    EXPECT_FALSE(pending.isFinished());
    window->reject();
    ASSERT_TRUE(WaitFinished(pending));
    // The root must exist while the window uses it and go once it closes. The removal is waited
    // for, because it may still be under way when the future finishes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(root); }, 10000));
    EXPECT_TRUE(FileBytes(ws.Path() + "/src/a.txt") == "now\n");
}

// On a right-only row the left side is expected to be missing, so two failed extractions are no
// error and the window opens. The same failures on a changed row mean that a side which should
// exist could not be had, and the launch stops with a message.
TEST_F(DiffCompareLauncherTest, ARightOnlyRowHasNoLeftSideEvenWhenItsExtractionsFail) {
    FakeWorkspace ws;
    kavel::test::WriteFile((ws.Path() + "/new.txt").toStdString(), "x");
    ws.Env().Set("FAKE_KAVEL_EXIT", "1");
    QFuture<void> pending = Launch(Request(ws.Path(), Snapshot("main", "@0"), Workspace()), DiffPathSection::RightOnly,
                                   "new.txt");
    auto* window = WaitWindow<CompareExportWindow>();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(m_seams.Dialogs->Shown.empty());
    EXPECT_EQ(ws.Runs().size(), 2);  // --file, then --dir
    EXPECT_TRUE(ws.Runs()[1].endsWith(" @0 --dir new.txt/"));
    // The left side still has a path, but nothing exists there; that is how the window is told of
    // a missing side.
    EXPECT_FALSE(QFileInfo::exists(window->Request().Left.FilePath));
    window->reject();
    ASSERT_TRUE(WaitFinished(pending));

    // The same failures on a changed row end the launch with both outputs.
    ws.Env().Set("FAKE_KAVEL_STDERR", "Error: boom\\n");
    ASSERT_TRUE(WaitFinished(Launch(Request(ws.Path(), Snapshot("main", "@0"), Workspace()), DiffPathSection::Changed,
                                    "new.txt")));
    ASSERT_EQ(m_seams.Dialogs->Shown.size(), 1u);
    EXPECT_EQ(m_seams.Dialogs->LastTitle(), "Compare Export");
    const QString message = *m_seams.Dialogs->Last().Message;
    EXPECT_TRUE(message.startsWith("Failed to materialize snapshot compare target.\n\nSpace: main\nSelector: @0\nPath: "
                                   "new.txt\n\n"))
        << message.toStdString();
    // The text appears once for the --file attempt and once for the --dir attempt, so neither
    // output may be dropped from the message.
    EXPECT_EQ(message.count("Error: boom"), 2);
}

TEST_F(DiffCompareLauncherTest, TwoSnapshotSidesTakeOneRunEachWhenTheFileIsThereAndTwoWhenNot) {
    FakeWorkspace ws;
    const DiffResultWindowRequest request = Request(ws.Path(), Snapshot("main", "@1"), Snapshot("dev", "20260301T091502123Z_0195a4f3c2d87e6b9a1c4d5e6f708192"));
    for (const bool created : {true, false}) {
        // The log is deleted so that Runs() and Outputs() cover this round only; otherwise the
        // second count would include the first round's runs.
        QFile::remove(ws.LogPath());
        // With the text set, the fake creates the file on the first attempt, so two sides take two
        // runs. Without it --file leaves nothing and --dir follows, so the count is 2 x 2 = 4. The
        // variable has to be unset again, because the first round's value would otherwise carry
        // over.
        if (created) ws.Env().Set("FAKE_KAVEL_EXTRACT_TEXT", "x");
        else qunsetenv("FAKE_KAVEL_EXTRACT_TEXT");
        QFuture<void> pending = Launch(request, DiffPathSection::Changed, "docs/a.txt", true);
        auto* window = WaitWindow<TextDiffWindow>();
        ASSERT_NE(window, nullptr);
        const QStringList outputs = Outputs(ws);
        ASSERT_EQ(outputs.size(), created ? 2 : 4);
        // The number of runs differs between the rounds, so the sides are found at the two ends of
        // the list and not at fixed indexes.
        EXPECT_EQ(QFileInfo(outputs.first()).fileName(), "left");
        EXPECT_EQ(QFileInfo(outputs.last()).fileName(), "right");
        EXPECT_TRUE(ws.Runs().last().contains(" --space dev "));
        EXPECT_TRUE(window->RequestInForce().RightIsSnapshot);
        window->reject();
        ASSERT_TRUE(WaitFinished(pending));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(QFileInfo(outputs.first()).path()); }, 10000));
    }
}

class DiffCompareLauncherEndToEndTest : public GuiWorkspaceFixture {
protected:
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        m_owner.show();
        m_seams.Dialogs->Owner = &m_owner;
    }
    QWidget m_owner;
    ExportSeams m_seams;
};

// kavel lists a folder without a trailing '/' and skips it given to --file: the --dir attempt finds it.
TEST_F(DiffCompareLauncherEndToEndTest, ALeftOnlyFolderIsExportedAndRefusedByTheTextDiff) {
    Put("docs/x.txt", "x\n");
    Put("docs/sub/y.txt", "y\n");
    SaveOk();
    // The folder is removed after the save, so it exists only in the snapshot, which is what makes
    // the row left-only.
    QDir(Ws() + "/docs").removeRecursively();
    const DiffResultWindowRequest request = Request(Ws(), Snapshot("main", "@0"), Workspace());

    // The text diff learns that the path is a folder only after extraction. It then refuses with a
    // message and opens no window, so this launch finishes without anything to close.
    ASSERT_TRUE(WaitFinished(
        L::OpenWithSeamsAsync(&m_owner, request, DiffPathSection::LeftOnly, "docs", true, m_seams.Seams()), 60000));
    ASSERT_EQ(m_seams.Dialogs->Shown.size(), 1u);
    EXPECT_EQ(m_seams.Dialogs->LastTitle(), "Compare Text");
    EXPECT_EQ(m_seams.Dialogs->Last().Message, "Text diff supports files only.");
    EXPECT_EQ(m_seams.Dialogs->Last().Details, "docs");

    QFuture<void> pending =
        L::OpenWithSeamsAsync(&m_owner, request, DiffPathSection::LeftOnly, "docs", false, m_seams.Seams());
    CompareExportWindow* window = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (window = m_owner.findChild<CompareExportWindow*>()) && window->isVisible(); }, 60000));
    EXPECT_TRUE(window->Request().IsDirectory);
    // From here on the export window takes the place of m_owner as the owner of further dialogs,
    // as the export is started from it.
    m_seams.Dialogs->Owner = window;
    const QString dest = m_seams.Destination();
    ASSERT_TRUE(RunExport(window, dest));
    EXPECT_EQ(FolderEntries(dest), (QStringList{"left_main_0", "right_workspace"}));
    EXPECT_EQ(FileBytes(dest + "/left_main_0/docs/x.txt"), "x\n");
    EXPECT_EQ(FileBytes(dest + "/left_main_0/docs/sub/y.txt"), "y\n");
    // The workspace no longer has the folder, so that side holds a placeholder in its place, with
    // the full path that was missing after the byte order mark.
    EXPECT_EQ(FileBytes(dest + "/right_workspace/docs/.missing.txt"), QByteArray("\xEF\xBB\xBF") + ("Missing: " + Ws() + "/docs\n").toUtf8());
    window->reject();
    ASSERT_TRUE(WaitFinished(pending));
}

// A changed row whose path is a folder on one side and a file or a link on the other (the diff
// calls that changed): each side folder of the export holds the item as that side has it, against
// the working folder and against a snapshot, and neither holds a placeholder.
TEST_F(DiffCompareLauncherEndToEndTest, AChangedPathOfAnotherKindIsExportedAsEachSideHasIt) {
    enum class Kind { File, Link, Folder };
    struct Case {
        QString path;
        Kind left;
        Kind right;
    };
    const std::vector<Case> cases = {{"folder-file", Kind::Folder, Kind::File},
                                     {"folder-link", Kind::Folder, Kind::Link},
                                     {"file-folder", Kind::File, Kind::Folder},
                                     {"link-folder", Kind::Link, Kind::Folder}};
    // Removes whatever is at the path first, since a file or link cannot take the place of a
    // folder that is still there. The text serves as the file's content, as the link's target or
    // as the content of "inner". The link's target is not created, so the link must be handled
    // without following it.
    const auto make = [&](const QString& path, Kind kind, const std::string& text) {
        const std::string full = (Ws() + "/" + path).toStdString();
        kavel::test::RemoveTree(full);
        if (kind == Kind::File) Put(path.toStdString(), text);
        if (kind == Kind::Link) posix::CreateSymlink(text, full);
        if (kind == Kind::Folder) Put((path + "/inner").toStdString(), text);
    };
    // What a side folder holds at path: the kind and the file's bytes, the link's target or the
    // folder's entries.
    const auto holds = [](const QString& item, Kind kind, const QByteArray& text) {
        // QFileInfo's isFile and isDir follow links, so each branch also asks isSymLink; otherwise
        // a link to a file or folder would pass for the item itself.
        const QFileInfo info(item);
        if (kind == Kind::Link) {
            EXPECT_TRUE(info.isSymLink()) << item.toStdString();
            if (info.isSymLink()) {
                EXPECT_EQ(posix::ReadLink(item.toStdString()), text.toStdString());
            }
        } else if (kind == Kind::File) {
            EXPECT_TRUE(info.isFile() && !info.isSymLink()) << item.toStdString();
            EXPECT_EQ(FileBytes(item), text);
        } else {
            EXPECT_TRUE(info.isDir() && !info.isSymLink()) << item.toStdString();
            EXPECT_EQ(FolderEntries(item), QStringList{"inner"});
            EXPECT_EQ(FileBytes(item + "/inner"), text);
        }
    };
    for (const Case& c : cases) make(c.path, c.left, "left");
    SaveOk();
    // After the second save "@1" has the left kinds and "@0" the right ones, and the workspace
    // still equals "@0". That is why both targets below are checked against the same right side.
    for (const Case& c : cases) make(c.path, c.right, "right");
    SaveOk();

    int n = 0;
    for (const DiffLaunchSide& target : {Workspace(), Snapshot("main", "@0")}) {
        for (const Case& c : cases) {
            SCOPED_TRACE((c.path + (target.Kind == DiffLaunchSideKind::Workspace ? " / workspace" : " / snapshot"))
                             .toStdString());
            // The owner still points to the previous round's export window, which has been closed,
            // so it is set back before the next launch.
            m_seams.Dialogs->Owner = &m_owner;
            QFuture<void> pending = L::OpenWithSeamsAsync(&m_owner, Request(Ws(), Snapshot("main", "@1"), target),
                                                          DiffPathSection::Changed, c.path, false, m_seams.Seams());
            CompareExportWindow* window = nullptr;
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return (window = m_owner.findChild<CompareExportWindow*>()) && window->isVisible(); }, 60000));
            // One side being a folder is enough to make the request a directory request, whichever
            // side that is and whatever the other side holds.
            EXPECT_TRUE(window->Request().IsDirectory);
            if (target.Kind == DiffLaunchSideKind::Snapshot) {
                auto* snapshots = Find<QComboBox>(window, "TargetSnapshotCombo");
                // The list is filled asynchronously. Both saves must be listed and one of them
                // selected before the export, as a run without a selected target snapshot is
                // refused.
                ASSERT_TRUE(QTest::qWaitFor([&] { return snapshots->count() == 2 && snapshots->currentIndex() >= 0; },
                                            30000));
            }
            m_seams.Dialogs->Owner = window;
            // Each round needs a folder of its own, because a finished export leaves its
            // destination no longer empty. Two targets with four cases use dest1 to dest8.
            const QString dest = m_seams.Destination("dest" + QString::number(++n));
            ASSERT_TRUE(RunExport(window, dest));
            const QStringList sides = FolderEntries(dest);
            ASSERT_EQ(sides.size(), 2) << sides.join(' ').toStdString();
            // The rest of each name depends on the target and the chosen snapshot, so only the
            // start is compared.
            EXPECT_TRUE(sides[0].startsWith("left_") && sides[1].startsWith("right_")) << sides.join(' ').toStdString();
            holds(dest + "/" + sides[0] + "/" + c.path, c.left, "left");
            holds(dest + "/" + sides[1] + "/" + c.path, c.right, "right");
            // The item must be the only entry on its side, so a placeholder or leftover beside it
            // would fail here.
            for (const QString& side : sides) EXPECT_EQ(FolderEntries(dest + "/" + side), QStringList{c.path});
            window->reject();
            ASSERT_TRUE(WaitFinished(pending));
        }
    }
}

// A working file whose name ends in a space, absent from the snapshot, beside one without the space.
TEST_F(DiffCompareLauncherEndToEndTest, AWorkingFileWhoseNameEndsInASpaceIsComparedAsItIs) {
    Put("kept.txt", "k\n");
    SaveOk();
    const QString name = "name ends in space ";
    Put(name.toStdString(), "one\ntwo\n");
    // This neighbour differs in name only by the missing blank and has other content. If the name
    // were trimmed anywhere on the way, "other" would turn up in place of the two lines.
    Put("name ends in space", "other\n");
    const DiffResultWindowRequest request = Request(Ws(), Snapshot("main", "@0"), Workspace());

    QFuture<void> text =
        L::OpenWithSeamsAsync(&m_owner, request, DiffPathSection::RightOnly, name, true, m_seams.Seams());
    TextDiffWindow* viewer = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (viewer = m_owner.findChild<TextDiffWindow*>()) && viewer->isVisible(); },
                                60000));
    auto* rows = viewer->findChild<TextDiffRowsView*>("RowsList");
    ASSERT_NE(rows, nullptr);
    // The result is computed after the window appears, so it is waited for. Two rows match the
    // lines "one" and "two"; the neighbour file would give a single row.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows->Result() != nullptr && rows->RowCount() == 2; }, 30000));
    EXPECT_EQ(rows->Result()->Rows[0].RightText, "one");
    EXPECT_EQ(rows->Result()->Rows[1].RightText, "two");
    viewer->reject();
    ASSERT_TRUE(WaitFinished(text));

    QFuture<void> pending =
        L::OpenWithSeamsAsync(&m_owner, request, DiffPathSection::RightOnly, name, false, m_seams.Seams());
    CompareExportWindow* window = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (window = m_owner.findChild<CompareExportWindow*>()) && window->isVisible(); }, 60000));
    m_seams.Dialogs->Owner = window;
    const QString dest = m_seams.Destination();
    ASSERT_TRUE(RunExport(window, dest));
    // The exported name must keep its final blank, and the neighbour without it must not be copied
    // along.
    EXPECT_EQ(FolderEntries(dest + "/right_workspace"), QStringList{name});
    EXPECT_EQ(FileBytes(dest + "/right_workspace/" + name), "one\ntwo\n");
    window->reject();
    ASSERT_TRUE(WaitFinished(pending));
}

} // namespace
} // namespace kavel::gui::test
