/*
 * Checks SqliteFileMetaCache both through its own calls and through the sqlite3 program, which
 * reads and edits the same database file. Tests about older or damaged rows build them with SQL
 * and then open a cache on the result. Because a read may fill in missing columns, tests that
 * compare Get with GetMany give each its own copy of the database. The rest cover how batches are
 * split into queries, exact path matching, all-or-nothing writes, disposal and use from several
 * threads.
 */
#include "core/Features/Cas/SqliteFileMetaCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/Common/Base/Errors.h"
#include "core/Features/Cas/FileMetaTimeText.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// Runs SQL through the independent sqlite3 tool; returns its output (rows as a|b|c lines).
std::string Sql(const std::string& db, const std::string& sql) {
    // The SQL is passed as one program argument, so its quotes and semicolons need no shell
    // escaping.
    auto result = test::RunProgram("/usr/bin/sqlite3", {db, sql});
    // A failed statement marks the test as failed but does not stop it; the output so far is still
    // returned.
    EXPECT_EQ(result.exitCode, 0) << sql << "\n" << result.err;
    return result.out;
}

// The length can be varied to tell rows apart; the two chunks stay as they are and add up to 3
// bytes, the default length.
FileMetaCacheEntry Entry(const std::string& path, std::int64_t length = 3) {
    FileMetaCacheEntry entry;
    entry.LogicalPath = path;
    entry.Length = length;
    entry.LastWriteTimeUtcTicks = 638501636961234567LL;  // 2024-05-01T12:34:56.1234567Z
    entry.ContentHash = std::string(64, 'A');
    entry.Chunks = {{std::string(64, 'B'), 0, 2}, {std::string(64, 'C'), 2, 1}};
    // SQLite integers are signed, so SQL shows this value as 2^63 + 1 - 2^64 =
    // -9223372036854775807, the number expected in the queries below.
    entry.Inode = 0x8000000000000001ULL;  // all 64 bits are kept
    // Exactly one second, or 10000000 ticks, after the last write, so mixing up the two time
    // columns would show.
    entry.ChangeTimeUtcTicks = 638501636971234567LL;
    return entry;
}

// The five-column table of older databases. A cache opened on it has to add the tick, blob, inode
// and change-time columns itself.
constexpr const char* kOldSchema =
    "CREATE TABLE file_meta_cache (logical_path TEXT PRIMARY KEY, length INTEGER NOT NULL, "
    "last_write_utc TEXT NOT NULL, content_hash TEXT NOT NULL, chunks_json TEXT NOT NULL);";

TEST(SqliteFileMetaCacheTest, NewDatabaseGetsNineColumnsFilledByEveryUpsert) {
    test::TempDir dir;
    std::string db = dir / "store/filemeta.db";
    SqliteFileMetaCache cache(db);
    // The constructor creates the parent folder at once, while the database file waits for the
    // first operation.
    EXPECT_TRUE(test::Exists(dir / "store"));
    EXPECT_FALSE(test::Exists(db));  // not opened before first use

    FileMetaCacheEntry entry = Entry("docs/a b.txt");
    cache.Upsert(entry);
    // Order counts as well as type: the five old columns come first and the four added ones
    // follow.
    EXPECT_EQ(Sql(db, "SELECT group_concat(name || ':' || type, ',') FROM pragma_table_info('file_meta_cache');"),
              "logical_path:TEXT,length:INTEGER,last_write_utc:TEXT,content_hash:TEXT,chunks_json:TEXT,"
              "last_write_utc_ticks:INTEGER,chunks_blob:BLOB,inode:INTEGER,change_utc_ticks:INTEGER\n");
    // The 1 after "blob" is the result of the comparison: the blob holds the same JSON as the text
    // column, stored as a real BLOB.
    EXPECT_EQ(Sql(db, "SELECT logical_path, length, last_write_utc, last_write_utc_ticks, typeof(chunks_blob), "
                      "CAST(chunks_blob AS TEXT) = chunks_json, inode, change_utc_ticks FROM file_meta_cache;"),
              "docs/a b.txt|3|2024-05-01T12:34:56.1234567Z|638501636961234567|blob|1|-9223372036854775807|"
              "638501636971234567\n");
    EXPECT_EQ(Sql(db, "SELECT chunks_json FROM file_meta_cache;"),
              "[{\"ChunkId\":\"" + std::string(64, 'B') + "\",\"Offset\":0,\"Length\":2},{\"ChunkId\":\"" +
                  std::string(64, 'C') + "\",\"Offset\":2,\"Length\":1}]\n");
    // WAL mode is recorded in the database file itself, which is why a separate program can see
    // it.
    EXPECT_EQ(Sql(db, "PRAGMA journal_mode;"), "wal\n");

    EXPECT_EQ(cache.Get("docs/a b.txt"), entry);
    EXPECT_FALSE(cache.Get("docs/missing").has_value());

    // Replacing every column; an empty chunk list is stored as [].
    entry.Length = 0;
    entry.Chunks.clear();
    entry.ContentHash = std::string(64, 'D');
    cache.Upsert(entry);
    // A count of 1 shows that the second Upsert replaced the row with the same path instead of
    // adding another.
    EXPECT_EQ(Sql(db, "SELECT count(*), length, content_hash = '" + std::string(64, 'D') + "', chunks_json, "
                      "CAST(chunks_blob AS TEXT) FROM file_meta_cache;"),
              "1|0|1|[]|[]\n");
    EXPECT_EQ(cache.Get("docs/a b.txt"), entry);
}

