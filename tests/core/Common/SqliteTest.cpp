/*
 * Runs the SQLite wrapper against real files in temporary folders and against in-memory databases.
 * The tests cover which paths an open accepts, what a reader may do where it cannot write, how
 * errors are worded and when a transaction keeps its changes. Setup connections sit in inner
 * scopes, because closing the last connection to a write-ahead-log database moves the log into the
 * database file and deletes it. The steps after such a scope rely on that close having happened.
 */
#include "core/Common/Sqlite.h"

#include <gtest/gtest.h>

#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "tests/core/Common/UnprivilegedRerun.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

TEST(SqliteTest, LinkedAncestorFolderOpensButLinkedDatabaseFileIsRefused) {
    test::TempDir dir;
    posix::MakeDirectory(dir / "real");
    posix::CreateSymlink(dir / "real", dir / "linked");
    {
        // The link is a folder on the way to the file, not the file itself, so the open is allowed
        // and a.db lands in the real folder.
        auto db = SqliteConnection::Open(dir / "linked/a.db", SqliteOpenMode::ReadWriteCreate);
        db.Execute("CREATE TABLE t(x); INSERT INTO t VALUES (7);");
    }
    EXPECT_TRUE(test::Exists(dir / "real/a.db"));

    // Here the last part of the path is the link, which is the case refused by default.
    posix::CreateSymlink(dir / "real/a.db", dir / "real/b.db");
    EXPECT_THROW(SqliteConnection::Open(dir / "real/b.db", SqliteOpenMode::ReadWrite), SqliteError);
    // Passing false as the last argument lets the open follow the link. Reading 7 shows that it
    // reached the database behind it.
    auto followed = SqliteConnection::Open(dir / "real/b.db", SqliteOpenMode::ReadOnly, false);
    EXPECT_EQ(followed.QueryInt64("SELECT x FROM t"), 7);
}

// Each call opens a connection of its own, so a failure to open and a failure to read both reach
// the caller as the same SqliteError.
std::optional<std::int64_t> CountRows(const std::string& path) {
    return SqliteConnection::Open(path, SqliteOpenMode::ReadOnly).QueryInt64("SELECT COUNT(*) FROM t");
}

