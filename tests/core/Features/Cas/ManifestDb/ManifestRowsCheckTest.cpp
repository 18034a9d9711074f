/*
 * Damages single indexes or rows of a manifest database and checks which problem ManifestRowsCheck
 * names before a snapshot is deleted. The fixture writes a small sound database; a test then
 * changes either the table with Run or only the pages of one index with test::DamageIndex, so that
 * table and index disagree. The Find methods return the problem as an optional text over an open
 * connection, while the Require methods take the path and throw ManifestDamagedError with that
 * text. The status rules are asked before the deletion itself, and a damaged file has to be put
 * back before the next case.
 */
#include "core/Features/Cas/ManifestDb/ManifestRowsCheck.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/Common/Base/Errors.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "tests/support/IndexDamage.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// Id of the row seq=3, the snapshot whose deletion the tests ask for. One row of main is newer
// (seq=4), which is what the newer-row counts in the cases refer to.
constexpr const char* kC = "20260101_000000_003";

// Complete snapshots a (seq 1), c (seq 3) and d (seq 4) of main and o (seq 5) of space other; the
// tombstone of b (seq 2).
class ManifestRowsCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A local, so the fixture keeps no connection of its own open while a test copies or
        // damages the file.
        auto db = ManifestDb::Open(DbPath());
        // The rows are inserted directly with fixed seq values, because the expected messages name
        // them. Seq 2 is left out of snapshots since the tombstone holds it, and each status is 1,
        // so the status rules hold at the start.
        db.Connection().Execute(
            "INSERT INTO snapshots(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
            "created_utc_ticks, status) VALUES"
            "(1, 'main', '20260101_000000_001', 'cas:1', 'r', 0, 1, 5, 1),"
            "(3, 'main', '20260101_000000_003', 'cas:1', 'r', 0, 1, 5, 1),"
            "(4, 'main', '20260101_000000_004', 'cas:1', 'r', 0, 1, 5, 1),"
            "(5, 'other', '20260101_000000_005', 'cas:1', 'r', 0, 1, 5, 1);"
            "INSERT INTO snapshot_tombstones(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, "
            "case_sensitive, created_utc_ticks, deleted_utc_ticks) VALUES"
            "(2, 'main', '20260101_000000_002', 'cas:1', 'r', 0, 1, 5, 6);");
    }

    // The database file as it is in from, without the journal files of the one it replaces.
    static void CopyDatabase(const std::string& from, const std::string& to) {
        test::WriteFile(to, test::ReadFile(from));
        // SQLite looks for these files by the database's name. A -wal left from the replaced file
        // could be applied to the new content and bring back pages the copy was meant to undo.
        for (const char* suffix : {"-wal", "-shm"}) test::RemoveTree(to + suffix);
    }
    std::string DbPath() const { return KavelPaths::GetManifestDbPath(m_dir.Path()); }
    // The connection is a temporary that ends with the statement, so the change is finished before
    // the caller opens its own.
    void Run(const std::string& sql) const { SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadWrite).Execute(sql); }
    // Joins the two checks a deletion needs and returns the first problem, or nothing. Each call
    // opens a new connection, so it reads the file as the damage left it and not pages cached
    // earlier.
    std::optional<std::string> DeletionProblem(const std::string& id, std::int64_t newerRowsRead) const {
        auto connection = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadOnly);
        // The status rules come first, as in the Require calls the test compares with. In the
        // other order a file that breaks both could give a different first problem.
        if (auto problem = ManifestRowsCheck::FindStatusProblem(connection, {})) return problem;
        return ManifestRowsCheck::FindDeletionProblem(connection, "main", id, newerRowsRead, {});
    }

    test::TempDir m_dir;
};

