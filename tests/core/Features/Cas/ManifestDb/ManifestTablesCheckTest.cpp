/*
 * Checks that a damaged manifest database stops a removal before anything is lost, and that a
 * sound one still lets pending snapshots be cleaned up. The tests damage one index or row, ask
 * ManifestTablesCheck for the problem and run the clean-ups of ManifestDb, which must throw
 * ManifestDamagedError and leave rows and folders as they were. What remains is compared through
 * kRows, which reads the tables without their indexes, so a damaged index cannot distort the
 * comparison. After REINDEX the same clean-up has to succeed. The last test runs the checks on a
 * full disk and on a file that is no database, to keep the two failures apart.
 */
#include "core/Features/Cas/ManifestDb/ManifestTablesCheck.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/Common/Base/Errors.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Gc/GcManifestCheck.h"
#include "core/Features/Repair/RepairDbSchema.h"
#include "tests/support/IndexDamage.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// Every snapshots row (from the table) with its status, and every content, chunk row and tree (from
// the tables).
constexpr const char* kRows =
    "SELECT (SELECT group_concat(seq || ':' || status) FROM (SELECT seq, status FROM snapshots NOT INDEXED ORDER BY "
    "seq)) || '|' || (SELECT group_concat(content_hash) FROM (SELECT content_hash FROM contents NOT INDEXED ORDER BY "
    "1)) || '|' || (SELECT group_concat(chunk_id) FROM (SELECT chunk_id FROM content_chunks NOT INDEXED ORDER BY 1)) "
    "|| '|' || (SELECT group_concat(tree_hash) FROM (SELECT tree_hash FROM trees NOT INDEXED ORDER BY 1));";

// A manifest with complete snapshots a (seq 1) and c (seq 3) of main, each with a content (one
// chunk) and a tree first seen in it and a folder with a note, and the tombstone of b (seq 2).
class ManifestTablesCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = ManifestDb::Open(DbPath());
        // The last value of each contents and trees row is the seq it was first seen in: 1 for A
        // and TA, 3 for C and TC. Clean-up of a pending snapshot picks its own rows by that
        // number, so a wrong index on it could pick rows of a complete snapshot.
        db.Connection().Execute(
            "INSERT INTO snapshots(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
            "created_utc_ticks, status, root_tree_hash) VALUES"
            "(1, 'main', '20260101_000000_001', 'cas:1', '.kavel/snapshots/main/20260101_000000_001', 0, 1, 5, 1, 'R'),"
            "(3, 'main', '20260101_000000_003', 'cas:1', '.kavel/snapshots/main/20260101_000000_003', 0, 1, 5, 1, 'R');"
            "INSERT INTO snapshot_tombstones(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, "
            "case_sensitive, created_utc_ticks, deleted_utc_ticks) VALUES"
            "(2, 'main', '20260101_000000_002', 'cas:1', '.kavel/snapshots/main/20260101_000000_002', 0, 1, 5, 6);"
            "INSERT INTO contents VALUES('A', 1, 1), ('C', 1, 3);"
            "INSERT INTO content_chunks VALUES('A', 0, 'KA', 1), ('C', 0, 'KC', 1);"
            "INSERT INTO trees VALUES('TA', 0, x'00', 1), ('TC', 0, x'00', 3);");
        // The note stands for user data in the snapshot folders; it is read back after each
        // refused clean-up.
        for (const char* id : {"20260101_000000_001", "20260101_000000_003"}) {
            test::WriteFile(KavelPaths::GetSnapshotIdPath(Root(), "main", id) + "/note.md", "mine");
        }
    }

    std::string Root() const { return m_dir.Path(); }
    std::string DbPath() const { return KavelPaths::GetManifestDbPath(Root()); }
    void Run(const std::string& sql) const { SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadWrite).Execute(sql); }
    // An empty table would make its group_concat NULL, and || then makes the whole text of kRows
    // NULL. The fixture therefore puts at least one row in each of the four tables.
    std::string Text(const std::string& sql) const {
        return SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadOnly).QueryText(sql).value_or("");
    }

    test::TempDir m_dir;
};

