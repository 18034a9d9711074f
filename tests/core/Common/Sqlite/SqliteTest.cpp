#include "core/Common/Sqlite/Sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "tests/support/ReadOnlyBind.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UnprivilegedRerun.h"
#include "tests/support/WithoutDescriptors.h"

namespace kavel {
namespace {

// Each database a workspace keeps, one more file, and how their errors name them.
const struct {
    const char* file;
    const char* name;
} kDatabases[] = {
    {"manifest.db", "The manifest database"},
    {"repair.db", "The repair database"},
    {"filemeta.db", "The file-metadata cache"},
    {"activity.db", "The activity log"},
    {"moved.sqlite", "The restore journal"},
    {"other.db", "The database 'other.db'"},
};

// The text of the SqliteError that step throws, or "no error".
std::string ErrorTextOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const SqliteError& error) {
        return error.what();
    }
    return "no error";
}

// A database in write-ahead-log mode holding one row, closed again: its -wal and -shm files are gone.
void MakeDatabase(const std::string& path) {
    auto db = SqliteConnection::Open(path, SqliteOpenMode::ReadWriteCreate);
    db.Execute("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
}

// The write-ahead-log database "data/t.db" below dir made by sql, closed again; its path.
std::string MakeDataDatabase(const test::TempDir& dir, const std::string& sql) {
    posix::MakeDirectories(dir / "data");
    const std::string path = dir / "data/t.db";
    auto db = SqliteConnection::Open(path, SqliteOpenMode::ReadWriteCreate);
    db.Execute("PRAGMA journal_mode=WAL; " + sql);
    return path;
}

// A reader that has read the database at path, which keeps its -shm file in place while it lives.
std::unique_ptr<SqliteConnection> HoldReader(const std::string& path) {
    auto reader = std::make_unique<SqliteConnection>(SqliteConnection::Open(path, SqliteOpenMode::ReadOnly));
    reader->QueryInt64("SELECT COUNT(*) FROM t;");
    return reader;
}

TEST(SqliteTest, LinkedAncestorFolderOpensButLinkedDatabaseFileIsRefused) {
    test::TempDir dir;
    posix::MakeDirectory(dir / "real");
    posix::CreateSymlink(dir / "real", dir / "linked");
    {
        auto db = SqliteConnection::Open(dir / "linked/a.db", SqliteOpenMode::ReadWriteCreate);
        db.Execute("CREATE TABLE t(x); INSERT INTO t VALUES (7);");
    }
    EXPECT_TRUE(test::Exists(dir / "real/a.db"));

    posix::CreateSymlink(dir / "real/a.db", dir / "real/b.db");
    EXPECT_THROW(SqliteConnection::Open(dir / "real/b.db", SqliteOpenMode::ReadWrite), SqliteError);
    auto followed = SqliteConnection::Open(dir / "real/b.db", SqliteOpenMode::ReadOnly, false);
    EXPECT_EQ(followed.QueryInt64("SELECT x FROM t"), 7);
}

std::optional<std::int64_t> CountRows(const std::string& path) {
    return SqliteConnection::Open(path, SqliteOpenMode::ReadOnly).QueryInt64("SELECT COUNT(*) FROM t");
}

// A closed write-ahead-log database whose -shm file cannot be made (a folder this user may only read)
// is read as it stands, under a lock of this process or not; a log that still holds committed pages
// is never skipped, and no -shm file is made.
TEST(SqliteTest, AReadOnlyOpenWhereTheShmFileCannotBeMade) {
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
        db.Execute("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x); "
                   "INSERT INTO t VALUES (1), (2), (3); PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO t VALUES (4), (5);");
        test::WriteFile(dir / "logged/b.db", test::ReadFile(dir / "b.db"));
        test::WriteFile(dir / "logged/b.db-wal", test::ReadFile(dir / "b.db-wal"));
    }
    ASSERT_FALSE(test::Exists(dir / "closed/a.db-wal"));
    posix::ChangeMode(dir / "closed", 0555);
    posix::ChangeMode(dir / "logged", 0555);

    EXPECT_EQ(CountRows(dir / "closed/a.db"), 3);
    EXPECT_THROW(CountRows(dir / "logged/b.db"), SqliteError);
    {
        const SqliteWritersExcluded excluded({dir / "closed", dir / "logged"});
        EXPECT_EQ(CountRows(dir / "closed/a.db"), 3);
        EXPECT_THROW(CountRows(dir / "logged/b.db"), SqliteError);
    }
    EXPECT_FALSE(test::Exists(dir / "closed/a.db-shm"));
    EXPECT_FALSE(test::Exists(dir / "closed/a.db-wal"));
    posix::ChangeMode(dir / "closed", 0755);
    posix::ChangeMode(dir / "logged", 0755);
}

