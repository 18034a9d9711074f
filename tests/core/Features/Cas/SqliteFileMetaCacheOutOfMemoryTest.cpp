// The file-metadata cache where the program's allocations run out: every read either answers or
// fails with std::bad_alloc, whichever allocation fails, the hand-back of its pooled connection
// included. This program's operator new is replaced for it (and counts only while a test arms it).
#include "core/Features/Cas/SqliteFileMetaCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/support/TestSupport.h"

namespace {

// While armed (> 0), the allocation that brings it to 1 and every one after fail.
std::atomic<long> g_allocationsBeforeFailure{0};
std::atomic<bool> g_allocationFailed{false};

} // namespace

void* operator new(std::size_t size) {
    long left = g_allocationsBeforeFailure.load(std::memory_order_relaxed);
    while (left > 0 && !g_allocationsBeforeFailure.compare_exchange_weak(left, left == 1 ? 1 : left - 1)) {
    }
    if (left == 1) {
        g_allocationFailed.store(true);
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
// The library's operator delete frees with free().

namespace kavel {
namespace {

// From its nth allocation on (n >= 1), while it lives, operator new fails.
class AllocationsFailFrom {
public:
    explicit AllocationsFailFrom(long n) {
        g_allocationFailed.store(false);
        g_allocationsBeforeFailure.store(n);
    }
    ~AllocationsFailFrom() { g_allocationsBeforeFailure.store(0); }
    AllocationsFailFrom(const AllocationsFailFrom&) = delete;
    AllocationsFailFrom& operator=(const AllocationsFailFrom&) = delete;
    static bool Failed() { return g_allocationFailed.load(); }
};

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