// A closed write-ahead-log database whose -shm file cannot be made (a folder this user may only read)
// opens for reading only while no other process may write it; a log that still holds committed
// pages is never skipped.
TEST(SqliteTest, AReadOnlyOpenWhereTheShmFileCannotBeMade) {
    // Permission bits do not hold root back, so under root the 0555 folders below would still
    // accept a new -shm file.
    KAVEL_RERUN_UNPRIVILEGED_IF_NEEDED();
    test::TempDir dir;
    posix::MakeDirectories(dir / "closed");
    posix::MakeDirectories(dir / "logged");
    {
        auto db = SqliteConnection::Open(dir / "closed/a.db", SqliteOpenMode::ReadWriteCreate);
        db.Execute("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
    }
    {
        // Three rows in the database file, two more only in its log, copied while the writer is open.
        auto db = SqliteConnection::Open(dir / "b.db", SqliteOpenMode::ReadWriteCreate);
        // With automatic checkpoints off, only the explicit one moves pages. It puts rows 1 to 3
        // into the database file and empties the log, so rows 4 and 5 stay in the log alone.
        db.Execute("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x); "
                   "INSERT INTO t VALUES (1), (2), (3); PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO t VALUES (4), (5);");
        // The copies must be made before this scope ends, since closing the writer would fold rows
        // 4 and 5 into the database file and remove the log.
        test::WriteFile(dir / "logged/b.db", test::ReadFile(dir / "b.db"));
        test::WriteFile(dir / "logged/b.db-wal", test::ReadFile(dir / "b.db-wal"));
    }
    // The closed case only makes sense with no log left over, so the test stops here if one is.
    ASSERT_FALSE(test::Exists(dir / "closed/a.db-wal"));
    // The modes change last, once all files are in place, because 0555 keeps new files out of both
    // folders.
    posix::ChangeMode(dir / "closed", 0555);
    posix::ChangeMode(dir / "logged", 0555);

    // The file is still marked as write-ahead-log after the close, so reading it normally needs
    // the -shm file, which cannot be made here.
    EXPECT_THROW(CountRows(dir / "closed/a.db"), SqliteError);
    {
        // The promise that nobody writes covers the listed folders and lasts as long as this
        // object.
        const SqliteWritersExcluded excluded({dir / "closed", dir / "logged"});
        EXPECT_EQ(CountRows(dir / "closed/a.db"), 3);
        // Reading only the database file would count 3 rows instead of 5, so the open or the query
        // has to fail rather than give a stale answer.
        EXPECT_THROW(CountRows(dir / "logged/b.db"), SqliteError);
    }
    {
        // A promise about another folder does not help this one.
        const SqliteWritersExcluded excluded({dir / "elsewhere"});
        EXPECT_THROW(CountRows(dir / "closed/a.db"), SqliteError);
    }
    // With both objects gone, the refusal is back.
    EXPECT_THROW(CountRows(dir / "closed/a.db"), SqliteError);
    EXPECT_FALSE(test::Exists(dir / "closed/a.db-shm"));
    // Removing files needs write permission on their folder, so the modes are restored before the
    // temporary folder goes out of scope.
    posix::ChangeMode(dir / "closed", 0755);
    posix::ChangeMode(dir / "logged", 0755);
}

// A database in write-ahead-log mode read as stored leaves no log or index file behind, whatever
// characters its path holds, and still refuses a linked file.
TEST(SqliteTest, ReadingAsStoredCreatesNoCompanionFile) {
    test::TempDir dir;
    // In an SQLite URI, %20 would turn into a space, ? would begin the parameters and # would end
    // the path. The name must reach the file system unchanged.
    const std::string folder = dir / "a%20b?c#d";
    posix::MakeDirectory(folder);
    const std::string path = folder + "/w.db";
    {
        auto db = SqliteConnection::Open(path, SqliteOpenMode::ReadWriteCreate);
        db.Execute("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (7);");
    }
    ASSERT_FALSE(test::Exists(path + "-wal"));
    {
        auto db = SqliteConnection::Open(path, SqliteOpenMode::ReadOnlyAsStored);
        EXPECT_EQ(db.QueryInt64("SELECT x FROM t"), 7);
        EXPECT_THROW(db.Execute("INSERT INTO t VALUES (8);"), SqliteError);
    }
    EXPECT_FALSE(test::Exists(path + "-wal"));
    EXPECT_FALSE(test::Exists(path + "-shm"));

    posix::CreateSymlink(path, folder + "/linked.db");
    EXPECT_THROW(SqliteConnection::Open(folder + "/linked.db", SqliteOpenMode::ReadOnlyAsStored), SqliteError);
}

TEST(SqliteTest, ErrorsCarryTheCodeAndMessage) {
    auto db = SqliteConnection::OpenMemory();
    // The catch block is needed to look at the text, and FAIL covers the case where nothing is
    // thrown.
    try {
        db.Execute("SELECT * FROM missing");
        FAIL();
    } catch (const SqliteError& e) {
        EXPECT_EQ(std::string(e.what()), "SQLite Error 1: 'no such table: missing'.");
    }
}

// A file SQLite finds malformed is named by its database, never by SQLite's error code; other
// errors keep SQLite's text.
TEST(SqliteTest, AMalformedFileIsNamedByItsDatabase) {
    // The path chooses the wording. The first four have a description of their own, any other name
    // is quoted, as with 'journal.db', and an empty path gives the general text.
    const struct {
        const char* path;
        const char* text;
    } cases[] = {
        {"/w/.kavel/store/manifests/manifest.db",
         "The manifest database is damaged (database disk image is malformed). Run 'kavel verify'."},
        {"/w/.kavel/store/repair/repair.db", "The repair database is damaged (database disk image is malformed)."},
        {"/w/.kavel/store/filemeta.db", "The file-metadata cache is damaged (database disk image is malformed)."},
        {"/w/.kavel/activity/activity.db", "The activity log is damaged (database disk image is malformed)."},
        {"/tmp/journal.db", "The database 'journal.db' is damaged (database disk image is malformed)."},
        {"", "A database is damaged (database disk image is malformed)."},
    };
    for (const auto& c : cases) {
        // Code 11 is SQLITE_CORRUPT. The text of what() is replaced, while SqliteMessage still
        // returns SQLite's own words.
        const SqliteError error(11, "database disk image is malformed", c.path);
        EXPECT_TRUE(error.IsCorrupt());
        EXPECT_EQ(std::string(error.what()), c.text) << c.path;
        EXPECT_EQ(error.SqliteMessage(), "database disk image is malformed");
    }
    // Code 19 is a constraint failure, not damage, so the manifest path has no influence on the
    // text.
    EXPECT_EQ(std::string(SqliteError(19, "refused", "/w/manifest.db").what()), "SQLite Error 19: 'refused'.");

    // A page of a real file overwritten.
    test::TempDir dir;
    // The file name alone selects the manifest wording, as this folder is not laid out like a
    // store.
    const std::string path = dir / "manifest.db";
    std::int64_t page = 0, pageSize = 0;
    {
        auto db = SqliteConnection::Open(path, SqliteOpenMode::ReadWriteCreate);
        // 2000 rows of 100 digits come to about 200,000 bytes, so the table spreads over many
        // pages.
        db.Execute("CREATE TABLE t(x TEXT); WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM i WHERE n < "
                   "2000) INSERT INTO t SELECT printf('%0100d', n) FROM i;");
        // Taking the last page of t keeps the damage away from page 1, which holds the file header
        // and the schema.
        page = db.QueryInt64("SELECT MAX(pageno) FROM dbstat WHERE name = 't';").value_or(0);
        pageSize = db.QueryInt64("PRAGMA page_size;").value_or(0);
    }
    std::string bytes = test::ReadFile(path);
    // Pages count from 1, so with 4096-byte pages page 3 would begin at byte 8192. The eight bytes
    // cover the start of the page header, and 0xFF is no valid page type.
    bytes.replace(static_cast<std::size_t>((page - 1) * pageSize), 8, 8, '\xff');
    test::WriteFile(path, bytes);
    auto db = SqliteConnection::Open(path, SqliteOpenMode::ReadOnly);
    try {
        // The condition makes the scan read x in the rows, so it runs into the damaged page.
        db.QueryInt64("SELECT COUNT(*) FROM t WHERE x > '';");
        FAIL();
    } catch (const SqliteError& e) {
        EXPECT_TRUE(e.IsCorrupt());
        EXPECT_EQ(std::string(e.what()),
                  "The manifest database is damaged (database disk image is malformed). Run 'kavel verify'.");
    }
}

TEST(SqliteTest, TransactionRollsBackUnlessCommitted) {
    auto db = SqliteConnection::OpenMemory();
    db.Execute("CREATE TABLE t(x)");
    {
        // The scope ends without Commit, so the destructor undoes the insert and the count below
        // is 0.
        SqliteTransaction tx(db, SqliteTransactionKind::Immediate);
        db.Execute("INSERT INTO t VALUES (1)");
    }
    EXPECT_EQ(db.QueryInt64("SELECT COUNT(*) FROM t"), 0);
    {
        SqliteTransaction tx(db);
        db.Prepare("INSERT INTO t VALUES (:v)").Bind(":v", std::int64_t{2}).Run();
        tx.Commit();
    }
    // Finding 2 shows that the committed row stayed and the earlier 1 did not come back.
    EXPECT_EQ(db.QueryInt64("SELECT x FROM t"), 2);
}

} // namespace
} // namespace kavel
