// The file-metadata cache where the program's allocations run out: every read either answers or
// fails with std::bad_alloc, whichever allocation fails, the hand-back of its pooled connection
// included.
#include "core/Features/Cas/SqliteFileMetaCache.h"

#include <gtest/gtest.h>

#include <new>

#include "tests/support/AllocationsFailFrom.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using test::AllocationsFailFrom;

FileMetaCacheEntry Entry(const std::string& path) {
    FileMetaCacheEntry entry;
    entry.LogicalPath = path;
    entry.Length = 3;
    entry.LastWriteTimeUtcTicks = 638501636961234567LL;
    entry.ContentHash = std::string(64, 'A');
    entry.Chunks = {{std::string(64, 'B'), 0, 3}};
    entry.Inode = 7;
    entry.ChangeTimeUtcTicks = 638501636971234567LL;
    return entry;
}

TEST(SqliteFileMetaCacheOutOfMemoryTest, AReadWhoseEveryAllocationFromNOnFailsAnswersOrRunsOutOfMemory) {
    test::TempDir dir;
    const std::string path = dir / "filemeta.db";
    SqliteFileMetaCache(path).UpsertMany({Entry("a"), Entry("b")});
    const std::vector<std::string> paths = {"a", "b", "missing"};
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocations fail from the " + std::to_string(n) + "th on");
        SqliteFileMetaCache cache(path);  // its pool of connections is empty
        std::size_t found = 0;
        bool failed = false;
        {
            AllocationsFailFrom fail(n);
            try {
                found = cache.GetMany(paths).size();
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            if (!AllocationsFailFrom::Failed()) {
                ASSERT_FALSE(failed);
                EXPECT_EQ(found, 2u);
                break;
            }
        }
        if (!failed) {
            EXPECT_EQ(found, 2u);
        }
        EXPECT_EQ(cache.GetMany(paths).size(), 2u);  // the cache serves on
        ASSERT_LT(n, 100000);
    }
}

} // namespace
} // namespace kavel
