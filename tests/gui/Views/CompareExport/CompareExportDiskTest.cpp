// The file-system rules of the compare export: the destination table (also through links), the
// staging folders of ended runs, the side folder names, the placeholders (never written through a
// link), the tree copy (links re-created, the top-level .kavel skipped, progress lines) and the
// promotion with its undo.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Common/Base/Errors.h"
#include "gui/Services/InvariantNumbers.h"
#include "gui/Views/CompareExport/CompareExportDisk.h"
#include "gui/Views/CompareExport/WorkspaceTreeCopy.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {
namespace {

using D = CompareExportDisk;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The marker keeps a file that cannot be opened apart from an empty one, so comparing with "" also
// proves that the file exists.
QByteArray Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Hidden and System are needed so that dot folders, dangling links and pipes are listed too;
// without them a folder could look empty when it is not. Sorting by name makes the lists
// comparable.
QStringList Entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// The checks run in order, and the first that fails gives the message. The workspace folder itself
// is not empty, so it is refused for that reason, and only the empty "inner" gets as far as the
// workspace rule.
TEST(CompareExportDiskTest, DestinationRulesFollowTheirTable) {
    kavel::test::TempDir dir;
    const QString ws = Q(dir / "ws");
    QDir().mkpath(ws + "/.kavel");
    QDir().mkpath(ws + "/inner");
    // A sibling whose path starts with the workspace's path as text; it must still be accepted as
    // outside.
    QDir().mkpath(Q(dir / "ws2"));
    QDir().mkpath(Q(dir / "hidden"));
    kavel::test::WriteFile(dir / "hidden/.h", "x");
    QDir().mkpath(Q(dir / "sub/empty"));
    kavel::test::WriteFile(dir / "file.txt", "x");
    QDir().mkpath(Q(dir / "out"));
    struct Case {
        QString Text;
        QString Message;
    };
    const Case cases[] = {
        {"   ", "Choose an empty folder."},
        {Q(dir / "file.txt"), "Folder does not exist."},
        {Q(dir / "nowhere"), "Folder does not exist."},
        {Q(dir / "hidden"), "Folder must be empty."},
        {Q(dir / "sub"), "Folder must be empty."},
        {ws, "Folder must be empty."},
        {ws + "/inner", "Destination must be outside the workspace."},
        {ws + "/inner/", "Destination must be outside the workspace."},
        {Q(dir / "ws2"), "OK."},
        {Q(dir / "out") + "/", "OK."},
        // The text is the folder as typed: no blank around it is dropped.
        {Q(dir / "out") + " ", "Folder does not exist."},
        {" " + Q(dir / "out"), "Folder does not exist."},
        {QString("a") + QChar(0) + "b", "Invalid path."},
    };
    for (const Case& c : cases) {
        const DestinationCheck check = D::ValidateDestination(c.Text, ws);
        EXPECT_EQ(check.Message, c.Message) << c.Text.toStdString();
        EXPECT_EQ(check.Valid, c.Message == "OK.") << c.Text.toStdString();
    }
    // The full path comes back without the trailing slash that one of the cases above was typed
    // with.
    EXPECT_EQ(D::ValidateDestination(Q(dir / "out"), ws).FullPath, Q(dir / "out"));
    // Without a workspace the workspace rule is skipped; the comparison is byte-exact.
    EXPECT_EQ(D::ValidateDestination(ws + "/inner", "  ").Message, "OK.");
    // A folder counts as inside itself, and a trailing slash on the root makes no difference.
    EXPECT_TRUE(D::IsSubPathOf("/w/ws", "/w/ws/"));
    EXPECT_TRUE(D::IsSubPathOf("/w/ws/a", "/w/ws"));
    EXPECT_FALSE(D::IsSubPathOf("/w/ws2", "/w/ws"));
    EXPECT_FALSE(D::IsSubPathOf("/w/WS/a", "/w/ws"));
}

// Destination and workspace are compared both as written and with their links resolved, and either
// way of being inside is enough to refuse. The table therefore puts a link on one side, on the
// other and on both.
TEST(CompareExportDiskTest, TheWorkspaceRuleSeesThroughLinks) {
    kavel::test::TempDir dir;
    const QString ws = Q(dir / "ws");
    QDir().mkpath(ws + "/inner");
    QDir().mkpath(Q(dir / "out"));
    ASSERT_EQ(::symlink(ws.toStdString().c_str(), (dir / "wslink").c_str()), 0);
    ASSERT_EQ(::symlink((ws + "/inner").toStdString().c_str(), (dir / "into").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "out").c_str(), (ws + "/outward").toStdString().c_str()), 0);
    struct Case {
        QString Destination, Root, Message;
    };
    const Case cases[] = {
        {ws + "/inner", Q(dir / "wslink"), "Destination must be outside the workspace."},
        {Q(dir / "into"), ws, "Destination must be outside the workspace."},
        {Q(dir / "into"), Q(dir / "wslink"), "Destination must be outside the workspace."},
        {Q(dir / "wslink/inner"), ws, "Destination must be outside the workspace."},
        // A link inside the workspace to a folder outside it: the path alone already says inside.
        {ws + "/outward", ws, "Destination must be outside the workspace."},
        {Q(dir / "out"), Q(dir / "wslink"), "OK."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(D::ValidateDestination(c.Destination, c.Root).Message, c.Message)
            << c.Destination.toStdString() << " in " << c.Root.toStdString();
    }
}

// A staging folder is held by a lock that ends with its process, so the test needs a second
// process that can really be killed. The parent looks at the folder twice, while the child lives
// and after its death, and only the second time may it be removed.
TEST(CompareExportDiskTest, AStagingFolderIsRemovedOnlyOnceItsRunHasEnded) {
    kavel::test::TempDir dir;
    const QString dest = Q(dir / "dest");
    QDir().mkpath(dest);
    // The child sends one byte through this pipe once its folder and file exist, so the parent
    // does not look too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A run that is killed mid-copy: its locked staging folder with part of a side in it.
        try {
            // Kept in a variable for the rest of the child's life, so that the folder is still
            // held when the child is killed.
            const StagingFolder staging = D::CreateStagingFolder(dest);
            kavel::test::WriteFile((staging.Path + "/left_main_0/big").toStdString(), std::string(1 << 20, 'x'));
            // Leaving with _exit skips destructors and the test framework's shutdown, so the child
            // cannot remove the temporary folder that the parent still uses.
            if (::write(ready[1], "r", 1) != 1) ::_exit(1);
            ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char signal = 0;
    // The parent has closed its own write end, so if the child dies before writing, the read
    // returns 0 and does not wait forever.
    const bool started = ::read(ready[0], &signal, 1) == 1;
    ::close(ready[0]);
    // Waiting for the child matters as much as the signal: only once it has ended is it certain
    // that its lock is gone.
    const auto killChild = [&] {
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    };
    // A failed assertion leaves the test at once, so the child has to be ended first.
    if (!started) killChild();
    ASSERT_TRUE(started);
    const QStringList entries = Entries(dest);
    ASSERT_EQ(entries.size(), 1);
    // The name is made up inside the child, so the parent learns it from the listing.
    const QString staging = dest + "/" + entries[0];

    // While its run lives the folder is an entry like any other, and nothing removes it.
    DestinationCheck check = D::ValidateDestination(dest, "");
    EXPECT_EQ(check.Message, "Folder must be empty.");
    EXPECT_TRUE(check.AbandonedStaging.isEmpty());
    // The removal checks the lock itself and refuses, whatever the caller found out before.
    EXPECT_FALSE(D::RemoveAbandonedStagingFolder(staging));
    EXPECT_EQ(Read(staging + "/left_main_0/big").size(), 1 << 20);

    killChild();
    check = D::ValidateDestination(dest, "");
    EXPECT_EQ(check.Message, "OK.");
    EXPECT_TRUE(check.Valid);
    // The leftover folder no longer makes the destination count as full; it is reported, and
    // removing it is a separate step left to the caller.
    EXPECT_EQ(check.AbandonedStaging, QStringList{staging});
    EXPECT_TRUE(D::RemoveAbandonedStagingFolder(staging));
    EXPECT_TRUE(Entries(dest).isEmpty());
}

// A leftover is recognised by three things together: a real folder, a name of the prefix plus
// exactly 32 lower-case hex digits, and no lock held on it. A missing lock file is accepted, but
// upper-case digits, 31 or 33 digits, or a suffix are not.
TEST(CompareExportDiskTest, OnlyRealStagingFoldersOfEndedRunsAreJudgedAbsent) {
    kavel::test::TempDir dir;
    const std::string hex = "0123456789abcdef0123456789abcdef";
    const std::string prefix = ".compare-export-working-";
    QDir().mkpath(Q(dir / "elsewhere"));
    kavel::test::WriteFile(dir / "elsewhere/keep", "k");
    struct Case {
        std::string Name;
        // The kinds of entry a case creates under its name; a free lock is a lock file that no
        // process holds.
        enum { Folder, FolderWithFreeLock, Link, File } Kind;
        bool Abandoned;
    };
    const Case cases[] = {
        {prefix + hex, Case::Folder, true},  // killed before its lock file existed
        {prefix + hex, Case::FolderWithFreeLock, true},
        {prefix + "0123456789ABCDEF0123456789ABCDEF", Case::FolderWithFreeLock, false},
        {prefix + hex.substr(1), Case::FolderWithFreeLock, false},
        {prefix + hex + "0", Case::FolderWithFreeLock, false},
        {prefix + hex + ".old", Case::FolderWithFreeLock, false},
        {prefix + hex, Case::Link, false},
        {prefix + hex, Case::File, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Each case gets a destination of its own, because several use the same name.
        const QString dest = Q(dir / ("dest" + std::to_string(index++)));
        const QString path = dest + "/" + Q(c.Name);
        QDir().mkpath(dest);
        if (c.Kind == Case::Folder || c.Kind == Case::FolderWithFreeLock) {
            kavel::test::WriteFile((path + "/left_main_0/a.txt").toStdString(), "partial");
            if (c.Kind == Case::FolderWithFreeLock) {
                kavel::test::WriteFile((path + "/" + D::kStagingLockName).toStdString(), "");
            }
        } else if (c.Kind == Case::Link) {
            // The name is right but it is a link, so neither the link nor the folder behind it may
            // be removed; the check after the loop looks for the file there.
            ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), path.toStdString().c_str()), 0);
        } else {
            kavel::test::WriteFile(path.toStdString(), "f");
        }
        const DestinationCheck check = D::ValidateDestination(dest, "");
        EXPECT_EQ(check.Message, c.Abandoned ? "OK." : "Folder must be empty.") << c.Name << " " << c.Kind;
        // Called for the refused cases as well, to show that the removal applies the same rules
        // itself and does not depend on the validation before it.
        EXPECT_EQ(D::RemoveAbandonedStagingFolder(path), c.Abandoned) << c.Name << " " << c.Kind;
        EXPECT_EQ(Entries(dest).isEmpty(), c.Abandoned) << c.Name << " " << c.Kind;
    }
    EXPECT_EQ(Read(Q(dir / "elsewhere/keep")), "k");
}

