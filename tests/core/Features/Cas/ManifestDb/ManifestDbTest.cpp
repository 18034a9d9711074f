/*
 * Exercises opening, upgrading and cleaning up a manifest database against real SQLite files in a
 * temporary folder. Most tests plant rows or whole tables first, either through a raw connection
 * or through a ManifestDb that is closed again, then call ManifestDb::Open and look at what it
 * left behind. The shared thread is that Open does the work: it creates the schema, refuses
 * versions it can't write, sweeps pending snapshots and turns deleted ones into tombstones.
 * Planted state therefore has to be in place before the Open under test.
 */
#include "core/Features/Cas/ManifestDb/ManifestDb.h"

#include <gtest/gtest.h>

#include <map>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// GoogleTest builds a new fixture object for each test, so each one gets its own temporary folder
// and starts without a database file. The helpers write rows by plain SQL, which lets a test set
// up states such as pending or deleted snapshots directly.
class ManifestDbTest : public ::testing::Test {
protected:
    std::string Root() const { return m_dir.Path(); }
    std::string DbPath() const { return KavelPaths::GetManifestDbPath(Root()); }

    // ReadWrite does not ask for creation, unlike the ReadWriteCreate used where a test builds a
    // database by hand. Inspect is therefore called after ManifestDb::Open has made the file.
    SqliteConnection Inspect() { return SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadWrite); }

    static std::vector<std::string> Names(SqliteConnection& c, const char* type) {
        std::vector<std::string> out;
        // The name filter drops the objects SQLite makes for itself, such as the automatic indexes
        // behind primary keys. Sorting by name lets callers compare against a fixed list.
        auto s = c.Prepare("SELECT name FROM sqlite_master WHERE type=$t AND name NOT LIKE 'sqlite_%' ORDER BY name;");
        s.Bind("$t", type);
        while (s.Step()) out.push_back(s.GetText(0));
        return out;
    }

    // Collecting into a map makes the comparison independent of the order in which rows come back.
    static std::map<std::string, std::string> Meta(SqliteConnection& c) {
        std::map<std::string, std::string> out;
        auto s = c.Prepare("SELECT key, value FROM meta;");
        while (s.Step()) out[s.GetText(0)] = s.GetText(1);
        return out;
    }

    // A query that yields no value gives -1, which can't be mistaken for a real count or sequence
    // number in the assertions.
    static std::int64_t Count(SqliteConnection& c, const std::string& sql) { return c.QueryInt64(sql).value_or(-1); }

    // Inserts a snapshot row straight into the tables.
    static std::int64_t AddSnapshot(SqliteConnection& c, const std::string& space, const std::string& id, int status) {
        // The status is the part callers vary: in these tests 0 is swept as pending, 1 is kept,
        // and 2 is moved to the tombstones. The fixed 'ROOT' and 'cas:1' are looked for again in
        // the tombstone test.
        auto s = c.Prepare(
            "INSERT INTO snapshots(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
            "created_utc_ticks, status, root_tree_hash) VALUES($s, $id, 'cas:1', $rel, 0, 1, 5, $st, 'ROOT');");
        s.Bind("$s", space);
        s.Bind("$id", id);
        s.Bind("$rel", ".kavel/snapshots/" + space + "/" + id);
        s.Bind("$st", status);
        s.Run();
        // The row id of the insert is the snapshot's seq, which callers pass on as first_seen_seq
        // to tie contents and trees to this snapshot.
        return c.LastInsertRowId();
    }

    static void AddContent(SqliteConnection& c, const std::string& hash, std::int64_t seq, int chunks) {
        // The parent row goes in before its chunks because the connections of ManifestDb enforce
        // foreign keys; a chunk row without its content would be rejected.
        auto s = c.Prepare("INSERT INTO contents(content_hash, bytes, first_seen_seq) VALUES($h, 10, $seq);");
        s.Bind("$h", hash);
        s.Bind("$seq", seq);
        s.Run();
        // Chunk ids derive from the content hash, so AddContent(c, "KEPT", seq, 2) stores
        // KEPT-chunk0 and KEPT-chunk1 with ord 0 and 1. A count of 0 leaves a content with no
        // chunk rows.
        for (int i = 0; i < chunks; ++i) {
            auto k = c.Prepare("INSERT INTO content_chunks VALUES($h, $o, $id, 5);");
            k.Bind("$h", hash);
            k.Bind("$o", i);
            k.Bind("$id", hash + "-chunk" + std::to_string(i));
            k.Run();
        }
    }

    static void AddTree(SqliteConnection& c, const std::string& hash, std::int64_t seq, bool external) {
        auto s = c.Prepare("INSERT INTO trees(tree_hash, entry_count, payload, first_seen_seq) VALUES($h, 0, $p, $seq);");
        s.Bind("$h", hash);
        // The leading letters match the tree.payload.magic value that Open writes to the meta
        // table.
        const std::vector<std::uint8_t> payload = {'K', 'T', 'R', 'E', 'E', 1, 0};
        // An external tree is stored with an empty payload in its row; the sweep test puts the
        // matching object file on disk itself.
        s.BindBlob("$p", external ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(payload));
        s.Bind("$seq", seq);
        s.Run();
    }

    test::TempDir m_dir;
};

