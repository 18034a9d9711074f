/*
 * Checks a cache that keeps new file entries in memory in front of another cache until they are
 * committed. A fake inner cache counts calls and can fail on demand, which shows when reads and
 * writes pass through; a real SQLite database shows what ends up on disk. Entries go in through
 * Upsert, shadow the inner rows on reads, and reach the inner cache through Commit or
 * CommitAndDispose. Disposing without a commit drops them, and later reads, writes and commits
 * throw.
 */
#include "core/Features/Cas/StagedFileMetaCache.h"

#include <gtest/gtest.h>

#include <map>

#include "core/Common/Base/Errors.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Cas/SqliteFileMetaCache.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

FileMetaCacheEntry Entry(const std::string& path, std::int64_t length) {
    FileMetaCacheEntry entry;
    entry.LogicalPath = path;
    entry.Length = length;
    entry.LastWriteTimeUtcTicks = 638501636961234567LL;
    // The hash is derived from the length, so length 5 gives "H5" and entries that differ in
    // length differ in content hash too.
    entry.ContentHash = "H" + std::to_string(length);
    return entry;
}

// An inner cache without batch reads that records what it is asked.
struct FakeCacheLog {
    int gets = 0;
    int upserts = 0;
    bool disposed = false;
    // Counts down to one failure: with 3, the first two upserts succeed, the third throws, and
    // later ones succeed again because the counter rests at 0. Starting at 0 never fails.
    int failUpsertsLeft = 0;
    std::map<std::string, FileMetaCacheEntry> rows;
};

class FakeCache final : public IFileMetaCache {
public:
    explicit FakeCache(FakeCacheLog& log) : m_log(log) {}
    ~FakeCache() override { m_log.disposed = true; }
    std::optional<FileMetaCacheEntry> Get(const std::string& path, const CancellationToken&) override {
        ++m_log.gets;
        auto it = m_log.rows.find(path);
        if (it == m_log.rows.end()) return std::nullopt;
        return it->second;
    }
    void Upsert(const FileMetaCacheEntry& entry, const CancellationToken&) override {
        // Throws before the upsert count and the rows are touched, so a failed write leaves no
        // trace in either.
        if (m_log.failUpsertsLeft > 0 && --m_log.failUpsertsLeft == 0) throw IoError("disk trouble");
        ++m_log.upserts;
        m_log.rows[entry.LogicalPath] = entry;
    }

private:
    // Held by reference because the staged cache owns and destroys the fake; the log, declared
    // before it in the tests, survives to be inspected.
    FakeCacheLog& m_log;
};

TEST(StagedFileMetaCacheTest, StagedEntriesShadowTheInnerCache) {
    FakeCacheLog log;
    log.rows["inner.txt"] = Entry("inner.txt", 1);
    StagedFileMetaCache staged(std::make_unique<FakeCache>(log), false);
    staged.Upsert(Entry("a.txt", 5));
    staged.Upsert(Entry("a.txt", 6));  // the later entry wins
    staged.Upsert(Entry("A.txt", 7));  // another path: keys compare exactly
    EXPECT_EQ(staged.StagedCount(), 2u);
    // Answered from the staged entries alone, hence no read of the inner cache afterwards.
    EXPECT_EQ(staged.Get("a.txt")->Length, 6);
    EXPECT_EQ(log.gets, 0);
    EXPECT_EQ(staged.Get("inner.txt")->Length, 1);
    EXPECT_FALSE(staged.Get("nowhere").has_value());
    EXPECT_EQ(log.upserts, 0);

    // Of the four paths, two come from the staged entries and one from the inner cache; the path
    // known to neither is left out of the map.
    auto found = staged.GetMany({"a.txt", "inner.txt", "nowhere", "A.txt"});
    EXPECT_EQ(found.size(), 3u);
    EXPECT_EQ(found.at("a.txt").Length, 6);
    EXPECT_EQ(found.at("A.txt").Length, 7);
    EXPECT_EQ(found.at("inner.txt").Length, 1);
}

TEST(StagedFileMetaCacheTest, FullRescanNeverReadsTheInnerCacheButStillCommits) {
    FakeCacheLog log;
    log.rows["inner.txt"] = Entry("inner.txt", 1);
    // With true as the second argument, reads see staged entries only: the row for inner.txt
    // exists but is reported as absent.
    StagedFileMetaCache staged(std::make_unique<FakeCache>(log), true);
    staged.Upsert(Entry("new.txt", 2));
    EXPECT_FALSE(staged.Get("inner.txt").has_value());
    auto found = staged.GetMany({"inner.txt", "new.txt"});
    EXPECT_EQ(found.size(), 1u);
    EXPECT_TRUE(found.contains("new.txt"));
    EXPECT_EQ(log.gets, 0);
    staged.Commit();
    EXPECT_EQ(log.rows.at("new.txt").Length, 2);
}

