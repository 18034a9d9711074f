// Extraction of snapshot sides: argument lists, sub-paths, cache and private temporary roots, the
// collected run over the fake kavel, and best-effort removal that never follows a link.
#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Common/Posix/Posix.h"
#include "gui/Commands/CommandService.h"
#include "gui/Services/GuiFiles.h"
#include "gui/Views/Compare/SnapshotMaterializeHelper.h"
#include "tests/gui/Actions/ActionTestSupport.h"

namespace kavel::gui::test {
namespace {

using H = SnapshotMaterializeHelper;
using kavel::test::Exists;
using kavel::test::ReadFile;
using kavel::test::WriteFile;

// Converts the literals from UTF-8, so the expected tails can be written as plain strings.
QStringList Args(std::initializer_list<const char*> items) {
    QStringList list;
    for (const char* item : items) list << QString::fromUtf8(item);
    return list;
}

// Space and selector are trimmed, and a blank selector becomes "@0". A file path loses its slashes
// at both ends, whereas a folder path gets exactly one at its end, so "docs" and "docs/" both give
// "docs/". For a blank folder path the last flag decides: "--dir /" without it, no path option at
// all with it, which extracts the whole snapshot.
TEST(SnapshotMaterializeHelperTest, BuildsTheExtractArgumentList) {
    struct Case {
        QString Space, Selector, Path;
        bool IsDirectory, WholeWhenBlank;
        QStringList Tail;  // what follows "extract --space <space> --output /out"
    };
    const Case cases[] = {
        {"main", "", "/docs/a.txt", false, false, Args({"@0", "--file", "docs/a.txt"})},
        {" main ", "  ", "docs/a.txt/", false, false, Args({"@0", "--file", "docs/a.txt"})},
        {"main", " @2 ", "c\\d.txt", false, false, Args({"@2", "--file", "c\\d.txt"})},
        {"main", "abc", "docs", true, false, Args({"abc", "--dir", "docs/"})},
        {"main", "abc", "", true, false, Args({"abc", "--dir", "/"})},
        {"main", "abc", "", true, true, Args({"abc"})},
        {"main", "abc", "docs/", true, true, Args({"abc", "--dir", "docs/"})},
        {"", "abc", "a", false, false, Args({"abc", "--file", "a"})},
    };
    for (const Case& c : cases) {
        const QStringList args = H::BuildExtractArgList(c.Space, "/out", c.Selector, c.Path, c.IsDirectory, c.WholeWhenBlank);
        // An empty space is still passed as an argument of its own, so the first five positions
        // are the same in each case.
        EXPECT_EQ(args.mid(0, 5), (QStringList{"extract", "--space", c.Space.trimmed(), "--output", "/out"}));
        EXPECT_EQ(args.mid(5), c.Tail) << c.Path.toStdString();
    }
}

// Segments of "." and ".." and empty ones are dropped, not resolved: "docs/./../a:b.txt" keeps
// "docs", where resolving would remove it. Since no ".." is left over, the result cannot climb out
// of the folder it is appended to.
TEST(SnapshotMaterializeHelperTest, SubPathsStayBelowTheOutputFolder) {
    EXPECT_EQ(H::RelPathToOsSubPath("docs/./../a:b.txt"), "docs/a:b.txt");
    EXPECT_EQ(H::RelPathToOsSubPath("//x//y/"), "x/y");
    EXPECT_EQ(H::RelPathToOsSubPath("../../etc/passwd"), "etc/passwd");
    EXPECT_EQ(H::RelPathToOsSubPath("c\\d.txt"), "c\\d.txt");
    EXPECT_EQ(H::RelPathToOsSubPath(""), "");
    // A NUL and a '/' cannot be part of a file name, so each is replaced by "_".
    EXPECT_EQ(H::SanitizePathSegment(QString("a") + QChar(0) + "b/c"), "a_b_c");
    EXPECT_EQ(H::NormalizeRelPathForCli("//a/b/"), "a/b/");
    EXPECT_EQ(H::NormalizeRelPathForCli(" a "), " a ");
    // For an empty path the slash alone remains, which is how BuildExtractArgList arrives at
    // "--dir /".
    EXPECT_EQ(H::EnsureTrailingSlash(""), "/");
    EXPECT_EQ(H::EnsureTrailingSlash("a/"), "a/");
    EXPECT_EQ(H::EnsureTrailingSlash("a"), "a/");
}

TEST(SnapshotMaterializeHelperTest, CacheRootsAreNewFoldersOfThePerUserDataFolder) {
    const QString a = H::CreateLocalAppDataCacheRoot("textdiffcache");
    const QString b = H::CreateLocalAppDataCacheRoot("textdiffcache");
    EXPECT_NE(a, b);
    // The data folder is escaped because its path may hold characters that mean something in a
    // pattern. The last part is 32 lower-case hex digits and differs from call to call.
    EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(LocalDataFolder()) + "/textdiffcache/[0-9a-f]{32}$")
                    .match(a)
                    .hasMatch())
        << a.toStdString();
    // Only a path is handed out; the folder itself does not exist yet.
    EXPECT_FALSE(QDir(a).exists());
    EXPECT_THROW(H::ActionProgress<int>(nullptr), ArgumentNullError);
}

