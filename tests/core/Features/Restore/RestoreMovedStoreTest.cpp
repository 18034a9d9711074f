// The restore journal: on disk from the first record, committed records survive the process being
// killed, and they read back newest first for the rollback.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Restore/RestoreMovedStore.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

// Builds a record from its number alone, so the parent can recompute what the child wrote. The
// remainders mix empty and filled fields: Item(15) has no stash path, a false flag and a temporary
// file.
RestoreMovedItem Item(int i) {
    return RestoreMovedItem{"/ws/t" + std::to_string(i), i % 3 == 0 ? "" : "/ws/.kavel/tmp/s" + std::to_string(i),
                            i % 2 == 0, i % 5 == 0 ? "/ws/.kavel-restore-x-" + std::to_string(i) + ".tmp" : ""};
}

TEST(RestoreMovedStoreTest, CommittedRecordsSurviveAKilledProcessAndReadBackNewestFirst) {
    TempDir dir;
    const std::string db = dir / "j/run/moved.sqlite";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The process dies without closing anything, as under kill -9.
        auto journal = RestoreMovedStore::Create(db, "/ws");
        for (int i = 0; i < 3000; ++i) {
            journal->Add(Item(i));
            // Commits after 255, 511 and so on up to 2815; the commit behind the loop covers the
            // remaining 2816 to 2999.
            if (i % 256 == 255) journal->Commit();
        }
        journal->Commit();
        for (int i = 3000; i < 3010; ++i) journal->Add(Item(i));  // never committed
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Holds only if the child ended by exiting and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));

    auto journal = RestoreMovedStore::Open(db);
    EXPECT_EQ(journal->WorkspaceRoot(), "/ws");
    EXPECT_FALSE(journal->IsFinished());
    // The newest committed record is 2999, so meeting 3000 to 3009 would fail the first
    // comparison.
    int expected = 2999;
    journal->ForEachReverse([&](const RestoreMovedItem& item) {
        EXPECT_EQ(item, Item(expected));
        --expected;
    });
    // Counting down to -1 proves that all 3000 records were visited.
    EXPECT_EQ(expected, -1);
    journal->MarkFinished();
    journal->Dispose();
    // A new Open reads the mark from disk, not from the disposed object.
    EXPECT_TRUE(RestoreMovedStore::Open(db)->IsFinished());
}

TEST(RestoreMovedStoreTest, ExistingJournalIsNeverReusedByANewRun) {
    TempDir dir;
    const std::string db = dir / "moved.sqlite";
    RestoreMovedStore::Create(db, "/ws")->Dispose();
    EXPECT_ANY_THROW(RestoreMovedStore::Create(db, "/ws"));
    EXPECT_ANY_THROW(RestoreMovedStore::Create("", "/ws"));
}

} // namespace
} // namespace kavel::test
