// The restore journal: order of reading back, the spill to moved.sqlite, and that no SQLite failure
// ever loses a record (a lost record would leave a stashed file behind on rollback).
#include <gtest/gtest.h>

#include <string>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Restore/RestoreMovedStore.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

RestoreMovedItem Item(int i) {
    return RestoreMovedItem{"/ws/t" + std::to_string(i), i % 3 == 0 ? "" : "/ws/.kavel/tmp/s" + std::to_string(i),
                            i % 2 == 0};
}

// Reads back and checks that the records are exactly 0..count-1, newest first.
void ExpectNewestFirst(RestoreMovedStore& store, int count) {
    int expected = count - 1;
    bool ok = true;
    store.ForEachReverse([&](const RestoreMovedItem& item) {
        if (ok && !(item == Item(expected))) {
            ADD_FAILURE() << "record " << expected << " read back as " << item.TargetPath;
            ok = false;
        }
        --expected;
    });
    EXPECT_EQ(expected, -1);
}

TEST(RestoreMovedStoreTest, StaysInMemoryWithAmpleMemoryAndReadsBackNewestFirst) {
    TempDir dir;
    RestoreMovedStore store(dir / "j/moved.sqlite", 1024, [] { return std::int64_t{1} << 40; });
    for (int i = 0; i < 250000; ++i) store.Add(Item(i));
    EXPECT_FALSE(store.IsSpilled());
    EXPECT_FALSE(Exists(dir / "j"));
    ExpectNewestFirst(store, 250000);
}

TEST(RestoreMovedStoreTest, SpillsAtTheCheckWhenFreeMemoryIsUnknown) {
    TempDir dir;
    RestoreMovedStore store(dir / "j/moved.sqlite", 16, [] { return std::int64_t{0}; });
    for (int i = 0; i < 99999; ++i) store.Add(Item(i));
    EXPECT_FALSE(store.IsSpilled());
    store.Add(Item(99999));
    EXPECT_TRUE(store.IsSpilled());
    EXPECT_TRUE(Exists(dir / "j/moved.sqlite"));
    for (int i = 100000; i < 103000; ++i) store.Add(Item(i));  // some committed, some still open
    ExpectNewestFirst(store, 103000);
}

TEST(RestoreMovedStoreTest, FailedCommitKeepsItsRecordsAndLaterOnesInMemory) {
    TempDir dir;
    RestoreMovedStore store(dir / "j/moved.sqlite", 16, [] { return std::int64_t{0}; });
    for (int i = 0; i < 100000; ++i) store.Add(Item(i));
    ASSERT_TRUE(store.IsSpilled());
    // Half a commit group in, the next commit fails: its 2,048 records were only in the rolled-back
    // transaction.
    for (int i = 100000; i < 101000; ++i) store.Add(Item(i));
    store.SqliteStoreForTesting()->FailNextCommitForTesting();
    for (int i = 101000; i < 104000; ++i) store.Add(Item(i));
    ExpectNewestFirst(store, 104000);
}

TEST(RestoreMovedStoreTest, EstimateSaturatesInsteadOfOverflowing) {
    EXPECT_EQ(RestoreMovedStore::EstimateBytes(10, 5), 10 * 128 + 10);
    EXPECT_EQ(RestoreMovedStore::EstimateBytes(std::int64_t{1} << 60, 0), std::numeric_limits<std::int64_t>::max());
}

} // namespace
} // namespace kavel::test