// Each kind of damage the deletion of c meets, through each lookup it makes: the problem, and the
// refusal with it.
TEST_F(ManifestRowsCheckTest, EveryLookupOfTheDeletionIsConfirmedAgainstTheTable) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        // How many rows newer than the deleted one the selection has relied on. With the entry of
        // seq=4 lost, 1 makes that a problem of this deletion, while 0 leaves the row unread and
        // the deletion goes on.
        std::int64_t newerRowsRead;
        const char* problem;  // how the problem begins; "" when the deletion may go on
    };
    // Named here so that the damage lambdas can capture it by reference; they run later, inside
    // the loop.
    const std::string path = DbPath();
    // With DamageIndex the expected text blames the index, with Run it blames the row. For
    // example, status=2 for seq=3 on the copy moves its entry from status 1 to status 2: 2 is an
    // allowed status, but the table still says 1, and for that value the index has no entry. The
    // two cases on space 'other' show that the status rules cover spaces the deletion does not
    // touch.
    const Case cases[] = {
        {"sound", [] {}, 1, ""},
        {"the key index lacks the row",
         [&] { test::DamageIndex(path, "sqlite_autoindex_snapshots_1", "UPDATE snapshots SET snapshot_id='x' WHERE seq=3;"); },
         0, "the (space, snapshot_id) index of snapshots has no entry for snapshots seq=3 "},
        {"the key index gives the key to another row",
         [&] {
             // Seq 3 must give up its id before seq 1 takes it, or the unique key would reject the
             // second update. The index then leads from the id of c to seq 1, whose table row
             // still holds 20260101_000000_001.
             test::DamageIndex(path, "sqlite_autoindex_snapshots_1",
                               "UPDATE snapshots SET snapshot_id='x' WHERE seq=3;"
                               "UPDATE snapshots SET snapshot_id='20260101_000000_003' WHERE seq=1;");
         },
         0, "the (space, snapshot_id) index of snapshots gives 'main/20260101_000000_003' a row the table"},
        {"the status index lacks the row",
         [&] { test::DamageIndex(path, "ix_snapshots_space_status_seq", "UPDATE snapshots SET status=2 WHERE seq=3;"); },
         0, "index ix_snapshots_space_status_seq has no entry for snapshots seq=3"},
        {"the status index says another row is pending",
         [&] { test::DamageIndex(path, "ix_snapshots_space_status_seq", "UPDATE snapshots SET status=0 WHERE seq=1;"); },
         0, "index ix_snapshots_space_status_seq names snapshots seq=1 as pending in space 'main'"},
        {"the status index says a row of another space has an odd status",
         [&] { test::DamageIndex(path, "ix_snapshots_space_status_seq", "UPDATE snapshots SET status=7 WHERE seq=5;"); },
         0, "index ix_snapshots_space_status_seq names snapshots seq=5 as of a status not 0, 1 or 2 in space 'other'"},
        {"the key index lacks a newer row the selection counted",
         [&] { test::DamageIndex(path, "sqlite_autoindex_snapshots_1", "UPDATE snapshots SET snapshot_id='x' WHERE seq=4;"); },
         1, "index sqlite_autoindex_snapshots_1 has no entry for snapshots seq=4"},
        {"the key index lacks a row the selection did not read",
         [&] { test::DamageIndex(path, "sqlite_autoindex_snapshots_1", "UPDATE snapshots SET snapshot_id='x' WHERE seq=4;"); },
         0, ""},
        {"the tombstone key index gives the key to another tombstone",
         [&] {
             // One update is enough here, as no tombstone holds the id of c. The index leads from
             // that id to seq 2, which in the table is still 20260101_000000_002.
             test::DamageIndex(path, "sqlite_autoindex_snapshot_tombstones_1",
                               "UPDATE snapshot_tombstones SET snapshot_id='20260101_000000_003' WHERE seq=2;");
         },
         0, "the (space, snapshot_id) index of snapshot_tombstones gives 'main/20260101_000000_003' a row"},
        {"a status of another space that is not read", [this] { Run("UPDATE snapshots SET status=1.5 WHERE seq=5;"); },
         0, "snapshots seq=5 has status 1.5, not 0, 1 or 2"},
        {"the row's own status as a blob", [this] { Run("UPDATE snapshots SET status=x'31' WHERE seq=3;"); }, 0,
         "snapshots seq=3 has status X'31', not 0, 1 or 2"},
        {"a pending row below completed ones", [this] { Run("UPDATE snapshots SET status=0 WHERE seq=1;"); }, 0,
         "pending snapshot seq=1 is older than snapshot seq=5"},
    };
    // Taken before the first damage; the loop starts each case from this copy.
    const std::string pristine = m_dir.Path() + "/pristine.db";
    CopyDatabase(path, pristine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the damage of one case would stay in the file, and the next case could
        // report it in place of its own.
        CopyDatabase(pristine, path);
        c.damage();
        const auto problem = DeletionProblem(kC, c.newerRowsRead);
        if (*c.problem == '\0') {
            // The streamed text is evaluated only when the expectation fails, and then problem
            // holds a value, so the dereference is valid.
            EXPECT_FALSE(problem) << *problem;
            EXPECT_NO_THROW(ManifestRowsCheck::RequireStatusRules(path, {}));
            EXPECT_NO_THROW(ManifestRowsCheck::RequireDeletion(path, "main", kC, c.newerRowsRead, {}));
            continue;
        }
        // An ASSERT and not an EXPECT, because the lines below dereference problem; on failure it
        // leaves the whole test, later cases included.
        ASSERT_TRUE(problem);
        // rfind with position 0 can match only at the start, so this is a prefix test: 0 when the
        // text begins with c.problem, npos otherwise.
        EXPECT_EQ(problem->rfind(c.problem, 0), 0u) << *problem;
        // Both calls share one try, since the case decides which of them refuses: an odd status
        // stops the first, a wrong key entry the second. ADD_FAILURE is reached only when neither
        // throws.
        try {
            ManifestRowsCheck::RequireStatusRules(path, {});
            ManifestRowsCheck::RequireDeletion(path, "main", kC, c.newerRowsRead, {});
            ADD_FAILURE() << "no refusal";
        } catch (const ManifestDamagedError& error) {
            // Compared with the full text found above and not just its beginning, so the thrown
            // error and the returned problem cannot drift apart.
            EXPECT_EQ(error.FirstProblem(), *problem);
        }
    }
}