TEST(SqliteFileMetaCacheTest, OlderDatabaseIsUpgradedAndBackfilledOnRead) {
    test::TempDir dir;
    std::string db = dir / "filemeta.db";
    // The first row has a time with an offset and chunk keys in another spelling (chunk_id,
    // offset, size); the second has neither a readable time nor readable JSON.
    Sql(db, std::string(kOldSchema) +
                "INSERT INTO file_meta_cache VALUES ('old.txt', 7, '2024-05-01T14:34:56.1234567+02:00', 'H1', "
                "'[{\"chunk_id\":\"K1\",\"offset\":0,\"size\":7}]');"
                "INSERT INTO file_meta_cache VALUES ('bad-time.txt', 1, 'not a time', 'H2', 'not json');");
    for (int batch = 0; batch < 2; ++batch) {
        SCOPED_TRACE(batch ? "GetMany" : "Get");
        std::string copy = dir / ("copy" + std::to_string(batch) + ".db");
        // Each round needs a fresh copy, because the first read fills the new columns and a second
        // round on the same file would no longer meet an old row.
        test::WriteFile(copy, test::ReadFile(db));
        SqliteFileMetaCache cache(copy);
        // Gives both kinds of read the same result type, with an empty map from GetMany standing
        // for a miss, so the checks below serve both rounds.
        auto read = [&](const std::string& path) -> std::optional<FileMetaCacheEntry> {
            if (!batch) return cache.Get(path);
            auto map = cache.GetMany({path});
            if (map.empty()) return std::nullopt;
            return map.at(path);
        };
        auto first = read("old.txt");
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->Length, 7);
        EXPECT_EQ(first->ContentHash, "H1");
        // 14:34:56 at +02:00 is 12:34:56 UTC, so the ticks equal those of the sample entry.
        EXPECT_EQ(first->LastWriteTimeUtcTicks, 638501636961234567LL);
        EXPECT_EQ(first->Chunks, (std::vector<ChunkRef>{{"K1", 0, 7}}));
        EXPECT_TRUE(cache.HasTicksColumn());
        EXPECT_TRUE(cache.HasBlobColumn());
        // The backfill copies the stored JSON as it is; the old key names are not rewritten to
        // ChunkId, Offset and Length.
        EXPECT_EQ(Sql(copy, "SELECT last_write_utc_ticks, CAST(chunks_blob AS TEXT) FROM file_meta_cache WHERE logical_path = 'old.txt';"),
                  "638501636961234567|[{\"chunk_id\":\"K1\",\"offset\":0,\"size\":7}]\n");
        EXPECT_EQ(read("old.txt"), first);  // now from the tick and blob columns

        auto bad = read("bad-time.txt");
        ASSERT_TRUE(bad.has_value());
        // Unreadable text does not turn the row into a miss: the time falls back to the Unix epoch
        // and the chunk list to empty.
        EXPECT_EQ(bad->LastWriteTimeUtcTicks, FileMetaTimeText::kUnixEpochTicks);
        EXPECT_TRUE(bad->Chunks.empty());
    }
}