TEST_F(ManifestDbTest, OpenCreatesFolderTablesIndexesAndMetaRowsAndIsIdempotent) {
    {
        auto db = ManifestDb::Open(DbPath());
        EXPECT_EQ(db.DbPath(), DbPath());
    }
    // A second, independent connection shows what actually reached the file, not merely what the
    // opening connection sees.
    auto c = Inspect();
    const std::vector<std::string> tables = {"content_chunks", "contents", "meta", "snapshot_tombstones", "snapshots", "trees"};
    EXPECT_EQ(Names(c, "table"), tables);
    const std::vector<std::string> indexes = {
        "ix_content_chunks_chunk_id", "ix_content_chunks_content_hash", "ix_contents_first_seen",
        "ix_snapshot_tombstones_deleted_seq", "ix_snapshot_tombstones_root_tree_hash",
        "ix_snapshot_tombstones_space_deleted_seq", "ix_snapshots_not_complete", "ix_snapshots_space_status_seq",
        "ix_trees_first_seen"};
    EXPECT_EQ(Names(c, "index"), indexes);
    const std::map<std::string, std::string> meta = {
        {"tree.payload.magic", "KTREE"},
        {"tree.payload.version", "1"},
        {"tree.payload.sort.windows", "ordinal_ignore_case_then_ordinal"},
        {"tree.payload.sort.linux", "ordinal"},
        {"name.casefold.windows", "ordinal_ignore_case"},
        {"name.casefold.linux", "ordinal"},
        {"unicode.normalize", "none"},
        {"schema_version", "1"},
    };
    EXPECT_EQ(Meta(c), meta);
    // WAL mode is stored in the database file, so it can be read through the inspecting
    // connection. Foreign key enforcement and the busy timeout belong to a single connection,
    // which is why they are checked further down on db.Connection().
    EXPECT_EQ(c.QueryText("PRAGMA journal_mode;"), "wal");
    const std::vector<std::string> tombstoneColumns = {
        "seq", "space", "snapshot_id", "version", "snapshot_root_rel", "is_windows", "case_sensitive",
        "created_utc_ticks", "deleted_utc_ticks", "root_tree_hash", "file_count", "dir_count", "symlink_count",
        "total_bytes"};
    EXPECT_EQ(c.TableColumns("snapshot_tombstones"), tombstoneColumns);
    EXPECT_EQ(c.TableColumns("snapshots").size(), 18u);

    // Foreign keys are on for the writing connection: deleting a content removes its chunk list.
    auto db = ManifestDb::Open(DbPath());
    const auto seq = AddSnapshot(db.Connection(), "main", "s1", 1);
    AddContent(db.Connection(), "C1", seq, 2);
    db.Connection().Execute("DELETE FROM contents;");
    EXPECT_EQ(Count(db.Connection(), "SELECT COUNT(*) FROM content_chunks;"), 0);
    EXPECT_EQ(db.Connection().QueryInt64("PRAGMA busy_timeout;"), 5000);

    // A second open changes nothing.
    auto before = c.Prepare("SELECT group_concat(sql, ';') FROM sqlite_master;");
    ASSERT_TRUE(before.Step());
    const std::string schemaBefore = before.GetText(0);
    // Releasing the statement ends its read. While it stayed open, this connection would keep
    // looking at the old WAL state and could not notice a schema change made by the next Open.
    before = {};
    db.Dispose();
    auto again = ManifestDb::Open(DbPath());
    EXPECT_EQ(c.QueryText("SELECT group_concat(sql, ';') FROM sqlite_master;"), schemaBefore);
    EXPECT_EQ(Meta(c), meta);
}