// A database seen through a read-only bind mount while another process writes it through its own
// path: each writer session replaces 3,000 of the 20,000 rows of t per transaction, adds one row to
// g, checkpoints and closes. One long-lived reader and many short ones never read the database as
// damaged, never count rows no commit made, and never read a state older than the last commit the
// writer had reported when the read began.
TEST(SqliteTest, ReadsThroughAReadOnlyMountWhileAnotherPathWrites) {
    test::TempDir dir;
    const std::string path = MakeDataDatabase(dir, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB); CREATE INDEX tv ON "
                                                   "t(v); CREATE TABLE g(n INTEGER); WITH RECURSIVE i(n) AS (SELECT 1 "
                                                   "UNION ALL SELECT n + 1 FROM i WHERE n < 20000) INSERT INTO t(v) "
                                                   "SELECT randomblob(100) FROM i;");
    ASSERT_FALSE(test::Exists(path + "-wal"));
    test::ReadOnlyBind view(dir / "data");
    if (!view.Mounted()) GTEST_SKIP() << "a read-only bind mount needs root";
    const std::string seen = view / "t.db";

    constexpr int kSessions = 16;
    constexpr int kPerSession = 4;
    const std::string progress = dir / "progress";
    const std::string writer =
        "for s in $(seq 1 " + std::to_string(kSessions) + "); do { for j in $(seq 1 " + std::to_string(kPerSession) +
        "); do k=$(((s - 1) * " + std::to_string(kPerSession) +
        " + j)); printf 'BEGIN;\nDELETE FROM t WHERE id IN (SELECT id FROM t ORDER BY random() LIMIT 3000);\n"
        "INSERT INTO t(v) SELECT randomblob(100) FROM (WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM i "
        "WHERE n < 3000) SELECT n FROM i);\nINSERT INTO g VALUES(%d);\nCOMMIT;\nPRAGMA wal_checkpoint(TRUNCATE);\n"
        ".output %s\nSELECT %d;\n.output stdout\n' $k '" + progress + "' $k; done; } | sqlite3 '" + path +
        "' >/dev/null || exit 1; done";
    // The commits the writer has reported so far.
    auto committed = [&]() -> std::int64_t {
        try {
            return std::stoll(test::ReadFile(progress));
        } catch (...) {
            return 0;  // not yet written, or being rewritten
        }
    };

    int reads = 0, damaged = 0, miscounted = 0, stale = 0;
    std::vector<std::string> failures;
    auto read = [&](SqliteConnection& connection) {
        const std::int64_t before = committed();
        ++reads;
        try {
            auto statement = connection.Prepare("SELECT (SELECT COUNT(*) FROM t), (SELECT COUNT(*) FROM g);");
            ASSERT_TRUE(statement.Step());
            if (statement.GetInt64(0) != 20000) ++miscounted;
            if (statement.GetInt64(1) < before) ++stale;
        } catch (const SqliteError& error) {
            if (error.IsCorrupt()) ++damaged;
            failures.push_back(error.what());
        }
    };
    // Readers wait for a writer's moment of holding the database as the desktop program's readers do.
    auto open = [&] {
        auto connection = SqliteConnection::Open(seen, SqliteOpenMode::ReadOnly);
        connection.SetBusyTimeout(5000);
        return connection;
    };
    auto longLived = std::make_unique<SqliteConnection>(open());
    std::atomic<bool> done{false};
    test::RunResult written;
    std::thread writing([&] {
        written = test::RunShell(writer);
        done = true;
    });
    while (!done) {
        if (longLived) {
            read(*longLived);
            // Half-way the long-lived reader goes: the writer's files may then go between sessions.
            if (committed() >= kSessions * kPerSession / 2) longLived.reset();
        }
        auto connection = open();
        read(connection);
    }
    writing.join();
    longLived.reset();

    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_GT(reads, 100);
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(miscounted, 0);
    EXPECT_EQ(stale, 0);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed reads, the first: " << failures.front();
    auto db = SqliteConnection::Open(path, SqliteOpenMode::ReadOnly);
    EXPECT_EQ(db.QueryText("PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(db.QueryInt64("SELECT COUNT(*) FROM t;"), 20000);
    EXPECT_EQ(db.QueryInt64("SELECT COUNT(*) FROM g;"), kSessions * kPerSession);
}

// The default VFS, but that a callback runs before the next opening of a main database file once
// armed: the moment a connection opens its database anew.
struct OpeningHook {
    sqlite3_vfs vfs{};
    sqlite3_vfs* real = nullptr;
    std::function<void()> beforeNextOpening;

    static OpeningHook& Get() {
        static OpeningHook hook;
        return hook;
    }
    static int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        OpeningHook& hook = Get();
        if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && hook.beforeNextOpening) std::exchange(hook.beforeNextOpening, {})();
        return hook.real->xOpen(hook.real, name, file, flags, outFlags);
    }
    // Made the default VFS while the returned object lives.
    static std::shared_ptr<void> Install() {
        OpeningHook& hook = Get();
        hook.real = sqlite3_vfs_find(nullptr);
        hook.vfs = *hook.real;
        hook.vfs.pNext = nullptr;
        hook.vfs.zName = "kavel-test-opening-hook";
        hook.vfs.xOpen = &OpeningHook::Open;
        sqlite3_vfs_register(&hook.vfs, 1);
        return std::shared_ptr<void>(nullptr, [real = hook.real](void*) {
            Get().beforeNextOpening = {};
            sqlite3_vfs_register(real, 1);
            sqlite3_vfs_unregister(&Get().vfs);
        });
    }
};

