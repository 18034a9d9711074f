/*
 * Exercises the SQLite activity log on real files in temporary directories: set-up, appending,
 * listing, pruning, clearing and the refusal of unsuitable databases. The fixture creates the
 * database first, since its tests then open it in modes that expect it to exist. Meta, SetMeta and
 * Rows use connections of their own to read or alter what is stored. Entries form a chain: an
 * append is handed the stored head hash as its previous hash, and its own hash becomes the next
 * head.
 */
#include "core/Features/Activity/ActivityDb.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Activity/ActivityDbSchema.h"
#include "core/Features/Activity/ActivityPaths.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using test::TempDir;

// Ticks of 100 ns in a day: 86,400 seconds times 10,000,000.
constexpr std::int64_t kDay = 864000000000LL;
const std::string kZero(64, '0');

// Pads with 'a' to 64 characters, so Hex64(4) is 63 times 'a' and then 4. Different numbers give
// different hashes, which shows whose hash was stored.
std::string Hex64(int n) {
    std::string text = std::to_string(n);
    return std::string(64 - text.size(), 'a') + text;
}

// Padding to twelve digits makes text order equal to number order for non-negative n, which the
// tie-break by id in the listing test relies on. The result has 36 characters, so 40 bytes leave
// room for the terminator.
std::string IdFor(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-7000-8000-%012d", n);
    return buffer;
}

class ActivityDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        posix::MakeDirectories(m_dir / ".kavel/activity");
        ActivityDb(Root(), ActivityDbOpenMode::ReadWriteCreate).EnsureInitialized();
    }
    std::string Root() const { return m_dir.Path(); }
    std::string DbPath() const { return ActivityPaths::DatabasePath(Root()); }

    // Appends an entry with the given start ticks; its hash is a stand-in (the database stores what it gets).
    ActivityEntry Append(int n, std::int64_t started, const std::optional<ActivitySettings>& settings = std::nullopt,
                         const std::string& commandLine = "status") {
        ActivityEntry stored;
        ActivityDb(Root(), ActivityDbOpenMode::ReadWrite)
            .AppendEntry(
                [&](const std::string& prev) {
                    // Keeps a copy of the entry, including the prev it was handed, so that the
                    // caller can compare it after the append.
                    stored = {IdFor(n), started, started + 10, 1, commandLine, "success", 0, std::nullopt, prev, Hex64(n)};
                    return stored;
                },
                {}, settings);
        return stored;
    }
    // Reads over a new connection, so it sees committed values only. A key without a row gives
    // "<missing>", which keeps it apart from a key whose value is empty.
    std::string Meta(const std::string& key) {
        auto connection = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadOnly);
        auto statement = connection.Prepare("SELECT value FROM activity_meta WHERE key = ?1;");
        statement.Bind(1, key);
        return statement.Step() ? statement.GetText(0) : "<missing>";
    }
    void SetMeta(const std::string& key, const std::string& value) {
        auto connection = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadWrite);
        auto statement = connection.Prepare("UPDATE activity_meta SET value = ?2 WHERE key = ?1;");
        statement.Bind(1, key).Bind(2, value);
        statement.Run();
    }
    std::int64_t Rows() {
        auto connection = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadOnly);
        return connection.QueryInt64("SELECT COUNT(*) FROM activity_entries;").value_or(-1);
    }

    TempDir m_dir;
};

TEST_F(ActivityDbTest, InitialisationCreatesSchemaAndMetaAndKeepsThemOnRerun) {
    auto connection = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadOnly);
    EXPECT_EQ(connection.QueryInt64("PRAGMA user_version;"), 1);
    EXPECT_EQ(connection.QueryText("PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(connection.TableColumns("activity_entries"),
              (std::vector<std::string>{"id", "started_utc_ticks", "ended_utc_ticks", "duration_ms", "command_line",
                                        "result", "exit_code", "error_message", "prev_hash", "entry_hash"}));
    EXPECT_EQ(connection.QueryInt64("SELECT COUNT(*) FROM sqlite_master WHERE name='ix_activity_entries_started_id';"), 1);
    connection.Close();
    EXPECT_EQ(Meta("head_id"), "");
    EXPECT_EQ(Meta("head_hash"), kZero);
    EXPECT_EQ(Meta("retained_from_id"), "");
    EXPECT_EQ(Meta("retained_from_prev_hash"), kZero);
    EXPECT_EQ(Meta("pruned_until_utc_ticks"), "0");
    const std::string epoch = Meta("activity_epoch");
    EXPECT_EQ(epoch.size(), 36u);

    // With an entry in place, a second initialisation that reset the metadata would show up as a
    // new epoch or an empty head_id.
    Append(1, 100 * kDay);
    ActivityDb(Root(), ActivityDbOpenMode::ReadWriteCreate).EnsureInitialized();
    EXPECT_EQ(Meta("activity_epoch"), epoch);
    EXPECT_EQ(Meta("head_id"), IdFor(1));
}