class TempSessionRootTest : public ::testing::Test {
protected:
    // Must be declared before m_env, whose initializer reads this path. Members are also destroyed
    // in reverse order, so the variable is put back before the folder goes.
    kavel::test::TempDir m_tmp;
    EnvScope m_env{{"TMPDIR", QString::fromStdString(m_tmp.Path())}};
    // The per-user parent that CreateTempSessionRoot is expected to use; the effective user id in
    // the name keeps users of one temporary folder apart.
    std::string Parent() const { return m_tmp / ("kavel-gui-diff-compare-" + std::to_string(geteuid())); }
};

// Sessions share one parent, and both parent and session are open to their owner alone. A second
// call gives another session.
TEST_F(TempSessionRootTest, SessionsLiveInAPrivatePerUserParent) {
    const QString session = H::CreateTempSessionRoot("kavel-gui-diff-compare");
    EXPECT_TRUE(session.startsWith(QString::fromStdString(Parent()) + "/")) << session.toStdString();
    // lstat is used so that a link in this place would be seen as a link and not as its target.
    struct stat parent {};
    ASSERT_EQ(lstat(Parent().c_str(), &parent), 0);
    EXPECT_EQ(parent.st_mode & 0777, 0700u);
    struct stat own {};
    ASSERT_EQ(lstat(session.toStdString().c_str(), &own), 0);
    EXPECT_TRUE(S_ISDIR(own.st_mode));
    EXPECT_EQ(own.st_mode & 0777, 0700u);
    EXPECT_NE(H::CreateTempSessionRoot("kavel-gui-diff-compare"), session);
}

// Whatever stands at the parent's path is used only if it is a real folder, owned by this user and
// closed to others. Otherwise the session becomes a new folder beside it, whose name starts with
// the parent's name and "-".
TEST_F(TempSessionRootTest, APlantedParentIsNeverUsed) {
    kavel::test::TempDir elsewhere;
    // Runs once for each kind of planted parent. The "elsewhere" folder must stay empty
    // throughout, which shows that nothing was created through the link, and the session is
    // removed so that the next kind starts from the same state.
    const auto expectFreshFolder = [&](const char* what) {
        const QString session = H::CreateTempSessionRoot("kavel-gui-diff-compare");
        EXPECT_TRUE(session.startsWith(QString::fromStdString(Parent()) + "-")) << what << ": " << session.toStdString();
        EXPECT_TRUE(QDir(session).exists()) << what;
        EXPECT_TRUE(QDir(QString::fromStdString(elsewhere.Path())).isEmpty()) << what;
        H::TryDeleteDirectoryBestEffort(session);
    };
    // A link to another folder.
    ASSERT_EQ(symlink(elsewhere.Path().c_str(), Parent().c_str()), 0);
    expectFreshFolder("link");
    ASSERT_EQ(unlink(Parent().c_str()), 0);
    // A folder that others may write into.
    ASSERT_EQ(mkdir(Parent().c_str(), 0777), 0);
    // mkdir cuts the mode by the umask, so the write bits for others have to be set separately.
    ASSERT_EQ(chmod(Parent().c_str(), 0777), 0);
    expectFreshFolder("world-writable");
    // A folder of another user (only root can make one).
    if (geteuid() == 0) {
        // The mode is made right first, so that the owner is the only thing wrong with the folder.
        ASSERT_EQ(chmod(Parent().c_str(), 0700), 0);
        ASSERT_EQ(chown(Parent().c_str(), 65534, 65534), 0);
        expectFreshFolder("foreign");
        EXPECT_TRUE(QDir(QString::fromStdString(Parent())).isEmpty());
    }
}