// Rows of the version before the inode and change time were kept: the two columns are added, and
// every read (one path, a batch) gives such a row without them, so it describes no
// file; the next upsert fills them.
TEST(SqliteFileMetaCacheTest, RowsWrittenWithoutInodeAndChangeTimeDescribeNoFile) {
    test::TempDir dir;
    const std::string original = dir / "filemeta.db";
    FileMetaCacheEntry old = Entry("a.txt");
    // Zero in these two fields is how an entry shows that its row has no stored inode or change
    // time.
    old.Inode = 0;
    old.ChangeTimeUtcTicks = 0;
    // This table already has the tick and blob columns, so the upgrade has just the inode and
    // change-time columns left to add.
    Sql(original, std::string(kOldSchema) +
                      "ALTER TABLE file_meta_cache ADD COLUMN last_write_utc_ticks INTEGER;"
                      "ALTER TABLE file_meta_cache ADD COLUMN chunks_blob BLOB;"
                      "INSERT INTO file_meta_cache VALUES ('a.txt', 3, '2024-05-01T12:34:56.1234567Z', '" +
                      old.ContentHash + "', '[]', 638501636961234567, CAST('[]' AS BLOB));");
    // The row stores an empty chunk list, so the expected entry must have none either.
    old.Chunks.clear();
    for (const char* read : {"Get", "GetMany"}) {
        SCOPED_TRACE(read);
        const std::string db = dir / (std::string(read) + ".db");
        test::WriteFile(db, test::ReadFile(original));
        SqliteFileMetaCache cache(db);
        auto entry = std::string(read) == "GetMany" ? cache.GetMany({"a.txt"}).at("a.txt") : *cache.Get("a.txt");
        EXPECT_TRUE(cache.HasIdentityColumns());
        EXPECT_EQ(entry, old);
        // Length, time, inode 0 and change time 0 all equal the entry's own fields, and the answer
        // must still be no; otherwise a row without an identity would pass for a matching file.
        EXPECT_FALSE(entry.Describes(3, 638501636961234567LL, 0, 0));
        cache.Upsert(Entry("a.txt"));
        EXPECT_EQ(cache.Get("a.txt"), Entry("a.txt"));
        EXPECT_EQ(Sql(db, "SELECT inode, change_utc_ticks FROM file_meta_cache;"), "-9223372036854775807|638501636971234567\n");
    }
}

TEST(SqliteFileMetaCacheTest, BackfillNeverReplacesStoredValues) {
    test::TempDir dir;
    std::string db = dir / "filemeta.db";
    // The stored tick value 5 disagrees with the text time of 2001, so a backfill that recomputed
    // it would be noticed. Only the blob is NULL and may be filled.
    Sql(db, std::string(kOldSchema) +
                "ALTER TABLE file_meta_cache ADD COLUMN last_write_utc_ticks INTEGER;"
                "ALTER TABLE file_meta_cache ADD COLUMN chunks_blob BLOB;"
                "INSERT INTO file_meta_cache VALUES ('a', 1, '2001-01-01T00:00:00.0000000Z', 'H', '[{\"ChunkId\":\"T\"}]', 5, NULL);");
    SqliteFileMetaCache cache(db);
    auto entry = cache.Get("a");
    ASSERT_TRUE(entry.has_value());
    // Offset and Length are absent from the JSON and read as 0.
    EXPECT_EQ(entry->Chunks, (std::vector<ChunkRef>{{"T", 0, 0}}));
    EXPECT_EQ(Sql(db, "SELECT last_write_utc_ticks, CAST(chunks_blob AS TEXT) FROM file_meta_cache;"), "5|[{\"ChunkId\":\"T\"}]\n");
    // This second read finds both columns filled and still returns the stored 5, not the ticks of
    // the text time.
    EXPECT_EQ(cache.Get("a")->LastWriteTimeUtcTicks, 5);
}