// The list of leftovers is filled only when the destination is accepted. Otherwise a caller could
// delete folders in a place that the export is not going to use.
TEST(CompareExportDiskTest, OnlyADestinationThatPassesEveryRuleGivesStagingFoldersToRemove) {
    kavel::test::TempDir dir;
    const QString ws = Q(dir / "ws");
    // Ends in 31 hex digits; the loop adds one more from 0 to 3, which makes the 32 that a staging
    // name needs.
    const std::string staging = "/.compare-export-working-0123456789abcdef012345678900000";
    struct Case {
        QString Folder;
        QStringList Others;  // entries beside the staging folders
        QString Message;
    };
    const Case cases[] = {
        {ws + "/out", {}, "Destination must be outside the workspace."},
        {Q(dir / "full"), {"keep.txt"}, "Folder must be empty."},
        {Q(dir / "left"), {}, "OK."},
    };
    for (const Case& c : cases) {
        for (const QString& other : c.Others) kavel::test::WriteFile((c.Folder + "/" + other).toStdString(), "k");
        // Several: the listing is likely to meet one before the other entry, in any order.
        for (int i = 0; i < 4; ++i) {
            kavel::test::WriteFile(c.Folder.toStdString() + staging + std::to_string(i) + "/data.txt", "user data");
        }
        const DestinationCheck check = D::ValidateDestination(c.Folder, ws);
        EXPECT_EQ(check.Message, c.Message) << c.Folder.toStdString();
        EXPECT_EQ(check.AbandonedStaging.size(), c.Message == "OK." ? 4 : 0) << c.Folder.toStdString();
        // Validation only reports: all four folders and any other entry are still there
        // afterwards.
        EXPECT_EQ(Entries(c.Folder).size(), 4 + c.Others.size()) << c.Folder.toStdString();
    }
}

