#include "core/Common/Fs/PendingFolderSyncs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

class PendingFolderSyncsTest : public ::testing::Test {
protected:
    std::string P(const std::string& relative) const { return m_dir / relative; }
    test::TempDir m_dir;
};

// Each folder made is recorded by the folder that got its name, and only those: a folder that was
// there already gets no flush.
TEST_F(PendingFolderSyncsTest, MakeDirectoriesRecordsTheFoldersThatGotANewName) {
    posix::MakeDirectories(P("there"));
    PendingFolderSyncs syncs;
    syncs.MakeDirectories(P("there/a/b/c"));
    EXPECT_EQ(syncs.Folders(), (std::set<std::string>{P("there"), P("there/a"), P("there/a/b")}));
    EXPECT_TRUE(posix::Stat(P("there/a/b/c")).has_value());
    syncs.Sync();
    EXPECT_TRUE(syncs.Empty());

    syncs.MakeDirectories(P("there/a/b/c"));
    EXPECT_TRUE(syncs.Empty());
    test::WriteFile(P("file"), "x");
    EXPECT_THROW(syncs.MakeDirectories(P("file/below")), IoError);
}

// A recorded folder that is gone (or is no folder any more) fails the flush, and stays recorded
// with those not yet flushed; with Missing::Skip it is passed over.
TEST_F(PendingFolderSyncsTest, AFolderThatIsGoneFailsOrIsPassedOver) {
    for (const bool throughBase : {false, true}) {
        SCOPED_TRACE(throughBase ? "through a base" : "by path");
        test::RemoveTree(P("w"));
        posix::MakeDirectories(P("w/kept"));
        test::WriteFile(P("w/file"), "x");
        const posix::UniqueFd base = posix::OpenDirectory(P("w"));
        PendingFolderSyncs syncs;
        if (throughBase) syncs.ReachBelow(P("w"), base.Get());
        syncs.Add(P("w/kept"));
        syncs.Add(P("w/gone"));
        syncs.Add(P("w/file"));
        EXPECT_ANY_THROW(syncs.Sync());
        EXPECT_FALSE(syncs.Empty());
        EXPECT_NO_THROW(syncs.Sync(PendingFolderSyncs::Missing::Skip));
        EXPECT_TRUE(syncs.Empty());
    }
}

// Through a base, a folder whose full path is longer than the system takes (while its path below
// the base is not, as a working folder's paths below its root) is flushed: one at a time, by its
// file system above the limit, or each on its own on several threads.
TEST_F(PendingFolderSyncsTest, FoldersBelowABaseAreReachedWhateverTheLengthOfTheirPath) {
    const std::string baseRelative = std::string(200, 'b') + "/" + std::string(200, 'c');
    std::string relative;
    for (int i = 0; i < 19; ++i) relative += (i ? "/" : "") + std::string(200, static_cast<char>('d' + i));
    const posix::UniqueFd top = posix::OpenDirectory(m_dir.Path());
    const posix::UniqueFd base = posix::OpenFolderBeneath(top.Get(), m_dir.Path(), baseRelative, true);
    (void)posix::OpenFolderBeneath(base.Get(), P(baseRelative), relative, true);
    const std::string deepest = P(baseRelative + "/" + relative);
    ASSERT_GT(deepest.size(), 4096u);

    PendingFolderSyncs deep;
    deep.ReachBelow(P(baseRelative), base.Get());
    deep.Add(deepest);
    EXPECT_NO_THROW(deep.Sync());
    EXPECT_TRUE(deep.Empty());

    PendingFolderSyncs many;
    many.ReachBelow(P(baseRelative), base.Get());
    many.Add(deepest);
    for (std::size_t i = 0; i <= PendingFolderSyncs::kSyncFileSystemAbove; ++i) {
        posix::MakeDirectories(P(baseRelative + "/many/" + std::to_string(i)));
        many.Add(P(baseRelative + "/many/" + std::to_string(i)));
    }
    EXPECT_NO_THROW(many.Sync());
    EXPECT_TRUE(many.Empty());

    // Each folder on its own, on several threads: one that is gone fails the flush and every one
    // stays recorded.
    PendingFolderSyncs each(PendingFolderSyncs::kEachFolder);
    each.ReachBelow(P(baseRelative), base.Get());
    each.Add(deepest);
    for (std::size_t i = 0; i <= PendingFolderSyncs::kSyncFileSystemAbove; ++i) {
        each.Add(P(baseRelative + "/many/" + std::to_string(i)));
    }
    each.Add(P(baseRelative + "/many/gone"));
    EXPECT_ANY_THROW(each.Sync());
    EXPECT_EQ(each.Folders().size(), PendingFolderSyncs::kSyncFileSystemAbove + 3);
    EXPECT_NO_THROW(each.Sync(PendingFolderSyncs::Missing::Skip));
    EXPECT_TRUE(each.Empty());
}

} // namespace
} // namespace kavel