// A table the cache cannot upgrade (here a view over the five text columns): reads use the text columns.
TEST(SqliteFileMetaCacheTest, WithoutTheAddedColumnsReadsUseTheTextColumns) {
    test::TempDir dir;
    std::string db = dir / "filemeta.db";
    Sql(db, "CREATE TABLE base (logical_path TEXT PRIMARY KEY, length INTEGER NOT NULL, last_write_utc TEXT NOT NULL, "
            "content_hash TEXT NOT NULL, chunks_json TEXT NOT NULL);"
            "CREATE VIEW file_meta_cache AS SELECT * FROM base;"
            "INSERT INTO base VALUES ('x', 2, '2024-05-01T12:34:56.1234567Z', 'H', '[{\"ChunkId\":\"Q\",\"Offset\":0,\"Length\":2}]');");
    // SQLite cannot add columns to a view, so the upgrade fails here without failing the read, and
    // both column flags stay false.
    SqliteFileMetaCache cache(db);
    auto entry = cache.Get("x");
    ASSERT_TRUE(entry.has_value());
    EXPECT_FALSE(cache.HasTicksColumn());
    EXPECT_FALSE(cache.HasBlobColumn());
    EXPECT_EQ(entry->LastWriteTimeUtcTicks, 638501636961234567LL);
    std::vector<std::string> paths = {"x", "y"};
    // Makes 602 paths, more than the 512 that fit in one IN list, so the large-batch route is also
    // tried with the text columns alone.
    for (int i = 0; i < 600; ++i) paths.push_back("p" + std::to_string(i));
    auto many = cache.GetMany(paths);
    ASSERT_EQ(many.size(), 1u);
    EXPECT_EQ(many.at("x"), *entry);
}

TEST(SqliteFileMetaCacheTest, BatchReadsSliceIntoInListsOrOneJsonEachQuery) {
    test::TempDir dir;
    std::string db = dir / "filemeta.db";
    {
        SqliteFileMetaCache writer(db);
        std::vector<FileMetaCacheEntry> entries;
        // Stores the even numbers alone, 550 rows from f0 to f1098, each with its number as
        // length. Odd paths are therefore misses in the reads below.
        for (int i = 0; i < 1100; i += 2) entries.push_back(Entry("f" + std::to_string(i), i));
        writer.UpsertMany(entries);
    }
    struct Case { std::size_t paths; bool jsonEach; std::int64_t inLists; std::int64_t jsonQueries; };
    // An IN list takes up to 512 paths. Without json_each, 513 paths need two lists and 1025 need
    // three (512 + 512 + 1); with it, anything above 512 becomes a single query.
    for (Case c : {Case{512, true, 1, 0}, Case{513, true, 0, 1}, Case{513, false, 2, 0}, Case{1025, false, 3, 0},
                   Case{1025, true, 0, 1}}) {
        SCOPED_TRACE(std::to_string(c.paths) + (c.jsonEach ? " json_each" : " IN lists"));
        // A new cache for each case starts the query counters at zero.
        SqliteFileMetaCache cache(db, SqliteFileMetaCache::Options{c.jsonEach});
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < c.paths; ++i) paths.push_back("f" + std::to_string(i));
        // Neither the empty path nor the repeated one may use up a place: in the first case the
        // vector holds 514 items, yet one IN list of 512 must do.
        paths.push_back("");
        paths.push_back("f0");  // duplicates are asked for once
        auto found = cache.GetMany(paths);
        EXPECT_EQ(cache.InListQueryCount(), c.inLists);
        EXPECT_EQ(cache.JsonEachQueryCount(), c.jsonQueries);
        // The number of even values below c.paths: 256 for 512, 257 for 513 and 513 for 1025.
        EXPECT_EQ(found.size(), (c.paths + 1) / 2);
        for (std::size_t i = 0; i < c.paths; ++i) {
            std::string path = "f" + std::to_string(i);
            EXPECT_EQ(found.contains(path), i % 2 == 0) << path;
        }
        EXPECT_EQ(found.at("f8").Length, 8);
    }
    SqliteFileMetaCache cache(db);
    // With no path left to ask for, no query is run, as the counter below confirms.
    EXPECT_TRUE(cache.GetMany({}).empty());
    EXPECT_TRUE(cache.GetMany({"", ""}).empty());
    EXPECT_EQ(cache.InListQueryCount(), 0);
}