// The name is built from side, space and id joined by "_", and the kind steps in where the space
// or the id is missing: "dev" without an id gives "right_dev_snapshot", and id "7" without a space
// gives "right_snapshot_7". With both missing the kind appears once, not twice.
TEST(CompareExportDiskTest, FolderNamesAreSafeAndCut) {
    EXPECT_EQ(D::BuildCompareFolderName("left", "snapshot", "a  b", "x"), "left_a_b_x");
    EXPECT_EQ(D::BuildCompareFolderName("left", "snapshot", "main", "1"), "left_main_1");
    EXPECT_EQ(D::BuildCompareFolderName("right", "snapshot", "dev", std::nullopt), "right_dev_snapshot");
    EXPECT_EQ(D::BuildCompareFolderName("right", "snapshot", " ", "7"), "right_snapshot_7");
    EXPECT_EQ(D::BuildCompareFolderName("right", "snapshot", std::nullopt, ""), "right_snapshot");
    EXPECT_EQ(D::BuildCompareFolderName("left", "snapshot", "a:b?c", "id"), "left_a_b_c_id");
    // Each run of unsuitable characters, blanks and underscores shrinks to a single "_", and the
    // ends are trimmed. Passing 0 as the limit leaves the length alone.
    EXPECT_EQ(D::MakeSafeFolderName(" a\\b/c\t\"d<>|*e__f ", 0), "a_b_c_d_e_f");
    const QString id = "20260301T091502123Z_0195a4f3c2d87e6b9a1c4d5e6f708192";
    const QString name = D::BuildCompareFolderName("left", "snapshot", "a-rather-long-space", id);
    // The full name would have 77 characters: 5 for "left_", 19 for the space, one more "_" and 52
    // for the id. The cut to 72 therefore costs the last five characters of the id.
    EXPECT_EQ(name.size(), 72);
    EXPECT_EQ(name, ("left_a-rather-long-space_" + id).left(72));
    EXPECT_EQ(FormatCount(1234567), "1,234,567");
    // Dot segments are dropped and not resolved, so the joined path stays below its base; the
    // trailing slash goes as well.
    EXPECT_EQ(D::JoinRelative("/s", "../a/./b/"), "/s/a/b");
    EXPECT_EQ(D::JoinRelative("/s", ""), "/s");
}