// Every index of both snapshot tables answers a row for its own values; damaged, each names itself.
TEST_F(ManifestRowsCheckTest, EachIndexOfARowIsAskedForIt) {
    struct Case {
        const char* table;
        std::int64_t seq;
        const char* index;
        const char* change;  // run on the copy whose index pages are written back
    };
    // Each change touches a column of the index it is meant for, so the copy's index no longer has
    // the entry the table's row calls for. For example, deleted_utc_ticks goes from 6 to 7 on the
    // copy: the index then holds 7 for seq=2, and a lookup with the table's 6 finds nothing.
    const Case cases[] = {
        {"snapshots", 3, "sqlite_autoindex_snapshots_1", "UPDATE snapshots SET snapshot_id='x' WHERE seq=3;"},
        {"snapshots", 3, "ix_snapshots_space_status_seq", "UPDATE snapshots SET space='mainx' WHERE seq=3;"},
        {"snapshot_tombstones", 2, "sqlite_autoindex_snapshot_tombstones_1",
         "UPDATE snapshot_tombstones SET snapshot_id='x' WHERE seq=2;"},
        {"snapshot_tombstones", 2, "ix_snapshot_tombstones_space_deleted_seq",
         "UPDATE snapshot_tombstones SET deleted_utc_ticks=7 WHERE seq=2;"},
        {"snapshot_tombstones", 2, "ix_snapshot_tombstones_deleted_seq",
         "UPDATE snapshot_tombstones SET deleted_utc_ticks=7 WHERE seq=2;"},
        {"snapshot_tombstones", 2, "ix_snapshot_tombstones_root_tree_hash",
         "UPDATE snapshot_tombstones SET root_tree_hash='T' WHERE seq=2;"},
    };
    const std::string path = DbPath();
    const std::string pristine = m_dir.Path() + "/pristine.db";
    CopyDatabase(path, pristine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        CopyDatabase(pristine, path);
        {
            // The block ends this connection before the file is damaged underneath it.
            auto connection = SqliteConnection::Open(path, SqliteOpenMode::ReadOnly);
            // The same row passes while the file is sound, so the problem expected below can come
            // only from the damage.
            EXPECT_FALSE(ManifestRowsCheck::FindRowProblem(connection, c.table, c.seq));
        }
        test::DamageIndex(path, c.index, c.change);
        auto connection = SqliteConnection::Open(path, SqliteOpenMode::ReadOnly);
        // value_or("") turns a missing problem into an ordinary mismatch instead of reading an
        // empty optional. The whole message is compared, so the index, table and seq must all be
        // the right ones.
        EXPECT_EQ(ManifestRowsCheck::FindRowProblem(connection, c.table, c.seq).value_or(""),
                  std::string("index ") + c.index + " has no entry for " + c.table + " seq=" + std::to_string(c.seq));
        // A row the table does not hold has nothing to answer.
        EXPECT_FALSE(ManifestRowsCheck::FindRowProblem(connection, c.table, 99));
    }
}