// Removal has to open up folders whose mode forbids listing or changing them, but it may do so
// only to folders of the tree itself, never to the target of a link.
TEST(SnapshotMaterializeHelperTest, DeletesTreesWithReadOnlyFoldersAndNeverFollowsLinks) {
    kavel::test::TempDir dir;
    kavel::test::TempDir outside;
    WriteFile(outside / "keep.txt", "keep");
    const std::string root = dir / "cache";
    WriteFile(root + "/a/b/file.txt", "x");
    ASSERT_EQ(symlink(outside.Path().c_str(), (root + "/a/link").c_str()), 0);
    ASSERT_EQ(chmod((root + "/a/b/file.txt").c_str(), 0400), 0);
    ASSERT_EQ(chmod((root + "/a/b").c_str(), 0500), 0);
    // The outer folder is closed last: with mode 0000 the paths below it could no longer be
    // reached by an ordinary user to set their modes.
    ASSERT_EQ(chmod((root + "/a").c_str(), 0000), 0);
    // Without write bits, so that a chmod going through the link would show up in the mode check
    // below.
    ASSERT_EQ(chmod(outside.Path().c_str(), 0555), 0);
    H::TryDeleteDirectoryBestEffort(QString::fromStdString(root));
    EXPECT_FALSE(Exists(root));
    EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep");
    EXPECT_EQ(posix::Lstat(outside.Path())->mode & 0777, 0555u);  // not made writable through the link
    // Opened again so that the folder's contents can be removed when the test ends.
    ASSERT_EQ(chmod(outside.Path().c_str(), 0700), 0);

    // A link given as the folder goes as a link.
    const std::string link = dir / "link";
    ASSERT_EQ(symlink(outside.Path().c_str(), link.c_str()), 0);
    H::TryDeleteDirectoryBestEffort(QString::fromStdString(link));
    EXPECT_FALSE(posix::Lstat(link).has_value());
    EXPECT_TRUE(Exists(outside / "keep.txt"));
    // A missing folder and an empty path must both be accepted without an error.
    H::TryDeleteDirectoryBestEffort(QString::fromStdString(dir / "missing"));
    H::TryDeleteDirectoryBestEffort("");
}

// Standard output comes first, then standard error, each followed by one extra newline. That is
// where the blank line before "Error: nope" comes from, and why a silent run still gives "\n\n".
// The same runner serves all runs, since being busy is a state of the runner.
TEST(SnapshotMaterializeHelperTest, CollectsTheWholeOutputOfARun) {
    FakeWorkspace ws;
    auto runner = std::make_shared<CommandService>(100);
    // The backslash and the n are passed as two characters; the fake program turns them into a
    // line break, as the collected output shows.
    ws.Env().Set("FAKE_KAVEL_STDOUT", "Space       : main\\nline two\\n");
    ws.Env().Set("FAKE_KAVEL_STDERR", "Error: nope\\n");
    ws.Env().Set("FAKE_KAVEL_EXIT", "4");
    const QStringList args = H::BuildExtractArgList("main", "/o", "@0", "a.txt", false, false);
    CollectedRunResult result = Await(H::RunCollectingAsync(runner, ws.Path(), args, 10000, {}));
    EXPECT_EQ(result.ExitCode, 4);
    EXPECT_EQ(result.Output, "Space       : main\nline two\n\nError: nope\n\n");
    // The fake program logs its arguments, so this checks that the list reached it unchanged and
    // only once.
    EXPECT_EQ(ws.Runs(), QStringList{"extract --space main --output /o @0 --file a.txt"});
    EXPECT_EQ(ws.Log().first(), "cwd=" + ws.Path());

    // A run that writes nothing.
    ws.Env().Set("FAKE_KAVEL_STDOUT", "");
    ws.Env().Set("FAKE_KAVEL_STDERR", "");
    ws.Env().Set("FAKE_KAVEL_EXIT", "0");
    result = Await(H::RunCollectingAsync(runner, ws.Path(), args, 10000, {}));
    EXPECT_EQ(result, (CollectedRunResult{0, "\n\n"}));

    // A busy runner refuses the second run: -1 and the refusal's text.
    ws.Env().Set("FAKE_KAVEL_MODE", "wait-cancel");
    CancellationSource cancel;
    // This run goes on until it is cancelled, which keeps the runner busy while the second one is
    // tried.
    auto first = runner->RunAsync(CommandLine{"kavel", QStringList{"save"}, ws.Path(), {}, {}}, {}, cancel.Token());
    result = Await(H::RunCollectingAsync(runner, ws.Path(), args, 10000, {}));
    EXPECT_EQ(result.ExitCode, -1);
    EXPECT_TRUE(result.Output.contains("A command is already running.")) << result.Output.toStdString();
    // Cancelling must come before the wait, because in this mode the first run does not end by
    // itself. Waiting for it then frees the runner for the next part.
    cancel.Cancel();
    Await(first);

    // A program that cannot be started.
    KavelProgramScope missing("/nonexistent/kavel");
    result = Await(H::RunCollectingAsync(runner, ws.Path(), args, 10000, {}));
    EXPECT_EQ(result.ExitCode, -1);
    EXPECT_FALSE(result.Output.isEmpty());

    // A missing runner is a caller's mistake and is thrown, unlike a refused or failed start,
    // which comes back as exit code -1 with a text.
    EXPECT_THROW(Await(H::RunCollectingAsync(nullptr, ws.Path(), args, 10000, {})), ArgumentNullError);
}

} // namespace
} // namespace kavel::gui::test