TEST_F(ManifestTablesCheckTest, FindsWhatWouldMisleadARemovalAndTheCleanUpRefuses) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* problem;     // how the first problem begins; "" when the manifest is sound
        bool snapshotTables;     // a problem of the snapshot tables (found by both sets)
        // The table holds a row that is not plainly complete, so the open's clean-up runs (and
        // refuses); with every row complete it finds nothing to clean up in one lookup and goes on.
        bool openCleansUp = true;
    };
    const std::string path = DbPath();
    // The expected text shows which step finds the damage: integrity_check for an index of the
    // snapshot tables, a status rule for a bad row, and a comparison of index and table for
    // contents, chunks and trees. integrity_check counts rows by position, so seq=3, the second
    // row of snapshots, is reported as row 2.
    const Case cases[] = {
        {"sound", [] {}, "", false},
        {"status index says pending",
         [&] { test::DamageIndex(path, "ix_snapshots_space_status_seq", "UPDATE snapshots SET status=0 WHERE seq=1;"); },
         "integrity_check(snapshots): row 1 missing from index ix_snapshots_space_status_seq", true, false},
        {"id index names another id",
         [&] {
             test::DamageIndex(path, "sqlite_autoindex_snapshots_1",
                               "UPDATE snapshots SET snapshot_id='20260101_000000_00x' WHERE seq=3;");
         },
         "integrity_check(snapshots): row 2 missing from index sqlite_autoindex_snapshots_1", true, false},
        {"tombstone index",
         [&] {
             test::DamageIndex(path, "sqlite_autoindex_snapshot_tombstones_1",
                               "UPDATE snapshot_tombstones SET space='mainx' WHERE seq=2;");
         },
         "integrity_check(snapshot_tombstones): ", true, false},
        {"the index of rows not complete names a complete one",
         [&] { test::DamageIndex(path, "ix_snapshots_not_complete", "UPDATE snapshots SET status=0 WHERE seq=1;"); },
         "integrity_check(snapshots): ", true},
        {"real status", [this] { Run("UPDATE snapshots SET status=1.5 WHERE seq=1;"); },
         "snapshots seq=1 has status 1.5, not 0, 1 or 2", true},
        {"blob status", [this] { Run("UPDATE snapshots SET status=x'31' WHERE seq=1;"); },
         "snapshots seq=1 has status X'31', not 0, 1 or 2", true},
        {"text status", [this] { Run("UPDATE snapshots SET status='done' WHERE seq=1;"); },
         "snapshots seq=1 has status 'done', not 0, 1 or 2", true},
        {"unknown status", [this] { Run("UPDATE snapshots SET status=3 WHERE seq=3;"); },
         "snapshots seq=3 has status 3, not 0, 1 or 2", true},
        {"pending below a completed snapshot", [this] { Run("UPDATE snapshots SET status=0 WHERE seq=1;"); },
         "pending snapshot seq=1 is older than snapshot seq=3", true},
        {"pending below a tombstone",
         [this] { Run("DELETE FROM snapshots WHERE seq=3; UPDATE snapshots SET status=0 WHERE seq=1;"); },
         "pending snapshot seq=1 is older than snapshot seq=2", true},
        {"first-seen index of contents",
         [&] { test::DamageIndex(path, "ix_contents_first_seen", "UPDATE contents SET first_seen_seq=3;"); },
         "index ix_contents_first_seen of contents does not hold the rows of its table", false},
        {"chunk list key swapped",
         [&] {
             // The swap needs the spare name 'X', since both rows have position 0 and the key is
             // unique. Afterwards the index holds the same keys as before, but A and C lead to
             // each other's rows, so comparing the keys or their number alone would not show it.
             test::DamageIndex(path, "sqlite_autoindex_content_chunks_1",
                               "UPDATE content_chunks SET content_hash='X' WHERE content_hash='A';"
                               "UPDATE content_chunks SET content_hash='A' WHERE content_hash='C';"
                               "UPDATE content_chunks SET content_hash='C' WHERE content_hash='X';");
         },
         "index sqlite_autoindex_content_chunks_1 of content_chunks does not hold the rows of its table", false},
        {"first-seen index of trees",
         [&] { test::DamageIndex(path, "ix_trees_first_seen", "UPDATE trees SET first_seen_seq=3;"); },
         "index ix_trees_first_seen of trees does not hold the rows of its table", false},
    };
    // Kept in memory and written back before each case, as the damage stays in the file.
    const std::string pristine = test::ReadFile(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteFile(path, pristine);
        c.damage();
        {
            auto connection = SqliteConnection::Open(path, SqliteOpenMode::ReadOnly);
            EXPECT_EQ(connection.QueryText("PRAGMA quick_check;"), "ok");
            for (const auto tables : {ManifestTableSet::Snapshots, ManifestTableSet::All}) {
                // Damage to the snapshot tables must show in both sets, damage to contents, chunks
                // or trees only in All. For ix_contents_first_seen, snapshotTables is false, so
                // Snapshots expects nothing and All expects the problem.
                const bool found = *c.problem != '\0' && (c.snapshotTables || tables == ManifestTableSet::All);
                const auto problem = ManifestTablesCheck::FindProblem(connection, tables, {});
                EXPECT_EQ(problem.has_value(), found) << problem.value_or("");
                if (found) {
                    EXPECT_EQ(problem.value_or("").rfind(c.problem, 0), 0u) << problem.value_or("");
                }
            }
        }
        // The sound case and the content and tree indexes end here; the next test runs the
        // clean-ups on such indexes with a pending row present.
        if (!c.snapshotTables) continue;
        // The parenthesis stays open because c.problem is only the beginning of the problem text,
        // and the message is compared as a prefix.
        const std::string message = "The manifest database is damaged (" + std::string(c.problem);
        // Read after the damage, since the cases that use Run change the table itself. What counts
        // is that the clean-up changes nothing further.
        const std::string rows = Text(kRows);
        std::vector<std::function<void()>> cleanUps = {[&] { ManifestDb::CleanupIncompleteSnapshots(path, {}); }};
        if (c.openCleansUp) {
            cleanUps.push_back([&] { ManifestDb::Open(path); });
        } else {
            // Opening must succeed here though the file is damaged: each row in the table is
            // complete, so there is nothing for it to remove. The explicit clean-up still has to
            // refuse.
            EXPECT_NO_THROW(ManifestDb::Open(path));
        }
        for (const auto& cleanUp : cleanUps) {
            try {
                cleanUp();
                ADD_FAILURE() << "no refusal";
            } catch (const ManifestDamagedError& error) {
                EXPECT_EQ(std::string(error.what()).rfind(message, 0), 0u) << error.what();
            }
        }
        // Compared once after the clean-ups of the case, so a removal by either of them would
        // show. In the case of the pending row seq=1, for example, going on would have cost that
        // snapshot its row.
        EXPECT_EQ(Text(kRows), rows);
        // Unlike the database file, the folders are not restored between cases, so a note lost in
        // one case would also fail the cases after it.
        for (const char* id : {"20260101_000000_001", "20260101_000000_003"}) {
            EXPECT_EQ(test::ReadFile(KavelPaths::GetSnapshotIdPath(Root(), "main", id) + "/note.md"), "mine") << id;
        }
    }
}

