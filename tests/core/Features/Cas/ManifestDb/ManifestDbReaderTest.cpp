/*
 * Checks the parts of the reader that the other operations rest on: opening the database
 * read-only, probing its schema and choosing a snapshot by position or by id. The fixture writes
 * through its own connection while the reader opens the same file by path, so a test can change
 * the database between two reads. The first schema a reader sees stays with it, and tests that
 * need a fresh view therefore build a new reader. Further tests damage the indexes, share one
 * reader between threads and hold a write lock, and the selections must come out the same.
 */
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/Common/Base/Errors.h"
#include "tests/core/Features/Cas/ManifestDb/ManifestDbReaderFixture.h"
#include "tests/support/IndexDamage.h"

namespace kavel {
namespace {

using test::ManifestFixture;
using test::MessageOf;

// Constructing the reader on an absent file succeeds, and the error comes with the first
// operation. The streams are advanced with Next() because they may put off their work until a row
// is asked for.
TEST(ManifestDbReaderTest, MissingDatabaseFailsEveryOperationAndCreatesNothing) {
    test::TempDir dir;
    const std::string path = dir / "store/manifests/manifest.db";
    ManifestDbReader reader(path);
    const std::string expected = "Manifest DB not found at '" + path + "'.";
    const std::vector<std::function<void()>> operations = {
        [&] { reader.ResolveLatestSnapshot("main", 0); },
        [&] { reader.ResolveSnapshotById("main", "abc"); },
        [&] { reader.GetSnapshotHeader(1); },
        [&] { reader.ListSnapshotsLite(std::nullopt, true); },
        [&] { reader.ReadContentChunkIdsByContentHashes({"A"}); },
        [&] { reader.EnumerateTreeEntries("ROOT", true).Next(); },
        [&] { reader.EnumerateFilesAndSymlinksForDiff(1, {}, true).Next(); },
    };
    for (const auto& operation : operations) EXPECT_EQ(MessageOf<FileNotFoundError>(operation), expected);
    EXPECT_FALSE(test::Exists(path));
    // The parent folders are checked as well as the file, since an open that prepared the place
    // for a new database would leave them behind.
    EXPECT_FALSE(test::Exists(dir / "store"));
}

// The relative path is resolved and cleaned: some/.. cancels out and the single dot goes, which
// leaves the working folder followed by store/manifest.db. None of these folders has to exist for
// that.
TEST(ManifestDbReaderTest, ConstructorRejectsBlankPathAndMakesPathAbsolute) {
    for (const char* blank : {"", "  ", "\t"}) {
        EXPECT_EQ(MessageOf<ArgumentNullError>([&] { ManifestDbReader reader(blank); }),
                  "Value cannot be null.");
    }
    ManifestDbReader reader("some/../store/./manifest.db");
    EXPECT_TRUE(reader.DbPath().starts_with('/'));
    EXPECT_TRUE(reader.DbPath().ends_with("/store/manifest.db")) << reader.DbPath();
    EXPECT_EQ(reader.DbPath().find(".."), std::string::npos);
}

// An insert has to fail, and query_only has to be on as well, so the connection refuses writes by
// its own setting and not just because this one statement failed.
TEST(ManifestDbReaderTest, ConnectionsAreReadOnly) {
    ManifestFixture fixture;
    ManifestDbReader reader(fixture.DbPath());
    auto connection = reader.OpenConnection();
    EXPECT_THROW(connection.Execute("INSERT INTO contents VALUES('X', 1, 1);"), SqliteError);
    EXPECT_EQ(connection.QueryInt64("PRAGMA query_only;"), 1);
}

// The two layouts set nearly opposite flags, so a flag wired to the wrong table or column breaks
// one of the comparisons. Column names are matched without regard to case, as SQLite treats them:
// PATH_KEY sets FilesHasPathKey.
TEST(ManifestDbReaderTest, SchemaProbeReportsCurrentAndOlderLayouts) {
    ManifestFixture current;
    ManifestDbReader reader(current.DbPath());
    auto connection = reader.OpenConnection();
    // The flags left out, for path_key and file_id, belong to the older layout and stay false
    // here. A new flag whose column is in the current schema has to be added to this list.
    ManifestDbSchemaInfo all;
    all.SnapshotsHasIsWindows = all.SnapshotsHasCaseSensitive = all.SnapshotsHasStatus = true;
    all.SnapshotsHasVersion = all.SnapshotsHasSnapshotRootRel = all.SnapshotsHasCreatedUtcTicks = true;
    all.SnapshotsHasRootTreeHash = all.SnapshotsHasFileCount = all.SnapshotsHasDirCount = true;
    all.SnapshotsHasSymlinkCount = all.SnapshotsHasTotalBytes = true;
    all.TreesHasEntryCount = all.TreesHasPayload = all.ContentsHasBytes = true;
    all.ContentChunksHasChunkId = all.ContentChunksHasChunkLen = true;
    EXPECT_EQ(reader.EnsureSchema(connection), all) << reader.EnsureSchema(connection).ToString();

    ManifestFixture older(
        "CREATE TABLE snapshots (seq INTEGER PRIMARY KEY, SPACE TEXT, Snapshot_Id TEXT);"
        "CREATE TABLE files (seq INTEGER, path TEXT, PATH_KEY TEXT, file_id INTEGER);"
        "CREATE TABLE file_chunks (file_id INTEGER);"
        "CREATE TABLE dirs (seq INTEGER, path TEXT);");
    // ProbeSchema looks at the connection it is given and needs no reader, so it is called here on
    // a connection that was opened directly.
    auto olderConnection = SqliteConnection::Open(older.DbPath(), SqliteOpenMode::ReadOnly);
    ManifestDbSchemaInfo legacy;
    legacy.FilesHasPathKey = legacy.FilesHasFileId = legacy.FileChunksHasFileId = true;
    EXPECT_EQ(ManifestDbReader::ProbeSchema(olderConnection), legacy);
}

// A reader probes the schema once and builds its later queries on that record. A migration during
// its life is therefore not noticed, and the result stays as it would have been before.
TEST(ManifestDbReaderTest, ReaderKeepsItsFirstSchemaRecord) {
    ManifestFixture fixture("CREATE TABLE snapshots (seq INTEGER PRIMARY KEY, space TEXT, snapshot_id TEXT);");
    fixture.Db().Execute("INSERT INTO snapshots VALUES(1, 'main', 'a'), (2, 'main', 'b');");
    ManifestDbReader reader(fixture.DbPath());
    EXPECT_EQ(reader.ResolveLatestSnapshot("main", 0).Seq, 2);

    // A writer adds the status column and marks the newest row pending: this reader still counts
    // every row, a new reader sees the filter.
    fixture.Db().Execute("ALTER TABLE snapshots ADD COLUMN status INTEGER NOT NULL DEFAULT 1;"
                         "UPDATE snapshots SET status = 0 WHERE seq = 2;");
    // The old record has no status column, so the pending seq 2 still counts as the latest. The
    // new reader on the next line finds the column, filters on it and gets seq 1.
    EXPECT_EQ(reader.ResolveLatestSnapshot("main", 0).Seq, 2);
    EXPECT_EQ(ManifestDbReader(fixture.DbPath()).ResolveLatestSnapshot("main", 0).Seq, 1);
}

// Two levels are taken off the path and trees is appended. For /a/manifest.db the folder is /a and
// its parent is the root, which gives /trees. With /manifest.db or a bare file name there is no
// second level to take off, so the result is empty.
TEST(ManifestDbReaderTest, TreeStoreRootIsNextToTheDatabaseFolder) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/ws/.kavel/store/manifests/manifest.db", "/ws/.kavel/store/trees"},
        {"/a/manifest.db", "/trees"},
        {"/manifest.db", std::nullopt},
        {"manifest.db", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(ManifestDbReader::TryGetTreeStoreRootFromDbPath(path), expected) << path;
    }
}

// The offset counts completed rows of one space from the highest seq down: 12, 9 and 5 for main.
// The row of the other space at 10 and the pending row at 13 take no position. Three rows make @2
// the last valid selector, which is the number in the error text.
TEST(ManifestDbReaderTest, ResolveLatestCountsCompletedSnapshotsNewestFirst) {
    ManifestFixture fixture;
    fixture.AddSnapshot("main", "s5", 1, "R", true, 5);
    fixture.AddSnapshot("main", "s9", 1, "R", true, 9);
    fixture.AddSnapshot("other", "o10", 1, "R", true, 10);
    fixture.AddSnapshot("main", "s12", 1, "R", true, 12);
    fixture.AddSnapshot("main", "pending", 0, std::nullopt, true, 13);
    fixture.AddSnapshot("lonely", "p", 0, std::nullopt, true, 14);
    ManifestDbReader reader(fixture.DbPath());

    EXPECT_EQ(reader.ResolveLatestSnapshot("main", 0), (ManifestSnapshotRef{12, "s12"}));
    EXPECT_EQ(reader.ResolveLatestSnapshot("main", 1), (ManifestSnapshotRef{9, "s9"}));
    EXPECT_EQ(reader.ResolveLatestSnapshot("main", 2), (ManifestSnapshotRef{5, "s5"}));
    EXPECT_EQ(MessageOf<InvalidOperationError>([&] { reader.ResolveLatestSnapshot("main", 3); }),
              "Snapshot selector '@3' is out of range for space 'main'. Max is '@2'.");
    // A space with nothing but pending rows gives the same message as a space that does not exist.
    EXPECT_EQ(MessageOf<InvalidOperationError>([&] { reader.ResolveLatestSnapshot("lonely", 0); }),
              "No snapshots found for space 'lonely'.");
    EXPECT_EQ(MessageOf<InvalidOperationError>([&] { reader.ResolveLatestSnapshot("nope", 0); }),
              "No snapshots found for space 'nope'.");
    // A pending row is still found by its id.
    EXPECT_EQ(reader.ResolveSnapshotById("lonely", "p").Seq, 14);

    EXPECT_EQ(MessageOf<ArgumentNullError>([&] { reader.ResolveLatestSnapshot(" ", 0); }),
              "Value cannot be null.");
    EXPECT_THROW(reader.ResolveLatestSnapshot("main", -1), ArgumentOutOfRangeError);
}

// The trimmed text is first compared as a whole id, and the prefix search follows when that finds
// nothing. This order lets abc be selected although abcd starts with it; with the prefix search
// alone it would be ambiguous.
TEST(ManifestDbReaderTest, ResolveByIdTakesExactIdThenUniquePrefix) {
    ManifestFixture fixture;
    fixture.AddSnapshot("main", "20260101T101010Z-aaaa");
    fixture.AddSnapshot("main", "20260101T101010Z-aabb");
    fixture.AddSnapshot("main", "20260101T101010Z-aacc");
    fixture.AddSnapshot("main", "20260202T000000Z-ffff");
    fixture.AddSnapshot("main", "abc");
    fixture.AddSnapshot("main", "abcd");
    fixture.AddSnapshot("other", "20260202T000000Z-ffff");
    ManifestDbReader reader(fixture.DbPath());

    struct Case {
        std::string input;
        std::string expectedId;
    };
    const std::vector<Case> found = {
        {"20260202T000000Z-ffff", "20260202T000000Z-ffff"},
        {"  20260202T000000Z-ffff\t", "20260202T000000Z-ffff"},  // surrounding blanks are trimmed
        {"20260202t000000z-ffff", "20260202T000000Z-ffff"},      // lower case: found as a prefix
        {"20260202", "20260202T000000Z-ffff"},
        {"20260101T101010Z-aab", "20260101T101010Z-aabb"},
        {"abc", "abc"},  // exact beats the longer id it prefixes
    };
    for (const auto& c : found) EXPECT_EQ(reader.ResolveSnapshotById("main", c.input).SnapshotId, c.expectedId);
    // The same id exists in two spaces. The seqs, 7 for other and 4 for main, show that the space
    // restricts the lookup.
    EXPECT_EQ(reader.ResolveSnapshotById("other", "20260202T000000Z-ffff").Seq, 7);
    EXPECT_EQ(reader.ResolveSnapshotById("main", "20260202T000000Z-ffff").Seq, 4);

    // Three ids start with this text, but the message cites just two of them, in descending order,
    // so aaaa is not named.
    EXPECT_EQ(MessageOf<InvalidOperationError>([&] { reader.ResolveSnapshotById("main", "20260101T101010Z-aa"); }),
              "Snapshot prefix '20260101T101010Z-aa' is ambiguous in space 'main'. Examples: "
              "'20260101T101010Z-aacc', '20260101T101010Z-aabb'.");
    // The lookup ignores surrounding white space; the message names the text as given.
    EXPECT_EQ(MessageOf<InvalidOperationError>([&] { reader.ResolveSnapshotById("main", " zz "); }),
              "Snapshot ' zz ' not found in space 'main'.");
    // The space name is used as given.
    EXPECT_EQ(MessageOf<InvalidOperationError>([&] { reader.ResolveSnapshotById(" main", "abc"); }),
              "Snapshot 'abc' not found in space ' main'.");
    EXPECT_EQ(MessageOf<ArgumentNullError>([&] { reader.ResolveSnapshotById("main", " "); }),
              "Value cannot be null.");
}

// Prefixes come from users and may hold characters that LIKE gives a meaning. Read as a pattern,
// 2026_ would match 2026X01 and b% would match back\slash, and a wrong snapshot would be chosen
// without an error.
TEST(ManifestDbReaderTest, PrefixIsMatchedLiterally) {
    ManifestFixture fixture;
    fixture.AddSnapshot("main", "2026X01");
    fixture.AddSnapshot("main", "ab%cd");
    fixture.AddSnapshot("main", "a_b");
    fixture.AddSnapshot("main", "back\\slash");
    ManifestDbReader reader(fixture.DbPath());

    // As LIKE wildcards each of these would match one or more ids.
    for (const char* text : {"2026_", "%", "_", "a%", "2026%01", "b%"}) {
        EXPECT_EQ(MessageOf<InvalidOperationError>([&] { reader.ResolveSnapshotById("main", text); }),
                  std::string("Snapshot '") + text + "' not found in space 'main'.");
    }
    EXPECT_EQ(reader.ResolveSnapshotById("main", "ab%").SnapshotId, "ab%cd");
    // Matching literally does not mean matching by case: A_ still finds a_b.
    EXPECT_EQ(reader.ResolveSnapshotById("main", "A_").SnapshotId, "a_b");
    EXPECT_EQ(reader.ResolveSnapshotById("main", "back\\").SnapshotId, "back\\slash");
}

TEST(ManifestDbReaderTest, ExactIdStoredTwiceIsReported) {
    // Older databases had no uniqueness constraint on (space, snapshot_id).
    ManifestFixture fixture("CREATE TABLE snapshots (seq INTEGER PRIMARY KEY, space TEXT, snapshot_id TEXT);");
    fixture.Db().Execute("INSERT INTO snapshots VALUES(1, 'main', 'dup'), (2, 'main', 'dup');");
    ManifestDbReader reader(fixture.DbPath());
    // Two exact matches are an error and are not settled by taking the newer seq, because the
    // caller could not tell which of the two was meant.
    EXPECT_EQ(MessageOf<InvalidOperationError>([&] { reader.ResolveSnapshotById("main", "dup"); }),
              "SnapshotId 'dup' is not unique in space 'main'.");
    // Without a status column every row of the space counts for "@N".
    EXPECT_EQ(reader.ResolveLatestSnapshot("main", 1).Seq, 1);
}

// Damaged pages of both indexes of snapshots that file every row under another space: each
// selection still gives the rows of the table (a read through either index would find no row of
// main, or another row's id and seq), and nothing fails.
TEST(ManifestDbReaderTest, SnapshotSelectionsReadTheTableNotItsIndexes) {
    ManifestFixture fixture;
    fixture.Db().Execute("CREATE INDEX ix_snapshots_space_status_seq ON snapshots(space, status, seq);");
    // Seqs 1 to 6 follow the order of these calls. Seq 2 belongs to another space, seq 5 is
    // pending and seq 6 has status 2. The completed rows of main are therefore 4, 3 and 1, which
    // is the order expected in the lists below.
    fixture.AddSnapshot("main", "20260101T000000000Z_a");
    fixture.AddSnapshot("other", "20260102T000000000Z_o");
    fixture.AddSnapshot("main", "20260103T000000000Z_b");
    fixture.AddSnapshot("main", "20260104T000000000Z_c");
    fixture.AddSnapshot("main", "20260105T000000000Z_p", 0);
    fixture.AddSnapshot("main", "20260103T000000000Z_bx", 2);  // b is its prefix: b is found as the exact id
    // Writes the result of every selection into one string, error messages included, so that the
    // state before and after the damage can be compared at once. The reader is created inside, so
    // the second run opens the file anew and cannot reuse anything from the first.
    const auto selections = [&] {
        ManifestDbReader reader(fixture.DbPath());
        std::string text;
        const auto add = [&](const std::string& id, std::int64_t seq) { text += id + "=" + std::to_string(seq) + " "; };
        for (int n = 0; n < 3; ++n) {
            const auto ref = reader.ResolveLatestSnapshot("main", n);
            add("@" + std::to_string(n) + ":" + ref.SnapshotId, ref.Seq);
        }
        text += MessageOf<InvalidOperationError>([&] { reader.ResolveLatestSnapshot("main", 3); }) + " ";
        // Covers both ways to find an id: the first two are exact, one of them pending, and the
        // last two are prefixes.
        for (const char* id : {"20260103T000000000Z_b", "20260105T000000000Z_p", "20260104", "20260101T"}) {
            const auto ref = reader.ResolveSnapshotById("main", id);
            add(std::string(id) + ":" + ref.SnapshotId, ref.Seq);
        }
        // This prefix fits a row of the space other, so a lookup that lost its space condition
        // would find it.
        text += MessageOf<InvalidOperationError>([&] { reader.ResolveSnapshotById("main", "20260102"); }) + " ";
        for (const auto& ref : reader.ListLatestSnapshots("main")) add("latest:" + ref.SnapshotId, ref.Seq);
        for (const auto& ref : reader.ListLatestSnapshots("main", 2)) add("latest2:" + ref.SnapshotId, ref.Seq);
        for (const auto& row : reader.ListLatestSnapshotsLite("main", 2)) add("page:" + row.SnapshotId, row.Seq);
        for (const auto& id : reader.ListSnapshotIdsBySpaceOrderedByIdDesc("main", 2)) text += "id:" + id + " ";
        for (const auto& row : reader.ListSnapshotsLite("main", false)) add("lite:" + row.SnapshotId, row.Seq);
        for (const auto& row : reader.ListSnapshotsLite(std::nullopt, true)) add("all:" + row.SnapshotId, row.Seq);
        return text;
    };
    const std::string whole = selections();
    EXPECT_EQ(whole,
              "@0:20260104T000000000Z_c=4 @1:20260103T000000000Z_b=3 @2:20260101T000000000Z_a=1 "
              "Snapshot selector '@3' is out of range for space 'main'. Max is '@2'. "
              "20260103T000000000Z_b:20260103T000000000Z_b=3 20260105T000000000Z_p:20260105T000000000Z_p=5 "
              "20260104:20260104T000000000Z_c=4 20260101T:20260101T000000000Z_a=1 "
              "Snapshot '20260102' not found in space 'main'. "
              "latest:20260104T000000000Z_c=4 latest:20260103T000000000Z_b=3 latest:20260101T000000000Z_a=1 "
              "latest2:20260104T000000000Z_c=4 latest2:20260103T000000000Z_b=3 "
              "page:20260104T000000000Z_c=4 page:20260103T000000000Z_b=3 "
              "id:20260104T000000000Z_c id:20260103T000000000Z_b "
              "lite:20260104T000000000Z_c=4 lite:20260103T000000000Z_b=3 lite:20260101T000000000Z_a=1 "
              "all:20260104T000000000Z_c=4 all:20260103T000000000Z_b=3 all:20260102T000000000Z_o=2 "
              "all:20260101T000000000Z_a=1 ");

    // Lets go of the fixture's own connection before the file is altered underneath it.
    fixture.Db() = SqliteConnection();
    const std::string elsewhere = "UPDATE snapshots SET space = 'elsewhere';";
    test::DamageIndex(fixture.DbPath(), "ix_snapshots_space_status_seq", elsewhere);
    // (The copy drops the index damaged already, which the update could not find its entries in.)
    test::DamageIndex(fixture.DbPath(), "sqlite_autoindex_snapshots_1",
                      "DROP INDEX ix_snapshots_space_status_seq;" + elsewhere);
    // Makes sure that the damage took hold. INDEXED BY forces SQLite to answer from the named
    // index, and a count of 0 for main shows that each index now misleads. Without this check the
    // last comparison could pass on a sound database.
    auto check = SqliteConnection::Open(fixture.DbPath(), SqliteOpenMode::ReadOnly);
    for (const char* index : {"ix_snapshots_space_status_seq", "sqlite_autoindex_snapshots_1"}) {
        EXPECT_EQ(check.QueryInt64(std::string("SELECT COUNT(*) FROM snapshots INDEXED BY ") + index +
                                   " WHERE space = 'main';"),
                  0)
            << index;
    }
    EXPECT_EQ(selections(), whole);
}

// The ids id100 to id119 are added in order, so offset n must give id followed by 119 - n, for
// instance id119 for 0 and id100 for 19. Each thread starts at another offset, so at any time the
// threads are likely to ask for different rows, and a result that strays between them is counted.
TEST(ManifestDbReaderTest, OneReaderServesManyThreads) {
    ManifestFixture fixture;
    for (int i = 0; i < 20; ++i) fixture.AddSnapshot("main", "id" + std::to_string(100 + i));
    ManifestDbReader reader(fixture.DbPath());
    std::vector<std::jthread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const int offset = (t + i) % 20;
                if (reader.ResolveLatestSnapshot("main", offset).SnapshotId != "id" + std::to_string(119 - offset)) {
                    ++failures;
                }
            }
        });
    }
    // Destroying the jthreads joins them. This has to come before the counter is read, and also
    // before it goes out of scope, since it was declared after the vector.
    threads.clear();
    EXPECT_EQ(failures.load(), 0);
}

// The lock lasts about 300 ms, and the read must wait for it and not fail as busy.
// Rollback-journal mode is set because in WAL mode an exclusive transaction does not keep readers
// out, and the test would then prove nothing.
TEST(ManifestDbReaderTest, ReadsWaitForAShortWriteLock) {
    ManifestFixture fixture;
    fixture.AddSnapshot("main", "a");
    fixture.Db().Execute("PRAGMA journal_mode=DELETE;");
    ManifestDbReader reader(fixture.DbPath());
    fixture.Db().Execute("BEGIN EXCLUSIVE;");
    // The commit has to come from a second thread, as the main one is blocked in the read. The
    // jthread is declared last, so it is joined before the fixture whose connection it uses is
    // destroyed.
    std::jthread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fixture.Db().Execute("COMMIT;");
    });
    EXPECT_EQ(reader.ResolveLatestSnapshot("main", 0).SnapshotId, "a");
}

} // namespace
} // namespace kavel