// A placeholder for a file is an empty file under the expected name plus a note beside it with
// ".missing.txt" added. For a folder, the folder is created and the note goes inside as
// ".missing.txt". Links met on the way are removed and replaced by real files and folders, because
// opening them for writing would change their targets.
TEST(CompareExportDiskTest, PlaceholdersReplaceLinksAndNeverWriteThroughThem) {
    kavel::test::TempDir dir;
    const QString side = Q(dir / "side");
    QDir().mkpath(side);
    kavel::test::WriteFile(dir / "outside.txt", "keep");
    QDir().mkpath(Q(dir / "elsewhere"));
    // A dangling link where the file goes, a link to an outside file where the note goes, and a
    // link to an outside folder where a folder on the way goes.
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (side + "/a.txt").toStdString().c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside.txt").c_str(), (side + "/a.txt.missing.txt").toStdString().c_str()), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (side + "/docs").toStdString().c_str()), 0);
    D::WriteMissingPlaceholder(side, "a.txt", "Missing: x\n", {});
    D::WriteMissingPlaceholder(side, "docs/b.txt", "Missing in snapshot: main @0 docs/b.txt\n", {});
    D::WriteMissingDirectoryPlaceholder(side, "tree/sub", "Missing: t\n", {});
    EXPECT_EQ(Read(Q(dir / "outside.txt")), "keep");
    EXPECT_TRUE(Entries(Q(dir / "elsewhere")).isEmpty());
    EXPECT_FALSE(QFileInfo(side + "/a.txt").isSymLink());
    // Empty and not "<missing>", so the dangling link has given way to a real file.
    EXPECT_EQ(Read(side + "/a.txt"), "");
    // The note starts with the UTF-8 byte order mark, followed by the text exactly as given.
    EXPECT_EQ(Read(side + "/a.txt.missing.txt"), "\xEF\xBB\xBFMissing: x\n");
    EXPECT_FALSE(QFileInfo(side + "/docs").isSymLink());
    EXPECT_EQ(Read(side + "/docs/b.txt.missing.txt"), "\xEF\xBB\xBFMissing in snapshot: main @0 docs/b.txt\n");
    EXPECT_EQ(Read(side + "/tree/sub/.missing.txt"), "\xEF\xBB\xBFMissing: t\n");
    // A placeholder that cannot be written fails nobody.
    D::WriteMissingPlaceholder(Q(dir / "outside.txt"), "x/y", "n", {});
}