// Pending snapshot d (seq 4) wrote a content with its chunk list and a tree. The clean-up removes
// them, but not while the indexes that find them, or the chunk lists of the contents it deletes,
// disagree with their tables: then nothing goes, whoever runs the clean-up.
TEST_F(ManifestTablesCheckTest, ThePendingRowsOwnRowsGoOnlyFromTablesThatAgreeWithTheirIndexes) {
    // Seq 4 is newer than the other rows and the tombstone, which makes this a legitimate pending
    // row and no breach of the status rules. Its content, chunk and tree are the only ones the
    // clean-up may take.
    Run("INSERT INTO snapshots(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
        "created_utc_ticks, status) VALUES(4, 'main', '20260101_000000_004', 'cas:1', "
        "'.kavel/snapshots/main/20260101_000000_004', 0, 1, 5, 0);"
        "INSERT INTO contents VALUES('D', 1, 4); INSERT INTO content_chunks VALUES('D', 0, 'KD', 1);"
        "INSERT INTO trees VALUES('TD', 0, x'00', 4);");
    const std::string path = DbPath();
    // Read after d was inserted, so each case starts with the pending row in place.
    const std::string pristine = test::ReadFile(path);
    struct Case {
        const char* name;
        const char* index;
        const char* sql;  // on the copy whose index pages are written back
        const char* problem;
    };
    // In each case the damaged index would lead the removal of d to rows of a or c. With each tree
    // listed under 4, deleting by first-seen seq 4 would also take TA and TC; with the chunk keys
    // swapped, deleting the chunks of D would take KA and leave KD.
    const Case cases[] = {
        {"every tree first seen in d", "ix_trees_first_seen", "UPDATE trees SET first_seen_seq=4;",
         "index ix_trees_first_seen of trees does not hold the rows of its table"},
        {"every content first seen in d", "ix_contents_first_seen", "UPDATE contents SET first_seen_seq=4;",
         "index ix_contents_first_seen of contents does not hold the rows of its table"},
        {"d's chunk list keyed as a's", "ix_content_chunks_content_hash",
         "UPDATE content_chunks SET content_hash='X' WHERE content_hash='A';"
         "UPDATE content_chunks SET content_hash='A' WHERE content_hash='D';"
         "UPDATE content_chunks SET content_hash='D' WHERE content_hash='X';",
         "index ix_content_chunks_content_hash of content_chunks does not hold the rows of its table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteFile(path, pristine);
        test::DamageIndex(path, c.index, c.sql);
        const std::string rows = Text(kRows);
        // Three ways into the same clean-up: opening the database, the call by path, and the call
        // on an open connection for one seq. Each must refuse, and they run one after the other on
        // the same file, so a refusal must not change what the next one meets.
        for (const auto& cleanUp : std::vector<std::function<void()>>{
                 [&] { ManifestDb::Open(path); },
                 [&] { ManifestDb::CleanupIncompleteSnapshots(path, {}); },
                 [&] {  // as the snapshot writer and fuse remove their own pending row
                     auto connection = SqliteConnection::Open(path, SqliteOpenMode::ReadWrite);
                     // Foreign keys are a setting of each connection, and SQLite leaves them off
                     // by default, so this connection has to turn them on itself.
                     connection.Execute("PRAGMA foreign_keys=ON;");
                     ManifestDb::CleanupIncompleteSnapshots(connection, 4);
                 }}) {
            try {
                cleanUp();
                ADD_FAILURE() << "no refusal";
            } catch (const ManifestDamagedError& error) {
                EXPECT_EQ(std::string(error.what()).rfind("The manifest database is damaged (" + std::string(c.problem), 0),
                          0u)
                    << error.what();
            }
        }
        // The rows of d must still be there as well: a refusal removes nothing, not even the part
        // that could be removed correctly.
        EXPECT_EQ(Text(kRows), rows);

        // Rebuilds the indexes from their tables, which undoes the damage because the tables were
        // never changed.
        Run("REINDEX;");
        // One pending snapshot is removed, so the count is 1. This also shows that the refusals
        // above came from the index and not from the pending row.
        EXPECT_EQ(ManifestDb::CleanupIncompleteSnapshots(path, {}), 1u);
        // In the first part each entry is seq:status. Seq 4 is gone with D, KD and TD, and what
        // the fixture wrote remains.
        EXPECT_EQ(Text(kRows), "1:1,3:1|A,C|KA,KC|TA,TC");
    }
}

// The counterpart to the refusals: on a sound database a pending row left behind must go, with its
// content and its folder. The row is in a space of its own, so the clean-up cannot be limited to
// main.
TEST_F(ManifestTablesCheckTest, ThePendingRowOfADeadRunIsStillCleanedUp) {
    Run("INSERT INTO snapshots(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
        "created_utc_ticks, status) VALUES(4, 'fz', '20260101_000000_004', 'cas:1', "
        "'.kavel/snapshots/fz/20260101_000000_004', 0, 1, 5, 0);"
        "INSERT INTO contents VALUES('D', 1, 4);");
    const std::string pendingFolder = KavelPaths::GetSnapshotIdPath(Root(), "fz", "20260101_000000_004");
    test::WriteFile(pendingFolder + "/note.md", "");
    {
        auto connection = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadOnly);
        // A pending row that is newer than the others breaks no rule. If it were reported, no
        // clean-up could ever remove it.
        EXPECT_EQ(ManifestTablesCheck::FindProblem(connection, ManifestTableSet::All, {}), std::nullopt);
    }
    EXPECT_EQ(ManifestDb::CleanupIncompleteSnapshots(DbPath(), {}), 1u);
    EXPECT_EQ(Text(kRows), "1:1,3:1|A,C|KA,KC|TA,TC");
    EXPECT_FALSE(test::Exists(pendingFolder));
}