TEST(StagedFileMetaCacheTest, CommitWritesOnceAndRetriesEverythingAfterAFailure) {
    FakeCacheLog log;
    StagedFileMetaCache staged(std::make_unique<FakeCache>(log), false);
    staged.Commit();
    EXPECT_EQ(log.upserts, 0);

    for (int i = 0; i < 5; ++i) staged.Upsert(Entry("f" + std::to_string(i), i));
    // The third write fails, so two rows have already reached the fake when Commit throws. The
    // staged set must keep its five entries, because the retry writes them again from the start;
    // repeating the first two is harmless, as an upsert replaces the row of the same path.
    log.failUpsertsLeft = 3;
    EXPECT_THROW(staged.Commit(), IoError);
    EXPECT_EQ(staged.StagedCount(), 5u);
    staged.Commit();
    EXPECT_EQ(log.rows.size(), 5u);
    EXPECT_EQ(staged.StagedCount(), 0u);
    int upserts = log.upserts;
    staged.Commit();
    EXPECT_EQ(log.upserts, upserts);
}

TEST(StagedFileMetaCacheTest, OverTheDatabaseCommitIsOneBatchAndDisposeDiscards) {
    test::TempDir dir;
    std::string db = dir / "filemeta.db";
    {
        StagedFileMetaCache staged(std::make_unique<SqliteFileMetaCache>(db), false);
        staged.Commit();
        EXPECT_FALSE(test::Exists(db));  // nothing staged: the database is not even opened
        staged.Upsert(Entry("a", 1));
        staged.Upsert(Entry("b", 2));
        staged.Commit();
        EXPECT_EQ(staged.Get("a")->Length, 1);  // now from the database
        // Staged after the commit and never committed, so c must be missing when the database is
        // reopened below.
        staged.Upsert(Entry("c", 3));
        staged.Dispose();
        // A second Dispose does nothing, unlike the calls below, which throw an error naming the
        // class.
        staged.Dispose();
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { staged.Get("a"); }, [&] { staged.Upsert(Entry("d", 4)); }, [&] { staged.GetMany({"a"}); },
                 [&] { staged.Commit(); }}) {
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const ObjectDisposedError& e) {
                EXPECT_NE(std::string(e.what()).find("StagedFileMetaCache"), std::string::npos);
            }
        }
    }
    SqliteFileMetaCache check(db);
    auto rows = check.GetMany({"a", "b", "c"});
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows.contains("c"));
    EXPECT_THROW(StagedFileMetaCache(nullptr, false), ArgumentNullError);
}

TEST(StagedFileMetaCacheTest, CommitAndDisposeWritesInKeyOrderAndDisposesEvenWhenItFails) {
    test::TempDir dir;
    std::string db = dir / "filemeta.db";
    {
        StagedFileMetaCache seed(std::make_unique<SqliteFileMetaCache>(db), false);
        seed.Upsert(Entry("b", 1));
        seed.CommitAndDispose();
    }
    {
        StagedFileMetaCache staged(std::make_unique<SqliteFileMetaCache>(db), false);
        ASSERT_TRUE(staged.Get("b"));
        // Key order makes the writes a, b, c, d. Row b exists from the seeding and keeps its low
        // rowid, while a, c and d get new ones after it, so reading by rowid gives b, a, c, d.
        // Deleting and inserting b again would have put it behind a.
        for (const char* path : {"d", "b", "a", "c"}) staged.Upsert(Entry(path, 9));
        staged.CommitAndDispose();
        EXPECT_THROW(staged.Get("a"), ObjectDisposedError);
        EXPECT_THROW(staged.CommitAndDispose(), ObjectDisposedError);
    }
    auto connection = SqliteConnection::Open(db, SqliteOpenMode::ReadOnly);
    auto rows = connection.Prepare("SELECT logical_path, length FROM file_meta_cache ORDER BY rowid");
    std::string order;
    while (rows.Step()) order += rows.GetText(0) + std::to_string(rows.GetInt64(1)) + " ";
    EXPECT_EQ(order, "b9 a9 c9 d9 ");  // the stored row updated in place, the new ones in key order

    FakeCacheLog log;
    // x is written and y throws. The inner cache must be released all the same, and the staged
    // cache must count as disposed from then on.
    log.failUpsertsLeft = 2;
    StagedFileMetaCache failing(std::make_unique<FakeCache>(log), false);
    failing.Upsert(Entry("x", 1));
    failing.Upsert(Entry("y", 2));
    EXPECT_THROW(failing.CommitAndDispose(), IoError);
    EXPECT_TRUE(log.disposed);
    EXPECT_THROW(failing.Get("x"), ObjectDisposedError);
}

TEST(StagedFileMetaCacheTest, DisposeDisposesTheInnerCache) {
    FakeCacheLog log;
    auto staged = std::make_unique<StagedFileMetaCache>(std::make_unique<FakeCache>(log), false);
    staged->Upsert(Entry("x", 1));
    // The staged cache object is still alive here, so the flag can only come from Dispose
    // releasing the inner cache.
    staged->Dispose();
    EXPECT_TRUE(log.disposed);
    EXPECT_EQ(log.upserts, 0);
}

} // namespace
} // namespace kavel