// A reader through a read-only mount, which may not write the -shm file, that meets the writer's
// index in it being made (SQLite's read-only error) reads again on a new opening instead of failing
// as a write.
TEST(SqliteTest, AReaderThatMeetsTheWritersIndexBeingMadeReadsAgain) {
    test::TempDir dir;
    const std::string path = MakeDataDatabase(dir, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
    test::ReadOnlyBind view(dir / "data");
    if (!view.Mounted()) GTEST_SKIP() << "a read-only bind mount needs root";
    // Another process that has the database open, and with it the index in the -shm file, until told.
    const std::string ready = dir / "ready", stop = dir / "stop";
    test::RunResult written;
    std::thread writer([&] {
        written = test::RunShell("printf 'SELECT count(*) FROM t;\\n.shell touch %s; while [ ! -e %s ]; do sleep 0.01; "
                                 "done\\n' '" + ready + "' '" + stop + "' | sqlite3 '" + path + "' >/dev/null");
    });
    struct Stop {
        std::string file;
        std::thread& writer;
        ~Stop() {
            test::WriteFile(file, "");
            writer.join();
        }
    } stopWriter{stop, writer};
    while (!test::Exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(test::Exists(path + "-shm"));

    const auto hook = OpeningHook::Install();
    auto reader = SqliteConnection::Open(view / "t.db", SqliteOpenMode::ReadOnly);
    auto count = reader.Prepare("SELECT count(*) FROM t;");
    // The index's header as a writer leaves it while it makes the index anew: not yet valid. It is
    // valid again when the reader opens the database anew.
    std::string header(136, '\0');
    std::fstream shm(path + "-shm", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(shm.read(header.data(), static_cast<std::streamsize>(header.size())));
    shm.seekp(0);
    ASSERT_TRUE(shm.write(std::string(header.size(), '\0').data(), static_cast<std::streamsize>(header.size())));
    shm.flush();
    bool restored = false;
    OpeningHook::Get().beforeNextOpening = [&] {
        shm.seekp(0);
        shm.write(header.data(), static_cast<std::streamsize>(header.size()));
        shm.flush();
        restored = true;
    };

    ASSERT_TRUE(count.Step());
    EXPECT_EQ(count.GetInt64(0), 3);
    EXPECT_TRUE(restored);
}

// A read as stored that gave rows when a writer changed the file through another path fails as
// changed once it reads more of the file (never as damage), and the connection's next read gives the
// new state instead of the old.
TEST(SqliteTest, AReadMetByAChangeFailsAsChangedAndTheNextReadsTheNewState) {
    test::TempDir dir;
    const std::string path = MakeDataDatabase(dir, "CREATE TABLE t(v BLOB); WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL "
                                                   "SELECT n + 1 FROM i WHERE n < 2000) INSERT INTO t SELECT "
                                                   "randomblob(200) FROM i;");
    test::ReadOnlyBind view(dir / "data");
    if (!view.Mounted()) GTEST_SKIP() << "a read-only bind mount needs root";
    auto reader = SqliteConnection::Open(view / "t.db", SqliteOpenMode::ReadOnly);
    // The first row read, and with it the first of the table's pages; the others are read later.
    auto rows = reader.Prepare("SELECT v FROM t;");
    ASSERT_TRUE(rows.Step());
    {
        auto writer = SqliteConnection::Open(path, SqliteOpenMode::ReadWrite);
        writer.Execute("DELETE FROM t WHERE rowid % 2 = 0; WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
                       "FROM i WHERE n < 500) INSERT INTO t SELECT randomblob(300) FROM i; PRAGMA wal_checkpoint;");
    }
    const std::string failure = ErrorTextOf([&] {
        while (rows.Step()) {
        }
    });
    EXPECT_EQ(failure, "The database 't.db' could not be read (it changed while it was read).");
    EXPECT_EQ(reader.QueryInt64("SELECT COUNT(*) FROM t;"), 1500);
    rows.Reset();
    int count = 0;
    while (rows.Step()) ++count;
    EXPECT_EQ(count, 1500);
}

// A database in write-ahead-log mode read as stored leaves no log or index file behind, whatever
// characters its path holds, and still refuses a linked file.
TEST(SqliteTest, ReadingAsStoredCreatesNoCompanionFile) {
    test::TempDir dir;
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
    try {
        db.Execute("SELECT * FROM missing");
        FAIL();
    } catch (const SqliteError& e) {
        EXPECT_EQ(e.Code(), 1);
        EXPECT_EQ(e.SqliteMessage(), "no such table: missing");
        EXPECT_EQ(std::string(e.what()), "A database could not be read (no such table: missing).");
    }
}

// SQLite puts the database's name on a line of its own above the problems of a check: the message
// that names the problem is one line.
TEST(SqliteTest, ACheckProblemIsOneLine) {
    EXPECT_EQ(SqliteConnection::OneLineProblem("*** in database main ***\nPage 9: btreeInitPage() returns error code 11"),
              "*** in database main *** Page 9: btreeInitPage() returns error code 11");
    EXPECT_EQ(SqliteConnection::OneLineProblem("row 3 missing from index x\r\n\nrow 4 missing\n"),
              "row 3 missing from index x row 4 missing");
    EXPECT_EQ(SqliteConnection::OneLineProblem("wrong # of entries in index y"), "wrong # of entries in index y");
}

// A file SQLite finds malformed is named by its database, never by SQLite's error code; other
// errors keep SQLite's text.
TEST(SqliteTest, AMalformedFileIsNamedByItsDatabase) {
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
        const SqliteError error(11, "database disk image is malformed", c.path);
        EXPECT_TRUE(error.IsCorrupt());
        EXPECT_EQ(std::string(error.what()), c.text) << c.path;
        EXPECT_EQ(error.SqliteMessage(), "database disk image is malformed");
    }
    const SqliteError notADatabase(26, "file is not a database", "/w/.kavel/store/repair/repair.db");
    EXPECT_TRUE(notADatabase.IsCorrupt());
    EXPECT_EQ(std::string(notADatabase.what()), "The repair database is damaged (file is not a database).");
    for (const int code : {5, 8, 10, 13, 14, 19}) {
        const SqliteError failure(code, "refused", "/w/manifest.db", SqliteError::Access::Write);
        EXPECT_FALSE(failure.IsCorrupt()) << code;
        EXPECT_EQ(std::string(failure.what()), "The manifest database could not be written (refused).") << code;
    }

    // A page of a real file overwritten.
    test::TempDir dir;
    const std::string path = dir / "manifest.db";
    std::int64_t page = 0, pageSize = 0;
    {
        auto db = SqliteConnection::Open(path, SqliteOpenMode::ReadWriteCreate);
        db.Execute("CREATE TABLE t(x TEXT); WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM i WHERE n < "
                   "2000) INSERT INTO t SELECT printf('%0100d', n) FROM i;");
        page = db.QueryInt64("SELECT MAX(pageno) FROM dbstat WHERE name = 't';").value_or(0);
        pageSize = db.QueryInt64("PRAGMA page_size;").value_or(0);
    }
    std::string bytes = test::ReadFile(path);
    bytes.replace(static_cast<std::size_t>((page - 1) * pageSize), 8, 8, '\xff');
    test::WriteFile(path, bytes);
    auto db = SqliteConnection::Open(path, SqliteOpenMode::ReadOnly);
    try {
        db.QueryInt64("SELECT COUNT(*) FROM t WHERE x > '';");
        FAIL();
    } catch (const SqliteError& e) {
        EXPECT_TRUE(e.IsCorrupt());
        EXPECT_EQ(std::string(e.what()),
                  "The manifest database is damaged (database disk image is malformed). Run 'kavel verify'.");
    }
}

// Every failure names its database by its file and says its cause in words; only a file SQLite
// cannot read as a database is damage.
TEST(SqliteTest, FailuresNameTheDatabaseAndTheirCause) {
    const struct {
        const char* failure;
        std::function<std::string(const std::string& folder, const std::string& file)> run;
        const char* text;  // after the database's name
    } cases[] = {
        {"another connection writes",
         [](const std::string& folder, const std::string& file) {
             MakeDatabase(folder + "/" + file);
             auto holder = SqliteConnection::Open(folder + "/" + file, SqliteOpenMode::ReadWrite);
             holder.Execute("BEGIN IMMEDIATE;");
             auto db = SqliteConnection::Open(folder + "/" + file, SqliteOpenMode::ReadWrite);
             return ErrorTextOf([&] { db.Execute("INSERT INTO t VALUES (2);"); });
         },
         " could not be written (database is locked; another connection is using it)."},
        {"the file is missing",
         [](const std::string& folder, const std::string& file) {
             return ErrorTextOf([&] { SqliteConnection::Open(folder + "/" + file, SqliteOpenMode::ReadWrite); });
         },
         " could not be opened (unable to open database file; no such file or directory)."},
        {"the path is too long",
         [](const std::string& folder, const std::string& file) {
             const std::string deep = test::MakeFolderOfLength(folder, 505 - 1 - std::string(file).size());
             return ErrorTextOf([&] { SqliteConnection::Open(deep + "/" + file, SqliteOpenMode::ReadWriteCreate); });
         },
         " could not be opened (unable to open database file; its path with '-journal' is 513 bytes, longer than "
         "the 512 bytes SQLite accepts)."},
        {"the file is no database",
         [](const std::string& folder, const std::string& file) {
             test::WriteFile(folder + "/" + file, std::string(200, 'x'));
             auto db = SqliteConnection::Open(folder + "/" + file, SqliteOpenMode::ReadOnly);
             return ErrorTextOf([&] { db.QueryInt64("SELECT COUNT(*) FROM sqlite_master;"); });
         },
         " is damaged (file is not a database)."},
    };
    for (const auto& c : cases) {
        for (const auto& database : kDatabases) {
            test::TempDir dir;
            std::string expected = std::string(database.name) + c.text;
            if (expected.starts_with("The manifest database is damaged")) expected += " Run 'kavel verify'.";
            EXPECT_EQ(c.run(dir.Path(), database.file), expected) << c.failure << ", " << database.file;
        }
    }
}

enum class Trouble { FullDisk, ReadOnlyMount };

// Makes the database file in a folder with trouble (a full tmpfs, a read-only bind mount of its
// folder) and gives the text of the error that a read or a write of it meets there; keepShm leaves a
// reader open that keeps its -shm file in place. Gives "" when the trouble cannot be made (mounted
// false: mounting is not permitted).
std::string ErrorTextWith(Trouble trouble, const std::string& file, bool keepShm, bool write, bool& mounted) {
    test::TempDir source;
    std::optional<test::SmallDisk> disk;
    std::optional<test::ReadOnlyBind> view;
    std::string made = source.Path();
    if (trouble == Trouble::FullDisk) {
        disk.emplace("1m");
        if (!(mounted = disk->Mounted())) return {};
        made = disk->Path();
    }
    MakeDatabase(made + "/" + file);
    auto reader = keepShm ? HoldReader(made + "/" + file) : nullptr;
    std::string opened = made;
    if (trouble == Trouble::FullDisk) {
        test::RunShell("cat /dev/zero > '" + made + "/fill'");
    } else {
        view.emplace(source.Path());
        if (!(mounted = view->Mounted())) return {};
        opened = view->Path();
    }
    std::string text;
    {
        const auto mode = write ? SqliteOpenMode::ReadWrite : SqliteOpenMode::ReadOnly;
        auto db = SqliteConnection::Open(opened + "/" + file, mode);
        text = ErrorTextOf([&] {
            if (write) db.Execute("INSERT INTO t VALUES (randomblob(100000));");
            db.QueryInt64("SELECT COUNT(*) FROM t;");
        });
    }
    // SQLite closes the view's descriptor of the file only once no connection of the process locks it.
    reader.reset();
    return text;
}

// The full disk and the read-only file system, made for real.
TEST(SqliteTest, FailuresOfTheFileSystemNameTheDatabaseAndTheirCause) {
    const struct {
        const char* failure;
        Trouble trouble;
        bool keepShm;
        bool write;
        const char* text;  // after the database's name; nothing: no error
    } cases[] = {
        // No room for the -shm file: it is read as it stands, checked around each read.
        {"a read on a full disk (no room for the -shm file)", Trouble::FullDisk, false, false, nullptr},
        {"a write on a full disk", Trouble::FullDisk, true, true, " could not be written (the disk is full)."},
        // Nothing can change the file there, so it is read as it stands without one.
        {"a read on a read-only file system (no -shm file)", Trouble::ReadOnlyMount, false, false, nullptr},
        {"a write on a read-only file system (no -shm file)", Trouble::ReadOnlyMount, false, true,
         " could not be written (unable to open database file; the file system is read-only)."},
        {"a write on a read-only file system", Trouble::ReadOnlyMount, true, true,
         " could not be written (attempt to write a readonly database; the file system is read-only)."},
    };
    for (const auto& c : cases) {
        for (const auto& database : kDatabases) {
            bool mounted = false;
            const std::string text = ErrorTextWith(c.trouble, database.file, c.keepShm, c.write, mounted);
            if (!mounted) GTEST_SKIP() << "needs permission to mount";
            EXPECT_EQ(text, c.text ? std::string(database.name) + c.text : "no error") << c.failure << ", "
                                                                                   << database.file;
        }
    }
}

using test::TextWithoutDescriptors;

// A database file, or its log, -shm file or journal, that cannot be opened for want of a
// descriptor: the machine's failure, named with what was done to which database.
TEST(SqliteTest, AFailureForWantOfDescriptorsSaysSoWithTheDatabase) {
    const struct {
        const char* failure;
        std::function<std::string(const std::string& path)> run;
        const char* doing;
    } cases[] = {
        {"the database's open",
         [](const std::string& path) {
             MakeDatabase(path);
             return TextWithoutDescriptors([&] { SqliteConnection::Open(path, SqliteOpenMode::ReadWrite); });
         },
         "opening"},
        {"its log's and -shm file's opens on the first read",
         [](const std::string& path) {
             MakeDatabase(path);
             auto db = SqliteConnection::Open(path, SqliteOpenMode::ReadWrite);
             return TextWithoutDescriptors([&] { db.QueryInt64("SELECT COUNT(*) FROM t;"); });
         },
         "reading"},
        {"its journal's open in a transaction",
         [](const std::string& path) {
             auto db = SqliteConnection::Open(path, SqliteOpenMode::ReadWriteCreate);
             db.Execute("CREATE TABLE t(x);");
             SqliteTransaction transaction(db);
             db.QueryInt64("SELECT COUNT(*) FROM t;");
             return TextWithoutDescriptors([&] { db.Execute("INSERT INTO t VALUES (1);"); });
         },
         "writing"},
    };
    for (const auto& c : cases) {
        for (const auto& database : kDatabases) {
            test::TempDir dir;
            const std::string path = dir / database.file;
            const std::string text = c.run(path);
            if (text == "no limit") GTEST_SKIP() << "the limit of open files cannot be lowered";
            std::string name = database.name;
            name = name.find('\'') != std::string::npos ? "the database" : "t" + name.substr(1);
            EXPECT_EQ(text, "Too many open files while " + std::string(c.doing) + " " + name + " '" + path + "'.")
                << c.failure << ", " << database.file;
        }
    }
}

// SQLite's own limit: a database path of 504 bytes has its journal at 512 and works; one byte
// more is refused, and named as too long.
TEST(SqliteTest, APathIsTooLongOnlyWhenItsJournalWouldBe) {
    test::TempDir dir;
    const std::string atLimit = test::MakeFolderOfLength(dir.Path(), 504 - 5) + "/a.db";
    ASSERT_EQ(atLimit.size() + SqliteConnection::kLongestCompanionSuffix.size(), SqliteConnection::kMaxPathBytes);
    {
        auto db = SqliteConnection::Open(atLimit, SqliteOpenMode::ReadWriteCreate);
        db.Execute("CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES (1); COMMIT;");
        EXPECT_EQ(db.QueryInt64("SELECT x FROM t;"), 1);
    }
    const std::string beyond = test::MakeFolderOfLength(dir / "b", 505 - 5) + "/a.db";
    EXPECT_EQ(ErrorTextOf([&] { SqliteConnection::Open(beyond, SqliteOpenMode::ReadWriteCreate); }),
              "The database 'a.db' could not be opened (unable to open database file; its path with '-journal' is "
              "513 bytes, longer than the 512 bytes SQLite accepts).");
}

TEST(SqliteTest, TransactionRollsBackUnlessCommitted) {
    auto db = SqliteConnection::OpenMemory();
    db.Execute("CREATE TABLE t(x)");
    {
        SqliteTransaction tx(db, SqliteTransactionKind::Immediate);
        db.Execute("INSERT INTO t VALUES (1)");
    }
    EXPECT_EQ(db.QueryInt64("SELECT COUNT(*) FROM t"), 0);
    {
        SqliteTransaction tx(db);
        db.Prepare("INSERT INTO t VALUES (:v)").Bind(":v", std::int64_t{2}).Run();
        tx.Commit();
    }
    EXPECT_EQ(db.QueryInt64("SELECT x FROM t"), 2);
}

// A busy wait (here a minute long, for a database another connection holds locked) ends soon after a
// signal requested the interrupt: the statement fails busy and the cancelled run can unwind.
TEST(SqliteTest, ABusyWaitEndsOnceAnInterruptIsRequested) {
    test::TempDir dir;
    const std::string path = dir / "busy.db";
    auto holder = SqliteConnection::Open(path, SqliteOpenMode::ReadWriteCreate);
    holder.Execute("CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);");
    auto waiter = SqliteConnection::Open(path, SqliteOpenMode::ReadWrite);
    waiter.Execute("PRAGMA busy_timeout=60000;");
    CancellationSource source;
    const InterruptTarget target(source);
    std::atomic<int> tid{0};
    std::atomic<bool> failedBusy{false};
    std::jthread writer([&] {
        tid = test::CurrentThreadId();
        try {
            waiter.Execute("INSERT INTO t VALUES (2);");
        } catch (const SqliteError&) {
            failedBusy = true;
        }
    });
    while (tid == 0 || !test::ThreadSleeps(tid)) std::this_thread::yield();
    const auto requested = std::chrono::steady_clock::now();
    RequestInterrupt();
    writer.join();
    EXPECT_TRUE(failedBusy);
    EXPECT_LT(std::chrono::steady_clock::now() - requested, std::chrono::seconds(30));
    holder.Execute("COMMIT;");
}

} // namespace
} // namespace kavel