// A pending row that the index of rows not complete hides: the open finds nothing to clean up and
// leaves it with its folder; the clean-up that reads the table refuses until the index is rebuilt.
TEST_F(ManifestTablesCheckTest, APendingRowTheIndexHidesStaysUntilTheIndexAgrees) {
    Run("INSERT INTO snapshots(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
        "created_utc_ticks, status) VALUES(4, 'main', '20260101_000000_004', 'cas:1', "
        "'.kavel/snapshots/main/20260101_000000_004', 0, 1, 5, 0);");
    const std::string pendingFolder = KavelPaths::GetSnapshotIdPath(Root(), "main", "20260101_000000_004");
    test::WriteFile(pendingFolder + "/note.md", "");
    // On the copy seq 4 becomes complete and drops out of the index of rows not complete; the
    // table still has it as pending.
    test::DamageIndex(DbPath(), "ix_snapshots_not_complete", "UPDATE snapshots SET status=1 WHERE seq=4;");
    const std::string rows = Text(kRows);
    // Opening asks that index whether there is work, gets no row and goes on without an error. The
    // row and its folder therefore have to be unchanged afterwards.
    EXPECT_NO_THROW(ManifestDb::Open(DbPath()));
    EXPECT_EQ(Text(kRows), rows);
    EXPECT_TRUE(test::Exists(pendingFolder));
    // This clean-up does not rely on the index alone, so it meets the disagreement and throws
    // before it removes anything.
    EXPECT_THROW(ManifestDb::CleanupIncompleteSnapshots(DbPath(), {}), ManifestDamagedError);
    EXPECT_EQ(Text(kRows), rows);

    Run("REINDEX;");
    // After the rebuild the index names seq 4 again, so opening alone is enough to remove the row
    // and its folder.
    EXPECT_NO_THROW(ManifestDb::Open(DbPath()));
    EXPECT_EQ(Text(kRows), "1:1,3:1|A,C|KA,KC|TA,TC");
    EXPECT_FALSE(test::Exists(pendingFolder));
}