TEST(SqliteFileMetaCacheTest, PathsCompareExactly) {
    test::TempDir dir;
    SqliteFileMetaCache cache(dir / "filemeta.db");
    cache.Upsert(Entry("a.txt", 1));
    cache.Upsert(Entry("dir\\b.txt", 2));
    EXPECT_FALSE(cache.Get("A.txt").has_value());
    // Upper and lower case, and slash and backslash, make different keys, so two of these four
    // paths are found.
    auto found = cache.GetMany({"A.txt", "a.txt", "dir/b.txt", "dir\\b.txt"});
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at("a.txt").Length, 1);
    EXPECT_EQ(found.at("dir\\b.txt").Length, 2);
    EXPECT_FALSE(found.contains("A.txt"));
}

TEST(SqliteFileMetaCacheTest, RowWithATimeOutOfRangeIsAMiss) {
    test::TempDir dir;
    std::string db = dir / "filemeta.db";
    SqliteFileMetaCache cache(db);
    cache.UpsertMany({Entry("neg"), Entry("big"), Entry("fine")});
    // The first value is below the range and the second is one tick past the end of the year 9999,
    // the smallest value that is too large.
    Sql(db, "UPDATE file_meta_cache SET last_write_utc_ticks = -5 WHERE logical_path = 'neg';"
            "UPDATE file_meta_cache SET last_write_utc_ticks = 3155378976000000000 WHERE logical_path = 'big';");
    EXPECT_FALSE(cache.Get("neg").has_value());
    EXPECT_FALSE(cache.Get("big").has_value());
    // A damaged row is left out by itself; the good row of the same batch is still returned.
    auto found = cache.GetMany({"neg", "big", "fine"});
    EXPECT_EQ(found.size(), 1u);
    EXPECT_TRUE(found.contains("fine"));
}

// A batch read answers as single reads would (older rows backfilled, damaged rows misses, paths
// exact), each on a copy of its own.
TEST(SqliteFileMetaCacheTest, BatchReadAnswersAsSingleReadsWould) {
    test::TempDir dir;
    const std::string original = dir / "filemeta.db";
    Sql(original, std::string(kOldSchema) +
                      "INSERT INTO file_meta_cache VALUES ('old.txt', 7, '2024-05-01T14:34:56.1234567+02:00', 'H1', "
                      "'[{\"chunk_id\":\"K1\",\"offset\":0,\"size\":7}]');"
                      "INSERT INTO file_meta_cache VALUES ('bad-time.txt', 1, 'not a time', 'H2', 'not json');");
    {
        // The block ends the writer's life before the files are copied. In WAL mode recent rows
        // can sit in a separate log, which SQLite folds into the main file when the last
        // connection closes, and only the main file is copied.
        SqliteFileMetaCache writer(original);
        writer.UpsertMany({Entry("fine"), Entry("neg"), Entry("Fine")});
    }
    Sql(original, "UPDATE file_meta_cache SET last_write_utc_ticks = -5 WHERE logical_path = 'neg';");
    const std::string single = dir / "single.db";
    const std::string batch = dir / "batch.db";
    test::WriteFile(single, test::ReadFile(original));
    test::WriteFile(batch, test::ReadFile(original));
    SqliteFileMetaCache bySingle(single);
    SqliteFileMetaCache byBatch(batch);

    // Mixes rows to backfill, a damaged row, spellings that differ in case, a missing path and an
    // empty one.
    const std::vector<std::string> paths = {"old.txt", "bad-time.txt", "fine", "Fine", "FINE", "neg", "missing", ""};
    const auto rows = byBatch.GetMany(paths);
    EXPECT_EQ(Sql(batch, "SELECT last_write_utc_ticks, CAST(chunks_blob AS TEXT) FROM file_meta_cache WHERE logical_path = 'old.txt';"),
              "638501636961234567|[{\"chunk_id\":\"K1\",\"offset\":0,\"size\":7}]\n");
    // Built from single reads, where a miss adds nothing, so the comparison covers both which
    // paths are found and what each entry holds.
    std::unordered_map<std::string, FileMetaCacheEntry> expected;
    for (const auto& path : paths) {
        if (auto entry = bySingle.Get(path)) expected.emplace(path, *entry);
    }
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(rows.size(), 4u);  // old.txt, bad-time.txt, fine, Fine
    EXPECT_EQ(byBatch.GetMany(paths), rows);  // the backfilled row reads the same
}