TEST_F(ManifestDbTest, OlderDatabaseKeepsItsRowsAndGainsWhatIsMissing) {
    // SQLite creates a missing file but not missing folders, so a test that builds the database by
    // hand has to make the folder first.
    posix::MakeDirectories(KavelPaths::GetManifestsRoot(Root()));
    {
        auto c = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadWriteCreate);
        // This trees table lacks first_seen_seq, and there is no meta table. The files table is
        // not part of the schema Open creates, so it shows whether foreign tables survive.
        c.Execute(
            "CREATE TABLE trees (tree_hash TEXT PRIMARY KEY, entry_count INTEGER NOT NULL, payload BLOB NOT NULL);"
            "INSERT INTO trees VALUES('T1', 0, x'4B5452454501' || x'00');"
            "CREATE TABLE files (seq INTEGER, path TEXT);"
            "INSERT INTO files VALUES(1, 'a.txt');");
    }
    {
        auto probe = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadWrite);
        // A database without a meta table does not count as needing a rebuild, so its rows are
        // kept and the schema is extended in place.
        EXPECT_FALSE(ManifestDb::NeedsRebuild(probe));
    }
    ManifestDb::Open(DbPath()).Dispose();
    auto c = Inspect();
    // The upper-case name checks that the column lookup ignores case.
    EXPECT_TRUE(ManifestDb::ColumnExists(c, "trees", "FIRST_SEEN_SEQ"));
    // The added column stays NULL for old rows: which snapshot first used T1 is unknown, and a
    // NULL there also keeps the pending sweep from claiming the tree.
    EXPECT_EQ(Count(c, "SELECT COUNT(*) FROM trees WHERE tree_hash='T1' AND first_seen_seq IS NULL;"), 1);
    EXPECT_EQ(Count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name='ix_trees_first_seen';"), 1);
    EXPECT_EQ(Count(c, "SELECT COUNT(*) FROM files;"), 1);
    EXPECT_EQ(c.QueryText("SELECT value FROM meta WHERE key='schema_version';"), "1");
}

TEST_F(ManifestDbTest, NeedsRebuildReadsTheSchemaVersion) {
    struct Case {
        const char* setup;
        bool expected;
    };
    // The version must be text that parses to 1; surrounding spaces and a plus sign are tolerated.
    // The value column is declared without a type, so SQLite keeps the unquoted 1 as an integer,
    // and that case counts as needing a rebuild. 99999999999 is too large for a 32-bit integer.
    const Case cases[] = {
        {"", false},                                                                  // no meta table
        {"CREATE TABLE meta(key TEXT PRIMARY KEY, value);", true},                    // no row
        {"CREATE TABLE meta(key TEXT PRIMARY KEY, value); INSERT INTO meta VALUES('schema_version', '1');", false},
        {"CREATE TABLE meta(key TEXT PRIMARY KEY, value); INSERT INTO meta VALUES('schema_version', ' 1 ');", false},
        {"CREATE TABLE meta(key TEXT PRIMARY KEY, value); INSERT INTO meta VALUES('schema_version', '+1');", false},
        {"CREATE TABLE meta(key TEXT PRIMARY KEY, value); INSERT INTO meta VALUES('schema_version', '2');", true},
        {"CREATE TABLE meta(key TEXT PRIMARY KEY, value); INSERT INTO meta VALUES('schema_version', 'one');", true},
        {"CREATE TABLE meta(key TEXT PRIMARY KEY, value); INSERT INTO meta VALUES('schema_version', 1);", true},
        {"CREATE TABLE meta(key TEXT PRIMARY KEY, value); INSERT INTO meta VALUES('schema_version', NULL);", true},
        {"CREATE TABLE meta(key TEXT PRIMARY KEY, value); INSERT INTO meta VALUES('schema_version', '99999999999');", true},
    };
    for (const auto& c : cases) {
        auto connection = SqliteConnection::OpenMemory();
        if (*c.setup) connection.Execute(c.setup);
        EXPECT_EQ(ManifestDb::NeedsRebuild(connection), c.expected) << c.setup;
    }
}

