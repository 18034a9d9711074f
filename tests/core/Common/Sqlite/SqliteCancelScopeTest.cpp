#include "core/Common/Sqlite/SqliteCancelScope.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"

namespace kavel {
namespace {

constexpr const char* kTable = "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < 2000) INSERT INTO t SELECT randomblob(100) FROM n;";

TEST(SqliteCancelScopeTest, ACancellationEndsTheRunningCheckAsCancelled) {
    auto db = SqliteConnection::OpenMemory();
    db.Execute(kTable);
    CancellationSource source;
    SqliteCancelScope scope(db, source.Token());
    // A statement stays active, so that SQLite keeps the interrupt for the check that starts after
    // the cancellation: the check is interrupted as one running at that moment would be.
    auto open = db.Prepare("SELECT x FROM t;");
    ASSERT_TRUE(open.Step());
    source.Cancel();
    EXPECT_THROW(scope.Run([&] { return db.QueryText("PRAGMA quick_check;"); }), OperationCanceledError);
    EXPECT_THROW(scope.Run([&] { return db.FindIntegrityProblem({"t"}); }), OperationCanceledError);
    EXPECT_THROW(scope.Run([&] { return open.Step(); }), OperationCanceledError);
}

TEST(SqliteCancelScopeTest, OnlyALiveScopeOfACancelledTokenStopsStatements) {
    auto db = SqliteConnection::OpenMemory();
    db.Execute(kTable);
    CancellationSource source;
    {
        SqliteCancelScope scope(db, source.Token());
        // Errors that are not a cancellation stay what they are.
        EXPECT_THROW(scope.Run([&] { db.Execute("SELECT * FROM missing;"); }), SqliteError);
        EXPECT_EQ(scope.Run([&] { return db.FindIntegrityProblem({"t", "missing"}); }), std::nullopt);
    }
    source.Cancel();
    auto open = db.Prepare("SELECT x FROM t;");
    ASSERT_TRUE(open.Step());
    EXPECT_EQ(db.QueryText("PRAGMA quick_check;"), "ok");
    EXPECT_THROW(SqliteCancelScope(db, source.Token()), OperationCanceledError);
    EXPECT_EQ(db.QueryInt64("SELECT COUNT(*) FROM t;"), 2000);
}

} // namespace
} // namespace kavel
