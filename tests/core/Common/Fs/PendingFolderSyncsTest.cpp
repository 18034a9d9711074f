#include "core/Common/Fs/PendingFolderSyncs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "tests/core/Common/Fs/FolderFlushProbe.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WithoutDescriptors.h"

namespace kavel {
namespace {

class PendingFolderSyncsTest : public ::testing::Test {
protected:
    // Below the folder's real path: the shim names a flushed folder as the kernel does.
    std::string P(const std::string& relative) const { return m_real + "/" + relative; }
    test::TempDir m_dir;
    const std::string m_real = std::filesystem::canonical(m_dir.Path()).string();
};

// Each folder made is recorded by the folder that got its name, and only those: a folder that was
// there already gets no flush. A file, or a link that leads nowhere, where a folder belongs fails at
// once with the not-a-folder error, and nothing is made.
TEST_F(PendingFolderSyncsTest, MakeDirectoriesRecordsTheFoldersThatGotANewName) {
    posix::MakeDirectories(P("there"));
    PendingFolderSyncs syncs;
    posix::MakeDirectories(P("there/a/b/c"), 0755, syncs.RecordNewEntries());
    EXPECT_EQ(syncs.Folders(), (std::set<std::string>{P("there"), P("there/a"), P("there/a/b")}));
    EXPECT_TRUE(posix::Stat(P("there/a/b/c")).has_value());
    syncs.Sync();
    EXPECT_TRUE(syncs.Empty());

    posix::MakeDirectories(P("there/a/b/c"), 0755, syncs.RecordNewEntries());
    EXPECT_TRUE(syncs.Empty());

    test::WriteFile(P("file"), "x");
    posix::CreateSymlink(P("nowhere"), P("dangling"));
    const struct {
        std::string path;
        std::string notAFolder;
    } refused[] = {{P("file/below"), P("file")}, {P("dangling"), P("dangling")}, {P("dangling/below"), P("dangling")}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        try {
            posix::MakeDirectories(c.path, 0755, syncs.RecordNewEntries());
            ADD_FAILURE() << "made";
        } catch (const IoError& error) {
            EXPECT_EQ(error.ErrorNumber(), ENOTDIR);
            EXPECT_EQ(std::string(error.what()), posix::NotFolderMessage(c.notAFolder));
        }
    }
    EXPECT_FALSE(posix::Lstat(P("nowhere")).has_value());
    EXPECT_TRUE(syncs.Empty());
}

// A recorded folder that is gone (or is no folder any more) fails the flush, and stays recorded
// with those not yet flushed; with Missing::Skip it is passed over.
TEST_F(PendingFolderSyncsTest, AFolderThatIsGoneFailsOrIsPassedOver) {
    for (const bool throughBase : {false, true}) {
      for (const bool bySystem : {false, true}) {
        SCOPED_TRACE(std::string(throughBase ? "through a base" : "by path") + (bySystem ? ", by file system" : ""));
        test::RemoveTree(P("w"));
        posix::MakeDirectories(P("w/kept"));
        test::WriteFile(P("w/file"), "x");
        const posix::UniqueFd base = posix::OpenDirectory(P("w"));
        PendingFolderSyncs syncs;
        if (throughBase) syncs.ReachBelow(P("w"), base.Get());
        syncs.Add(P("w/kept"));
        // Above the limit the folders are flushed by their file system: the same rule holds.
        for (std::size_t i = 0; bySystem && i <= PendingFolderSyncs::kSyncFileSystemAbove; ++i) {
            posix::MakeDirectories(P("w/k" + std::to_string(i)));
            syncs.Add(P("w/k" + std::to_string(i)));
        }
        syncs.Add(P("w/gone"));
        syncs.Add(P("w/file"));
        EXPECT_ANY_THROW(syncs.Sync());
        EXPECT_FALSE(syncs.Empty());
        EXPECT_NO_THROW(syncs.Sync(PendingFolderSyncs::Missing::Skip));
        EXPECT_TRUE(syncs.Empty());
      }
    }
}

// Skip passes over only a folder that is gone or replaced: one that cannot be opened for any other
// cause (here no descriptor is left) fails the flush with Skip too, and stays recorded, never
// counted as flushed.
TEST_F(PendingFolderSyncsTest, SkipFailsWhereAFolderThatIsThereCannotBeOpened) {
    posix::MakeDirectories(P("w/kept"));
    const posix::UniqueFd base = posix::OpenDirectory(P("w"));
    for (const bool throughBase : {false, true}) {
        SCOPED_TRACE(throughBase ? "through a base" : "by path");
        PendingFolderSyncs syncs;
        if (throughBase) syncs.ReachBelow(P("w"), base.Get());
        syncs.Add(P("w/kept"));
        const std::string text =
            test::TextWithoutDescriptors([&] { syncs.Sync(PendingFolderSyncs::Missing::Skip); });
        if (text == "no limit") GTEST_SKIP() << "the limit of open files cannot be lowered in this build";
        EXPECT_NE(text, "no error");
        EXPECT_EQ(syncs.Folders(), std::set<std::string>{P("w/kept")});
    }
}

// Through a base, a folder whose full path is longer than the system takes (while its path below
// the base is not, as a working folder's paths below its root) is flushed: one at a time, by its
// file system above the limit, or each on its own on several threads. The flushes are those of
// the probe program, recorded by the shim.
TEST_F(PendingFolderSyncsTest, FoldersBelowABaseAreReachedWhateverTheLengthOfTheirPath) {
    const std::string baseRelative = std::string(200, 'b') + "/" + std::string(200, 'c');
    std::string relative;
    for (int i = 0; i < 19; ++i) relative += (i ? "/" : "") + std::string(200, static_cast<char>('d' + i));
    const posix::UniqueFd top = posix::OpenDirectory(m_real);
    const posix::UniqueFd base = posix::OpenFolderBeneath(top.Get(), m_real, baseRelative, true);
    const posix::UniqueFd deep = posix::OpenFolderBeneath(base.Get(), P(baseRelative), relative, true);
    const std::string deepest = P(baseRelative + "/" + relative);
    ASSERT_GT(deepest.size(), 4096u);
    const std::string deepestFlushed = "fsync inode " + std::to_string(posix::Fstat(deep.Get(), deepest).inode);

    const auto alone = test::ProbeFlushes({"sync", "--base", P(baseRelative), deepest});
    EXPECT_EQ(alone.Run.exitCode, 0) << alone.Run.err;
    EXPECT_EQ(alone.Lines, std::vector<std::string>{deepestFlushed});

    std::vector<std::string> many;
    for (std::size_t i = 0; i <= PendingFolderSyncs::kSyncFileSystemAbove; ++i) {
        many.push_back(P(baseRelative + "/many/" + std::to_string(i)));
        posix::MakeDirectories(many.back());
    }
    std::vector<std::string> args{"sync", "--base", P(baseRelative), deepest};
    args.insert(args.end(), many.begin(), many.end());
    const auto bySystem = test::ProbeFlushes(args);
    EXPECT_EQ(bySystem.Run.exitCode, 0) << bySystem.Run.err;
    EXPECT_EQ(bySystem.CountStartingWith("syncfs "), 1u);
    EXPECT_EQ(bySystem.Lines.size(), 1u);

    // Each folder on its own, on several threads: every one flushed once.
    args.insert(args.begin() + 1, "--each");
    const auto each = test::ProbeFlushes(args);
    EXPECT_EQ(each.Run.exitCode, 0) << each.Run.err;
    EXPECT_EQ(each.Count(deepestFlushed), 1u);
    for (const std::string& folder : many) EXPECT_EQ(each.Count("fsync " + folder), 1u) << folder;
    EXPECT_EQ(each.Lines.size(), many.size() + 1);

    // One that is gone fails the flush and every one stays recorded.
    PendingFolderSyncs gone(PendingFolderSyncs::Strategy::EachFolder);
    gone.ReachBelow(P(baseRelative), base.Get());
    gone.Add(deepest);
    for (const std::string& folder : many) gone.Add(folder);
    gone.Add(P(baseRelative + "/many/gone"));
    EXPECT_ANY_THROW(gone.Sync());
    EXPECT_EQ(gone.Folders().size(), many.size() + 2);
    EXPECT_NO_THROW(gone.Sync(PendingFolderSyncs::Missing::Skip));
    EXPECT_TRUE(gone.Empty());
}

} // namespace
} // namespace kavel