TEST_F(ActivityDbTest, AppendChainsFromTheHeadAndRollsBackOnFailure) {
    const ActivityEntry first = Append(1, 100 * kDay);
    EXPECT_EQ(first.PrevHash, kZero);
    const ActivityEntry second = Append(2, 101 * kDay);
    EXPECT_EQ(second.PrevHash, first.EntryHash);
    EXPECT_EQ(Meta("head_hash"), second.EntryHash);

    ActivityDb db(Root(), ActivityDbOpenMode::ReadWrite);
    // The callback fails in the middle of the append. Its own error type has to reach the caller,
    // and the checks below show that neither a row nor a new head was left behind.
    EXPECT_THROW(db.AppendEntry([](const std::string&) -> ActivityEntry { throw IoError("boom"); }, {}, std::nullopt),
                 IoError);
    EXPECT_THROW(Append(2, 102 * kDay), SqliteError);  // duplicate id
    EXPECT_EQ(Rows(), 2);
    EXPECT_EQ(Meta("head_id"), IdFor(2));
    EXPECT_EQ(Meta("head_hash"), second.EntryHash);

    // A blank head hash counts as no head: entry 3 starts from kZero although two rows are stored.
    SetMeta("head_hash", "   ");
    EXPECT_EQ(Append(3, 103 * kDay).PrevHash, kZero);
}

// Entries are appended as 1, 2, 4, 3, with 4 and 3 sharing a start, so that listing order and
// append order differ. Listings go from the latest start down and put the higher id first on a
// tie, giving 4, 3, 2, 1. The head is the last one appended, 3.
TEST_F(ActivityDbTest, ListingFindingAndStatus) {
    Append(1, 100 * kDay);
    Append(2, 101 * kDay);
    Append(4, 102 * kDay);
    Append(3, 102 * kDay);  // same start: ordered by id
    ActivityDb db(Root(), ActivityDbOpenMode::ReadOnly);
    auto ids = [](const std::vector<ActivityEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.Id);
        return out;
    };
    EXPECT_EQ(ids(db.ListEntries(0, 10, std::nullopt, std::nullopt)), (std::vector{IdFor(4), IdFor(3), IdFor(2), IdFor(1)}));
    EXPECT_EQ(ids(db.ListEntriesInAppendOrder()), (std::vector{IdFor(1), IdFor(2), IdFor(4), IdFor(3)}));
    EXPECT_EQ(ids(db.ListEntries(1, 2, std::nullopt, std::nullopt)), (std::vector{IdFor(3), IdFor(2)}));
    // The range includes its start and excludes its end: from day 101 to day 102 only entry 2
    // matches, and equal bounds match nothing.
    EXPECT_EQ(ids(db.ListEntries(0, 10, 101 * kDay, 102 * kDay)), (std::vector{IdFor(2)}));
    EXPECT_TRUE(db.ListEntries(0, 10, 101 * kDay, 101 * kDay).empty());
    EXPECT_TRUE(db.ListEntries(9, 10, std::nullopt, std::nullopt).empty());
    EXPECT_TRUE(db.ListEntries(0, 0, std::nullopt, std::nullopt).empty());
    EXPECT_THROW(db.ListEntries(-1, 1, std::nullopt, std::nullopt), ArgumentOutOfRangeError);
    EXPECT_EQ(db.GetEntryByIndex(0)->Id, IdFor(4));
    EXPECT_FALSE(db.GetEntryByIndex(4).has_value());

    std::string upper = IdFor(2);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ids(db.FindEntriesByIdOrPrefix(upper, 2)), (std::vector{IdFor(2)}));
    EXPECT_EQ(ids(db.FindEntriesByIdOrPrefix("0000-0000", 0)).size(), 2u);  // hyphens ignored; limit 0 means 2
    // These 30 digits are what the four ids share once the hyphens are dropped, so all four match
    // and the limit of 5 is not reached.
    EXPECT_EQ(ids(db.FindEntriesByIdOrPrefix("000000000000700080000000000000", 5)).size(), 4u);
    EXPECT_TRUE(db.FindEntriesByIdOrPrefix("  ", 2).empty());

    const ActivityStatus status = db.GetStatus(ActivitySettings{});
    EXPECT_EQ(status.Entries, 4);
    EXPECT_EQ(status.HeadId, IdFor(3));
    EXPECT_FALSE(status.HasPrunedPrefix());
    EXPECT_GT(status.DatabaseBytes, 0);
    SetMeta("pruned_until_utc_ticks", "not a number");
    EXPECT_EQ(db.GetStatus(ActivitySettings{}).PrunedUntilUtcTicks, 0);
}

