#include "core/Common/Sqlite.h"

#include <gtest/gtest.h>

#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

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

TEST(SqliteTest, ErrorsCarryTheCodeAndMessage) {
    auto db = SqliteConnection::OpenMemory();
    try {
        db.Execute("SELECT * FROM missing");
        FAIL();
    } catch (const SqliteError& e) {
        EXPECT_EQ(std::string(e.what()), "SQLite Error 1: 'no such table: missing'.");
    }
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

} // namespace
} // namespace kavel