TEST_F(ManifestTablesCheckTest, ACancelledCheckEndsAsCancelled) {
    CancellationSource source;
    source.Cancel();
    auto connection = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadOnly);
    // Both table sets and both entry points are tried, because each has to pass the token on. The
    // database is sound, so nothing but the token can end the call.
    for (const auto tables : {ManifestTableSet::Snapshots, ManifestTableSet::All}) {
        EXPECT_THROW(ManifestTablesCheck::FindProblem(connection, tables, source.Token()), OperationCanceledError);
        EXPECT_THROW(ManifestTablesCheck::Require(DbPath(), tables, source.Token()), OperationCanceledError);
    }
}

// Each check that stands before a removal reports as damage only a file SQLite cannot read as a
// database; a full disk (no room for the -shm file a reader of a closed database makes) is no
// damage: the database is read as it stands there.
TEST(RemovalChecksTest, TellAFullDiskFromDamage) {
    constexpr const char* kManifest = ".kavel/store/manifests/manifest.db";
    constexpr const char* kRepair = ".kavel/store/repair/repair.db";
    // One entry per check: the database file it reads, relative to the mounted disk, the call, and
    // the full message for a file that is no database. The clean-up's message lacks 'nothing was
    // removed', so the texts cannot be shared.
    const struct {
        const char* check;
        const char* file;
        std::function<void(const std::string& path)> run;
        const char* damaged;  // the text when the file is no database
    } checks[] = {
        {"manifest tables", kManifest,
         [](const std::string& path) { ManifestTablesCheck::Require(path, ManifestTableSet::Snapshots, {}); },
         "The manifest database is damaged (file is not a database); nothing was removed. Run 'kavel verify'."},
        {"garbage collection", kManifest, [](const std::string& path) { GcManifestCheck::CheckDatabase(path, {}); },
         "The manifest database is damaged (file is not a database); nothing was removed. Run 'kavel verify'."},
        {"pending clean-up", kManifest,
         [](const std::string& path) { ManifestDb::CleanupIncompleteSnapshots(path, {}); },
         "The manifest database is damaged (file is not a database). Run 'kavel verify'."},
        {"repair tables", kRepair, [](const std::string& path) {
             // RequireTablesWhole takes a connection, so opening it is part of the step and a
             // failure there is judged like one of the check.
             auto connection = RepairDbSchema::OpenConnection(path, SqliteOpenMode::ReadOnly);
             RepairDbSchema::RequireTablesWhole(connection, {});
         },
         "The repair database is damaged (file is not a database); nothing was removed."},
    };
    // Turns the outcome into text so that three results can be told apart: 'passed', 'damage: '
    // with the message, or the bare message of an SQLite error that is not corruption. An error
    // caused by the full disk would thus show without the prefix.
    auto failure = [](const std::function<void()>& step) -> std::string {
        try {
            step();
        } catch (const InvalidDataError& error) {
            return std::string("damage: ") + error.what();
        } catch (const SqliteError& error) {
            return (error.IsCorrupt() ? "damage: " : "") + std::string(error.what());
        }
        return "passed";
    };
    for (const auto& c : checks) {
        // A small disk of its own for each check, so that filling it is quick and does not touch
        // other files.
        test::SmallDisk disk("1m");
        // GTEST_SKIP leaves the test function, so without the right to mount, the remaining checks
        // are not run either.
        if (!disk.Mounted()) GTEST_SKIP() << "needs permission to mount a tmpfs";
        const std::string path = disk / c.file;
        // The string_view makes this a comparison of the characters; two const char* would be
        // compared by address.
        const bool manifest = std::string_view(c.file) == kManifest;
        // Each database is made by its own code while there is still room, so the checks meet a
        // complete and sound schema.
        if (manifest) {
            ManifestDb::Open(path);
        } else {
            RepairDbSchema::Ensure(path);
        }
        // The command writes until the disk has no room left and then fails, which is its purpose,
        // so its result is not looked at.
        test::RunShell("cat /dev/zero > " + disk / "fill");
        EXPECT_EQ(failure([&] { c.run(path); }), "passed") << c.check;
        test::RemoveTree(disk / "fill");
        // The same check once more with room on the disk: the run on the full disk must not have
        // left anything that fails a later one.
        EXPECT_EQ(failure([&] { c.run(path); }), "passed") << c.check;

        // The empty suffix stands for the database itself. Its -wal and -shm go too, so that
        // SQLite does not combine remains of the old database with the text written next.
        for (const char* suffix : {"", "-wal", "-shm"}) test::RemoveTree(path + suffix);
        // An empty file would count as a new, empty database. These 200 bytes are longer than
        // SQLite's 100-byte header and do not begin with its signature, so SQLite reports that the
        // file is not a database.
        test::WriteFile(path, std::string(200, 'x'));
        EXPECT_EQ(failure([&] { c.run(path); }), std::string("damage: ") + c.damaged) << c.check;
    }
}

} // namespace
} // namespace kavel