TEST_F(ActivityDbTest, RetentionByAgeAndCountKeepsTheNewestAndRecordsTheAnchor) {
    const std::int64_t now = posix::UtcNowTicks();
    // The starts lie 39, 38, 37, 36 and 35 days back. All five are past the limit, yet the newest
    // is kept, so four go.
    for (int i = 1; i <= 5; ++i) Append(i, now - (40 - i) * kDay);  // all older than 30 days
    ActivitySettings settings;
    settings.RetentionDays = 30;
    ActivityDb db(Root(), ActivityDbOpenMode::ReadWrite);
    ActivityPruneResult result = db.Prune(settings);
    EXPECT_EQ(result.DeletedEntries, 4);
    EXPECT_EQ(result.EntriesRemaining, 1);
    EXPECT_TRUE(result.PrunedPrefix);
    EXPECT_EQ(result.RetainedFromId, IdFor(5));
    // The anchor holds the hash of the last removed entry, 4, which entry 5 carries as its
    // previous hash. The chain can thus still be checked from entry 5 on.
    EXPECT_EQ(result.RetainedFromPrevHash, Hex64(4));
    EXPECT_EQ(result.PrunedUntilUtcTicks, now - 36 * kDay);
    EXPECT_EQ(Meta("retained_from_id"), IdFor(5));
    EXPECT_EQ(Meta("retained_from_prev_hash"), Hex64(4));

    // Nothing more to remove: the stored anchor stands, nothing is written.
    const ActivityPruneResult again = db.Prune(settings);
    EXPECT_EQ(again.DeletedEntries, 0);
    EXPECT_TRUE(again.PrunedPrefix);
    EXPECT_EQ(again.RetainedFromId, IdFor(5));
    EXPECT_EQ(again.PrunedUntilUtcTicks, now - 36 * kDay);

    // Count limit inside the append's own transaction.
    settings.RetentionDays = 0;
    settings.MaxEntries = 3;
    // Entry 5 is still there. Appends 6 and 7 bring the log to three rows, 8 pushes out 5 and 9
    // pushes out 6, which leaves 7, 8 and 9.
    for (int i = 6; i <= 9; ++i) Append(i, now + i, settings);
    EXPECT_EQ(Rows(), 3);
    EXPECT_EQ(Meta("retained_from_id"), IdFor(7));
    EXPECT_EQ(Meta("head_id"), IdFor(9));
    EXPECT_EQ(Meta("pruned_until_utc_ticks"), std::to_string(now + 6));  // never decreases
}

// Size retention measures the pages in use, not the files: rows removed go to the free list and are
// reused, and the write-ahead log may be far larger than the limit. The log must settle near what the
// limit holds instead of losing rows on every append or collapsing to a single row.
TEST_F(ActivityDbTest, SizeRetentionSettlesNearWhatTheLimitHolds) {
    const std::string longLine(4096, 'x');
    {
        // 240 rows of 4 KiB text in one go: more than 1 MiB of pages, and a write-ahead log of about as much.
        auto connection = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadWrite);
        // One transaction for all rows avoids a commit per row. The enclosing block ends it and
        // closes the connection before the appends below need to write.
        SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
        auto insert = connection.Prepare(
            "INSERT INTO activity_entries VALUES (?1, ?2, ?2, 0, ?3, 'success', 0, NULL, ?4, ?4);");
        for (int i = 1; i <= 240; ++i) {
            insert.Bind(1, IdFor(i)).Bind(2, 100 * kDay + i).Bind(3, longLine).Bind(4, Hex64(i));
            insert.Run();
            insert.Reset();
        }
        transaction.Commit();
    }
    ActivitySettings settings;
    // 0 turns the age limit off; otherwise these rows, dated only 100 days after tick zero, would
    // go by age and not by size.
    settings.RetentionDays = 0;
    settings.MaxDatabaseBytes = 1048576;
    // Tracks the lowest count after each append, because a log that collapsed and filled up again
    // could still end within the bounds.
    std::int64_t fewest = Rows();
    for (int i = 241; i <= 300; ++i) {
        Append(i, 100 * kDay + i, settings, longLine);
        fewest = std::min(fewest, Rows());
    }
    // A row of 4 KiB text takes a little over one page: 1 MiB holds a bit over 200 of them.
    EXPECT_GT(fewest, 180);
    EXPECT_LT(Rows(), 240);
    auto connection = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadOnly);
    EXPECT_LE(ActivityDb::GetDatabaseBytesInUse(connection), 1048576 + 4 * 4096);
}