TEST(SqliteFileMetaCacheTest, BatchUpsertIsAllOrNothing) {
    test::TempDir dir;
    std::string db = dir / "filemeta.db";
    SqliteFileMetaCache empty(db);
    // An empty batch returns before the database is opened, so no file appears.
    empty.UpsertMany({});
    EXPECT_FALSE(test::Exists(db));

    SqliteFileMetaCache cache(db);
    cache.Upsert(Entry("before"));
    // The trigger refuses one path, which stands second in the batch below, after a row that was
    // already inserted.
    Sql(db, "CREATE TRIGGER refuse BEFORE INSERT ON file_meta_cache WHEN NEW.logical_path = 'bad' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_THROW(cache.UpsertMany({Entry("one"), Entry("bad"), Entry("two")}), SqliteError);
    // "one" had gone in before the refusal, so its absence shows that the whole transaction was
    // rolled back.
    EXPECT_EQ(Sql(db, "SELECT group_concat(logical_path) FROM file_meta_cache;"), "before\n");

    CancellationSource source;
    // The token is cancelled before the call, so the batch must stop without leaving a row; the
    // count stays at 1.
    source.Cancel();
    EXPECT_THROW(cache.UpsertMany({Entry("one")}, source.Token()), OperationCanceledError);
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM file_meta_cache;"), "1\n");
}

TEST(SqliteFileMetaCacheTest, DisposedCacheRefusesWork) {
    test::TempDir dir;
    SqliteFileMetaCache cache(dir / "filemeta.db");
    cache.Upsert(Entry("a"));
    ASSERT_TRUE(cache.Get("a").has_value());
    cache.Dispose();
    // A second Dispose must be accepted without an error.
    cache.Dispose();
    // Written as try and catch, not EXPECT_THROW, because the message must also name the class.
    try {
        cache.Get("a");
        FAIL();
    } catch (const ObjectDisposedError& e) {
        EXPECT_NE(std::string(e.what()).find("SqliteFileMetaCache"), std::string::npos);
    }
    EXPECT_THROW(cache.GetMany({"a"}), ObjectDisposedError);
    EXPECT_THROW(cache.Upsert(Entry("b")), ObjectDisposedError);
    EXPECT_THROW(cache.UpsertMany({Entry("b")}), ObjectDisposedError);
    // A path of blanks alone is refused by the constructor, before any database work.
    EXPECT_THROW(SqliteFileMetaCache(" "), ArgumentError);
}

TEST(SqliteFileMetaCacheTest, ConcurrentReadersAndWriters) {
    test::TempDir dir;
    SqliteFileMetaCache cache(dir / "filemeta.db");
    std::vector<FileMetaCacheEntry> initial;
    for (int i = 0; i < 200; ++i) initial.push_back(Entry("f" + std::to_string(i), i));
    cache.UpsertMany(initial);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Thread 0 writes, threads 1 to 5 read. The readers step through the paths by 2 to 6, which
    // gives batches of 100, 67, 50, 40 and 34 paths.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int round = 0; round < 30; ++round) {
                    if (t == 0) {
                        // The writer adds new paths and leaves f0 to f199 alone, so the readers
                        // can expect exact counts and lengths throughout.
                        cache.Upsert(Entry("new" + std::to_string(round), round));
                        continue;
                    }
                    std::vector<std::string> paths;
                    for (int i = 0; i < 200; i += 1 + t) paths.push_back("f" + std::to_string(i));
                    auto found = cache.GetMany(paths);
                    if (found.size() != paths.size()) ++failures;
                    if (cache.Get("f" + std::to_string(round))->Length != round) ++failures;
                }
            } catch (...) {
                // An exception that left the thread function would end the whole program, so it is
                // counted as a failure instead.
                ++failures;
            }
        });
    }
    // The threads use the cache and the counter by reference, so they must finish before either is
    // read for the result or destroyed.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(cache.Get("new29")->Length, 29);
}

} // namespace
} // namespace kavel