TEST_F(ManifestDbTest, UnknownSchemaVersionWithSnapshotsIsRefusedBeforeAnythingIsWritten) {
    // Each table is tried alone, since a single live snapshot or a single tombstone is enough to
    // make Open refuse.
    for (const char* table : {"snapshots", "snapshot_tombstones"}) {
        test::TempDir dir;
        const std::string path = KavelPaths::GetManifestDbPath(dir.Path());
        posix::MakeDirectories(KavelPaths::GetManifestsRoot(dir.Path()));
        {
            auto c = SqliteConnection::Open(path, SqliteOpenMode::ReadWriteCreate);
            c.Execute("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                      "INSERT INTO meta VALUES('schema_version', '2');");
            c.Execute(std::string("CREATE TABLE ") + table + "(seq INTEGER PRIMARY KEY, space TEXT, snapshot_id TEXT, status INTEGER);");
            c.Execute(std::string("INSERT INTO ") + table + " VALUES(7, 'main', 'X', 1);");
        }
        // Read after the creating connection has closed, so the bytes on disk are the complete
        // database.
        const std::string before = test::ReadFile(path);
        try {
            ManifestDb::Open(path);
            FAIL() << "expected a refusal for " << table;
        } catch (const InvalidDataError& ex) {
            EXPECT_STREQ(ex.what(),
                         "manifest.db has schema version '2', which this version of kavel cannot write (it writes "
                         "schema version 1); the database was left unchanged.");
        }
        // Equal bytes and no -wal file show that the refusal comes before the switch to WAL mode
        // and before any table is created.
        EXPECT_EQ(test::ReadFile(path), before);
        EXPECT_FALSE(test::Exists(path + "-wal"));
        auto c = SqliteConnection::Open(path, SqliteOpenMode::ReadOnly);
        EXPECT_EQ(c.QueryText("SELECT value FROM meta WHERE key='schema_version';"), "2");
        EXPECT_FALSE(c.TableExists("contents"));
    }

    // Without any snapshot record the database is simply taken over.
    posix::MakeDirectories(KavelPaths::GetManifestsRoot(Root()));
    {
        auto c = SqliteConnection::Open(DbPath(), SqliteOpenMode::ReadWriteCreate);
        // The meta table has no schema_version row, which NeedsRebuild reports as true. With no
        // snapshot to lose, Open goes ahead and writes version 1.
        c.Execute("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);");
    }
    ManifestDb::Open(DbPath()).Dispose();
    auto c = Inspect();
    EXPECT_EQ(c.QueryText("SELECT value FROM meta WHERE key='schema_version';"), "1");
}

TEST_F(ManifestDbTest, OpenRemovesPendingSnapshotsWithTheirRowsObjectsAndFolders) {
    const std::string treeRoot = KavelPaths::GetTreeStoreRoot(Root());
    // Four letters plus 60 digits make 64 characters, the length of a hex-encoded 256-bit hash, so
    // TryGetTreeObjectPath yields a path for these names.
    const std::string keptHash = "AAAA" + std::string(60, '1');
    const std::string goneHash = "BBBB" + std::string(60, '2');
    std::int64_t complete = 0;
    {
        // The block closes this database before the second Open, which is the one expected to
        // sweep. Rows with the seq of the done snapshot must stay; those with the seq of the dead
        // one must go.
        auto db = ManifestDb::Open(DbPath());
        auto& c = db.Connection();
        complete = AddSnapshot(c, "main", "done", 1);
        const auto pending = AddSnapshot(c, "main", "dead", 0);
        AddSnapshot(c, "..", "snapshots", 0);  // hostile names must never reach the file system
        AddContent(c, "KEPT", complete, 2);
        AddContent(c, "GONE", pending, 3);
        AddContent(c, "EMPTY", pending, 0);
        AddTree(c, "T-KEPT", complete, false);
        AddTree(c, keptHash, complete, true);
        AddTree(c, "T-GONE", pending, false);
        AddTree(c, goneHash, pending, true);
        AddTree(c, "T-FUSE", 0, false);
        // AddTree can only bind a number, so the NULL is set afterwards. Such a tree belongs to no
        // snapshot and has to outlive the sweep.
        c.Execute("UPDATE trees SET first_seen_seq=NULL WHERE tree_hash='T-FUSE';");
    }
    for (const auto& hash : {keptHash, goneHash}) test::WriteFile(*KavelPaths::TryGetTreeObjectPath(treeRoot, hash), "x");
    test::WriteFile(KavelPaths::GetSnapshotIdPath(Root(), "main", "done") + "/note.md", "kept");
    test::WriteFile(KavelPaths::GetSnapshotIdPath(Root(), "main", "dead") + "/note.md", "");
    // The nested file means the folder can only disappear if it is removed recursively.
    test::WriteFile(KavelPaths::GetSnapshotIdPath(Root(), "main", "dead") + "/sub/x", "x");

    auto db = ManifestDb::Open(DbPath());
    auto& c = db.Connection();
    EXPECT_EQ(Count(c, "SELECT COUNT(*) FROM snapshots;"), 1);
    EXPECT_EQ(Count(c, "SELECT seq FROM snapshots;"), complete);
    // KEPT remains; GONE and EMPTY go, so a content without chunks is swept as well. Of the five
    // chunk rows the two of KEPT are left.
    EXPECT_EQ(Count(c, "SELECT COUNT(*) FROM contents;"), 1);
    EXPECT_EQ(Count(c, "SELECT COUNT(*) FROM content_chunks WHERE content_hash='KEPT';"), 2);
    EXPECT_EQ(Count(c, "SELECT COUNT(*) FROM content_chunks;"), 2);
    EXPECT_EQ(Count(c, "SELECT COUNT(*) FROM trees;"), 3);  // T-KEPT, keptHash, T-FUSE
    EXPECT_TRUE(test::Exists(*KavelPaths::TryGetTreeObjectPath(treeRoot, keptHash)));
    EXPECT_FALSE(test::Exists(*KavelPaths::TryGetTreeObjectPath(treeRoot, goneHash)));
    EXPECT_FALSE(test::Exists(KavelPaths::GetSnapshotIdPath(Root(), "main", "dead")));
    EXPECT_TRUE(test::Exists(KavelPaths::GetSnapshotIdPath(Root(), "main", "done") + "/note.md"));
    // The planted space ".." with id "snapshots" would resolve from .kavel/snapshots/../snapshots
    // back to the snapshots root itself. Its row is deleted, yet the root must still be there.
    EXPECT_TRUE(test::Exists(KavelPaths::GetSnapshotsRoot(Root())));
}

TEST_F(ManifestDbTest, DeletedRowsMoveToTombstones) {
    {
        auto db = ManifestDb::Open(DbPath());
        auto& c = db.Connection();
        AddSnapshot(c, "main", "old1", 2);
        AddSnapshot(c, "main", "old2", 2);
        AddSnapshot(c, "main", "live", 1);
        // old2 already has a tombstone, with seq 100 and deletion time 42, while its row still
        // sits in snapshots. This covers a snapshot recorded in both tables.
        c.Execute("INSERT INTO snapshot_tombstones(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, "
                  "case_sensitive, created_utc_ticks, deleted_utc_ticks) VALUES(100, 'main', 'old2', 'v', 'r', 0, 1, 1, 42);");
    }
    // Taking the clock on both sides of Open gives bounds for the deletion time without needing a
    // fake clock.
    const std::int64_t before = posix::UtcNowTicks();
    auto db = ManifestDb::Open(DbPath());
    const std::int64_t after = posix::UtcNowTicks();
    auto& c = db.Connection();
    EXPECT_EQ(c.QueryText("SELECT group_concat(snapshot_id) FROM snapshots;"), "live");
    EXPECT_EQ(Count(c, "SELECT COUNT(*) FROM snapshot_tombstones;"), 2);
    auto s = c.Prepare("SELECT seq, deleted_utc_ticks, root_tree_hash, version FROM snapshot_tombstones WHERE snapshot_id='old1';");
    ASSERT_TRUE(s.Step());
    // old1 was the first row inserted, so it had seq 1, and the tombstone carries that number over
    // unchanged.
    EXPECT_EQ(s.GetInt64(0), 1);
    EXPECT_GE(s.GetInt64(1), before);
    EXPECT_LE(s.GetInt64(1), after);
    EXPECT_EQ(s.GetText(2), "ROOT");
    EXPECT_EQ(s.GetText(3), "cas:1");
    // The existing tombstone wins: its time stays 42 and no second entry for old2 appears, hence
    // the total of 2.
    EXPECT_EQ(Count(c, "SELECT deleted_utc_ticks FROM snapshot_tombstones WHERE snapshot_id='old2';"), 42);
}

TEST_F(ManifestDbTest, RowHelpersAndDerivedPaths) {
    auto db = ManifestDb::Open(DbPath());
    std::int64_t seq = 0;
    {
        SqliteTransaction t(db.Connection());
        // The two flags are is_windows and then case_sensitive; giving them different values lets
        // the assertions below catch a swap.
        seq = ManifestDb::InsertPendingSnapshotRow(db.Connection(), "main", "id1", "cas:1", "rel", false, true, 9);
        t.Commit();
    }
    EXPECT_GT(seq, 0);
    EXPECT_TRUE(db.SnapshotIdExists("main", "id1"));
    // Snapshot ids are compared with case, so ID1 is a different snapshot from id1.
    EXPECT_FALSE(db.SnapshotIdExists("main", "ID1"));
    const auto row = db.ReadSnapshotForFuse(seq);
    EXPECT_EQ(row.Version, "cas:1");
    EXPECT_EQ(row.Status, 0);
    // A pending row has no root tree yet, which shows up as an empty optional.
    EXPECT_FALSE(row.RootTreeHash.has_value());
    EXPECT_FALSE(row.IsWindows);
    EXPECT_TRUE(row.CaseSensitive);
    try {
        db.ReadSnapshotForFuse(999);
        FAIL();
    } catch (const InvalidOperationError& ex) {
        EXPECT_STREQ(ex.what(), "Snapshot not found in manifest.db. seq=999.");
    }

    // Both helpers work on the path text alone. The tree root is the sibling of the manifests
    // folder; the workspace root is what precedes .kavel/store/manifests. A bare file name or a
    // different layout gives nullopt.
    EXPECT_EQ(ManifestDb::TryGetTreeStoreRootFromDbPath("/w/.kavel/store/manifests/manifest.db"), "/w/.kavel/store/trees");
    EXPECT_EQ(ManifestDb::TryGetTreeStoreRootFromDbPath("manifest.db"), std::nullopt);
    EXPECT_EQ(ManifestDb::TryGetWorkspaceRootFromDbPath("/w/.kavel/store/manifests/manifest.db"), "/w");
    EXPECT_EQ(ManifestDb::TryGetWorkspaceRootFromDbPath("/tmp/x/manifest.db"), std::nullopt);

    db.Dispose();
    // Disposing twice must be harmless, while starting a snapshot writer afterwards throws.
    db.Dispose();
    EXPECT_THROW(db.BeginSnapshotWriter(Root(), "main", "x", Root() + "/x", "cas:1", 1, false, nullptr),
                 ObjectDisposedError);
    EXPECT_THROW(ManifestDb::Open("  "), ArgumentNullError);
}

} // namespace
} // namespace kavel