// An index of the rows that meet a condition is asked only for a row that meets it.
TEST_F(ManifestRowsCheckTest, APartialIndexIsAskedOnlyForItsOwnRows) {
    // Each snapshot has status 1 at this point, so the new index starts without entries.
    Run("CREATE INDEX ix_test_pending ON snapshots(status, seq) WHERE status <> 1;");
    {
        auto connection = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadOnly);
        // Row 3 has no entry in ix_test_pending and needs none, because its status 1 does not meet
        // the condition. Asking the index regardless would report sound databases as damaged.
        EXPECT_FALSE(ManifestRowsCheck::FindRowProblem(connection, "snapshots", 3));
    }
    // On the copy row 4 meets the condition and gets an entry; the table keeps status 1, which
    // leaves that entry stale.
    test::DamageIndex(DbPath(), "ix_test_pending", "UPDATE snapshots SET status=0 WHERE seq=4;");
    {
        // Row 4 (status 1) is not one of its rows: the stale entry is not asked for.
        auto connection = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadOnly);
        EXPECT_FALSE(ManifestRowsCheck::FindRowProblem(connection, "snapshots", 4));
    }
    // Now the table itself says 0, so row 4 belongs in the index. The damage that follows removes
    // the entry again by setting status 1 on the copy only.
    Run("UPDATE snapshots SET status=0 WHERE seq=4;");
    test::DamageIndex(DbPath(), "ix_test_pending", "UPDATE snapshots SET status=1 WHERE seq=4;");
    {
        auto connection = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadOnly);
        EXPECT_EQ(ManifestRowsCheck::FindRowProblem(connection, "snapshots", 4).value_or(""),
                  "index ix_test_pending has no entry for snapshots seq=4");
    }
}

// A database without the index of statuses by space has its status rules read from the whole
// tables, with the full check's message.
TEST_F(ManifestRowsCheckTest, WithoutTheStatusIndexTheWholeTablesAreChecked) {
    // The odd status sits in space 'other' and the index that would lead to it is gone, so only a
    // read of the table can find it.
    Run("DROP INDEX ix_snapshots_space_status_seq; UPDATE snapshots SET status=1.5 WHERE seq=5;");
    try {
        ManifestRowsCheck::RequireStatusRules(DbPath(), {});
        ADD_FAILURE() << "no refusal";
    } catch (const ManifestDamagedError& error) {
        EXPECT_EQ(error.FirstProblem(), "snapshots seq=5 has status 1.5, not 0, 1 or 2");
    }
    // With the status put right but the index still dropped, both checks must pass: the missing
    // index is no damage in itself.
    Run("UPDATE snapshots SET status=1 WHERE seq=5;");
    EXPECT_NO_THROW(ManifestRowsCheck::RequireStatusRules(DbPath(), {}));
    // The count 2 is larger than the one row of main that is newer than c, since seq=5 belongs to
    // 'other'. Fewer rows than counted is not a problem.
    EXPECT_NO_THROW(ManifestRowsCheck::RequireDeletion(DbPath(), "main", kC, 2, {}));
}

// The database is sound and the token is cancelled before the calls, so the exception can come
// only from the token. It must be OperationCanceledError and not a report of damage.
TEST_F(ManifestRowsCheckTest, ACancelledCheckEndsAsCancelled) {
    CancellationSource source;
    source.Cancel();
    EXPECT_THROW(ManifestRowsCheck::RequireStatusRules(DbPath(), source.Token()), OperationCanceledError);
    EXPECT_THROW(ManifestRowsCheck::RequireDeletion(DbPath(), "main", kC, 0, source.Token()), OperationCanceledError);
}

} // namespace
} // namespace kavel