// The copy advances in slices, each returning its progress lines, so the test calls it until one
// says it is done. Links are re-created with their own target text and never entered: following
// "loop", which points to its own folder, would not end.
TEST(CompareExportDiskTest, TreeCopyRecreatesLinksSkipsTopMetadataAndReportsProgress) {
    kavel::test::TempDir dir;
    const QString src = Q(dir / "ws");
    for (int i = 0; i < 250; ++i) kavel::test::WriteFile(dir / ("ws/many/f" + std::to_string(i)), "x");
    kavel::test::WriteFile(dir / "ws/.kavel/manifest.db", "db");
    // Only the .kavel folder at the top is skipped; one with the same name further down is user
    // data and must be copied.
    kavel::test::WriteFile(dir / "ws/deep/.kavel/kept", "k");
    // A name that merely starts like the metadata folder, in other letters, must not be caught by
    // the skip rule.
    kavel::test::WriteFile(dir / "ws/.KAVELX", "file");
    ASSERT_EQ(::symlink(".", (src + "/loop").toStdString().c_str()), 0);
    ASSERT_EQ(::symlink("/", (src + "/root").toStdString().c_str()), 0);
    ASSERT_EQ(::symlink("many/f1", (src + "/f1link").toStdString().c_str()), 0);
    ::mkfifo((src + "/pipe").toStdString().c_str(), 0644);
    QDir().mkpath(src + "/emptyfolder");

    const QString out = Q(dir / "out");
    QDir().mkpath(out);
    WorkspaceTreeCopy copy(src, out, true);
    QStringList lines;
    // The bound turns a copy that never reports its end into a failed check instead of a hanging
    // test.
    for (int guard = 0; guard < 1000; ++guard) {
        const WorkspaceTreeCopy::Slice slice = copy.Advance({});
        lines << slice.Lines;
        if (slice.Done) break;
    }
    // That makes 255. Folders, the pipe and the skipped manifest do not count.
    EXPECT_EQ(copy.Count(), 250 + 1 + 1 + 3);  // many, deep/.kavel/kept, .KAVELX, three links
    EXPECT_TRUE(lines.contains("Skipped .kavel/\n"));
    EXPECT_TRUE(lines.contains("  copied 100 files...\n"));
    EXPECT_TRUE(lines.contains("  copied 200 files...\n"));
    EXPECT_FALSE(QFileInfo::exists(out + "/.kavel"));
    EXPECT_EQ(Read(out + "/deep/.kavel/kept"), "k");
    // The link's text is still ".", so it now points to the copy's own folder and not back into
    // the source.
    EXPECT_EQ(QFileInfo(out + "/loop").symLinkTarget(), out);
    EXPECT_TRUE(QFileInfo(out + "/loop").isSymLink());
    EXPECT_TRUE(QFileInfo(out + "/root").isSymLink());
    // The relative link resolves inside the copy, to the copied "many/f1".
    EXPECT_EQ(Read(out + "/f1link"), "x");
    EXPECT_FALSE(QFileInfo::exists(out + "/pipe"));
    EXPECT_TRUE(QFileInfo(out + "/emptyfolder").isDir());
    EXPECT_EQ(Entries(out + "/many").size(), 250);

    // Cancelled: the copy stops at once.
    CancellationSource cancel;
    cancel.Cancel();
    WorkspaceTreeCopy again(src, Q(dir / "out2"), true);
    // The token is checked before any work, so even the first slice throws.
    EXPECT_THROW(again.Advance(cancel.Token()), OperationCanceledError);
}

