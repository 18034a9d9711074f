// The per-run scratch structures of a save: spill counts, the created-chunk log and the
// validated-chunk sets.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Save/CreatedChunkIdLog.h"
#include "core/Features/Save/HybridValidatedChunkSet.h"
#include "core/Features/Save/SaveService.h"
#include "core/Features/Save/SqliteValidatedChunkSet.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

// Exercises the structures that hold chunk ids during a save, and the function that decides how
// many ids they keep in memory before moving to disk. The log and the sets work on a temporary
// folder: ids go in, are enumerated or asked about again, and Dispose must leave that folder
// empty. The hybrid set starts in memory and hands later ids to a SQLite set, which is also tested
// alone, including when its database cannot be opened.
constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    // A missing folder gives an empty list, so the checks for leftovers pass whether or not the
    // folder was ever created.
    if (!posix::Lstat(folder)) return names;
    for (const auto& e : posix::ListDirectory(folder)) names.push_back(e.name);
    return names;
}

TEST(SaveSpillCountTest, MatchesTheBudgetTable) {
    struct Case {
        std::int64_t available;
        std::int32_t log;
        std::int32_t validated;
    };
    // From 2 to 4 GiB both counts double, while 1 GiB and 512 MiB give the same pair, where
    // shrinking has stopped. Zero is a case of its own: it yields more than 1 GiB does, not the
    // smallest count.
    for (const Case& c : {Case{0, 1048576, 1398101}, Case{kGiB, 131072, 262144}, Case{kGiB / 2, 131072, 262144},
                          Case{2 * kGiB, 2097152, 2796202}, Case{4 * kGiB, 4194304, 5592405},
                          Case{16 * kGiB, 16777216, 22369621}}) {
        auto count = [&](std::int32_t perItem, std::int32_t minimum) {
            return SaveService::ComputeSpillAfterCount(c.available, perItem, SaveService::kDefaultSpillBudgetBytes,
                                                       minimum, SaveService::kSpillBudgetDivisor,
                                                       SaveService::kSpillReserveBytes);
        };
        EXPECT_EQ(count(CreatedChunkIdLog::kBytesPerId, CreatedChunkIdLog::kMinimumCount), c.log) << c.available;
        EXPECT_EQ(count(HybridValidatedChunkSet::kBytesPerId, HybridValidatedChunkSet::kMinimumCount), c.validated)
            << c.available;
    }
}

TEST(CreatedChunkIdLogTest, SpillsToFileAndEnumeratesEveryIdFromManyThreads) {
    TempDir tmp;
    std::set<std::string> seen;
    {
        CreatedChunkIdLog log(tmp.Path(), 0, SaveService::kCreatedChunksPrefix, 100);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Thread and loop number make each id unique, so 4 threads times 5000 ids must
                // give exactly 20000, far above the threshold of 100.
                for (int i = 0; i < 5000; ++i) log.Record("ID" + std::to_string(t) + "_" + std::to_string(i));
            });
        for (auto& th : threads) th.join();
        // An empty id must be ignored; if it were kept, the enumeration would make 20001 visits.
        log.Record("");
        ASSERT_TRUE(log.LogFilePath().has_value());
        EXPECT_TRUE(log.LogFilePath()->find("/savecompact_created_chunks_") != std::string::npos);
        // Visits are counted beside the set because the set hides repeats: only 20000 in both
        // shows that no id was lost or visited twice.
        std::size_t visits = 0;
        log.EnumerateForCleanup([&](const std::string& id) {
            seen.insert(id);
            ++visits;
        });
        EXPECT_EQ(visits, 20000u);
        log.Dispose();
        EXPECT_TRUE(FilesIn(tmp.Path()).empty());
    }
    EXPECT_EQ(seen.size(), 20000u);
}

TEST(CreatedChunkIdLogTest, StaysInMemoryBelowThresholdAndCreatesNoFile) {
    TempDir tmp;
    CreatedChunkIdLog log(tmp.Path(), 0, "", 100);
    log.Record("A1");
    std::vector<std::string> ids;
    log.EnumerateForCleanup([&](const std::string& id) { ids.push_back(id); });
    EXPECT_EQ(ids, std::vector<std::string>{"A1"});
    EXPECT_FALSE(log.LogFilePath().has_value());
    EXPECT_TRUE(FilesIn(tmp.Path()).empty());
}

TEST(ValidatedChunkSetTest, HybridSpillsAfterCountAndKeepsMemoryAnswers) {
    TempDir tmp;
    {
        HybridValidatedChunkSet set(tmp.Path(), SaveService::kValidatedChunksPrefix, 0, 3);
        EXPECT_FALSE(set.TryMarkValidated(""));
        // True means the id is new. The refused empty id and the repeated "a" do not count, so "c"
        // is the third.
        EXPECT_TRUE(set.TryMarkValidated("a"));
        EXPECT_FALSE(set.TryMarkValidated("a"));
        EXPECT_TRUE(set.TryMarkValidated("b"));
        EXPECT_TRUE(set.TryMarkValidated("c"));  // third id: the SQLite set is enabled
        EXPECT_EQ(FilesIn(tmp.Path()).size() >= 1, true);
        // Answers must survive the switch: an "a" forgotten there would come back as new.
        EXPECT_FALSE(set.TryMarkValidated("a"));  // from the memory phase
        EXPECT_TRUE(set.TryMarkValidated("d"));   // goes to SQLite
        EXPECT_FALSE(set.TryMarkValidated("d"));
        set.Dispose();
    }
    EXPECT_TRUE(FilesIn(tmp.Path()).empty());
}

TEST(ValidatedChunkSetTest, SqliteSetCountsAcrossCommitsAndDegradesToTrue) {
    TempDir tmp;
    {
        auto set = SqliteValidatedChunkSet::CreateTemp(tmp.Path(), "", true);
        EXPECT_TRUE(set->DatabasePath().find("/validated_chunks_") != std::string::npos);
        for (int i = 0; i < 20000; ++i) ASSERT_TRUE(set->TryMarkValidated("C" + std::to_string(i)));
        // One of the first ids and the very last, so both old and recent inserts must be found.
        EXPECT_FALSE(set->TryMarkValidated("C5"));
        EXPECT_FALSE(set->TryMarkValidated("C19999"));
        set->Dispose();
    }
    EXPECT_TRUE(FilesIn(tmp.Path()).empty());

    WriteFile(tmp / "blocker", "x");  // a file where the folder should be
    // The path runs through a regular file, so the database can't be created.
    SqliteValidatedChunkSet broken(tmp / "blocker/db.sqlite", true);
    EXPECT_TRUE(broken.IsDegraded());
    EXPECT_TRUE(broken.TryMarkValidated("x"));
    // A degraded set remembers nothing and calls even a repeat new, so a caller repeats work
    // rather than skipping a chunk.
    EXPECT_TRUE(broken.TryMarkValidated("x"));
}

} // namespace
} // namespace kavel::test