TEST_F(ActivityDbTest, SizeStepRemovesByEstimateAndAlwaysKeepsOneRow) {
    // Two texts of 600,000 characters make 1,200,000, above the limit of 1,048,576. With one row
    // removed the rest fits, so the second prune deletes nothing. The appends get no settings and
    // leave both rows in place.
    for (int i = 1; i <= 2; ++i) Append(i, 100 * kDay + i, std::nullopt, std::string(600000, 'y'));
    ActivitySettings settings;
    settings.RetentionDays = 0;
    settings.MaxDatabaseBytes = 1048576;
    ActivityDb db(Root(), ActivityDbOpenMode::ReadWrite);
    EXPECT_EQ(db.Prune(settings).DeletedEntries, 1);
    EXPECT_EQ(db.Prune(settings).DeletedEntries, 0);
    EXPECT_EQ(Rows(), 1);
}

TEST_F(ActivityDbTest, ClearEmptiesTheLogAndStartsANewEpoch) {
    Append(1, 100 * kDay);
    Append(2, 101 * kDay);
    const std::string epoch = Meta("activity_epoch");
    ActivityDb db(Root(), ActivityDbOpenMode::ReadWrite);
    const ActivityClearResult result = db.Clear();
    EXPECT_EQ(result.DeletedEntries, 2);
    EXPECT_NE(result.ActivityEpoch, epoch);
    EXPECT_EQ(Meta("activity_epoch"), result.ActivityEpoch);
    EXPECT_EQ(Meta("head_hash"), kZero);
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(Append(3, 102 * kDay).PrevHash, kZero);
    EXPECT_EQ(db.Clear().DeletedEntries, 1);
}

TEST(ActivityDbFileTest, UnknownSchemaVersionIsLeftUntouchedAndRefused) {
    TempDir dir;
    posix::MakeDirectories(dir / ".kavel/activity");
    const std::string path = ActivityPaths::DatabasePath(dir.Path());
    {
        auto connection = SqliteConnection::Open(path, SqliteOpenMode::ReadWriteCreate);
        connection.Execute("CREATE TABLE future(x); INSERT INTO future VALUES (42); PRAGMA user_version=2;");
    }
    const std::string before = test::ReadFile(path);
    // In create mode the constructor accepts the file and EnsureInitialized refuses it; in
    // read-only mode, further down, the constructor itself throws.
    ActivityDb db(dir.Path(), ActivityDbOpenMode::ReadWriteCreate);
    try {
        db.EnsureInitialized();
        FAIL() << "expected the schema version to be refused";
    } catch (const InvalidDataError& e) {
        EXPECT_EQ(std::string(e.what()), "Activity DB schema version is not supported: " + path);
    }
    EXPECT_EQ(test::ReadFile(path), before);
    // No write-ahead log, and below it the journal mode "delete", SQLite's default, show that the
    // version is checked before the switch to WAL.
    EXPECT_FALSE(test::Exists(path + "-wal"));
    auto connection = SqliteConnection::Open(path, SqliteOpenMode::ReadOnly);
    EXPECT_EQ(connection.QueryText("PRAGMA journal_mode;"), "delete");
    EXPECT_FALSE(connection.TableExists("activity_meta"));
    connection.Close();
    EXPECT_THROW(ActivityDb(dir.Path(), ActivityDbOpenMode::ReadOnly), InvalidDataError);

    TempDir empty;
    posix::MakeDirectories(empty / ".kavel/activity");
    try {
        // ReadWrite does not create: a missing file is an error at construction.
        ActivityDb(empty.Path(), ActivityDbOpenMode::ReadWrite);
        FAIL() << "expected a missing database";
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Activity DB not found.");
    }
}

TEST(ActivityDbFileTest, DatabaseBehindALinkIsRefused) {
    TempDir outside;
    {
        posix::MakeDirectories(outside / ".kavel/activity");
        ActivityDb(outside.Path(), ActivityDbOpenMode::ReadWriteCreate).EnsureInitialized();
    }
    const std::string target = ActivityPaths::DatabasePath(outside.Path());
    const std::string before = test::ReadFile(target);

    TempDir dir;
    posix::MakeDirectories(dir / ".kavel/activity");
    // Here the database file itself is the link; in dir2 it is the directory that holds it. Both
    // lead to a valid database, so the link alone causes the refusal.
    posix::CreateSymlink(target, ActivityPaths::DatabasePath(dir.Path()));
    EXPECT_THROW(ActivityDb(dir.Path(), ActivityDbOpenMode::ReadWriteCreate).EnsureInitialized(), IoError);

    TempDir dir2;
    posix::MakeDirectory(dir2 / ".kavel");
    posix::CreateSymlink(outside / ".kavel/activity", dir2 / ".kavel/activity");
    EXPECT_THROW(ActivityDb(dir2.Path(), ActivityDbOpenMode::ReadWrite), IoError);
    EXPECT_EQ(test::ReadFile(target), before);
}

} // namespace
} // namespace kavel