// Promotion moves each item of the staging folder into the destination and then removes the
// staging folder. If an item's name is already taken, the moves made so far are undone, so the
// destination ends up with either the whole export or none of it.
TEST(CompareExportDiskTest, PromotionMovesEverythingOrUndoesItsMoves) {
    kavel::test::TempDir dir;
    const QString dest = Q(dir / "dest");
    QDir().mkpath(dest);
    // Kept in a variable so that the staging folder stays held; a held folder does not count as
    // abandoned, as checked below.
    const StagingFolder held = D::CreateStagingFolder(dest);
    const QString staging = held.Path;
    EXPECT_TRUE(D::IsStagingFolderName(QFileInfo(staging).fileName()));
    EXPECT_FALSE(D::IsAbandonedStagingFolder(staging));
    kavel::test::WriteFile((staging + "/left_main_1/a.txt").toStdString(), "L");
    kavel::test::WriteFile((staging + "/right_workspace/a.txt").toStdString(), "R");
    D::PromoteStagingFolder(staging, dest, {});
    // The listing includes hidden entries, so this also shows that the staging folder and its lock
    // file are gone.
    EXPECT_EQ(Entries(dest), (QStringList{"left_main_1", "right_workspace"}));
    EXPECT_EQ(Read(dest + "/left_main_1/a.txt"), "L");

    // A clash: nothing of the run stays, the foreign item does.
    const QString dest2 = Q(dir / "dest2");
    // Stands for an item that someone else put there after the destination was checked; it clashes
    // with the second side.
    QDir().mkpath(dest2 + "/right_workspace");
    const QString staging2 = D::CreateStagingFolder(dest2).Path;
    kavel::test::WriteFile((staging2 + "/left_main_1/a.txt").toStdString(), "L");
    kavel::test::WriteFile((staging2 + "/right_workspace/a.txt").toStdString(), "R");
    try {
        D::PromoteStagingFolder(staging2, dest2, {});
        // Reached only if no error was thrown, which would otherwise let the test pass without
        // checking the message.
        ADD_FAILURE() << "no clash";
    } catch (const IoError& error) {
        EXPECT_EQ(std::string(error.what()), "Destination item already exists: " + (dest2 + "/right_workspace").toStdString());
    }
    EXPECT_EQ(Entries(dest2), QStringList{"right_workspace"});
    // The folder that was there before stays empty: the clash did not merge the run's files into
    // it.
    EXPECT_TRUE(Entries(dest2 + "/right_workspace").isEmpty());
}

} // namespace
} // namespace kavel::gui::test
