/*
 * Checks a helper that keeps SQL statements with a fixed IN list of 512 parameters and fills them
 * with key batches of varying size. Slots that a batch does not need hold a sentinel value, so the
 * SQL text stays the same for every batch. The tests run against an in-memory table of 600 keys,
 * enough to fill one batch and still have keys outside it.
 */
#include "core/Features/Cas/ManifestDb/InClause512.h"

#include <gtest/gtest.h>

#include <set>

#include "core/Common/Base/Errors.h"

namespace kavel {
namespace {

class InClause512Test : public ::testing::Test {
protected:
    void SetUp() override {
        m_db = SqliteConnection::OpenMemory();
        m_db.Execute("CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER);");
        auto insert = m_db.Prepare("INSERT INTO t(k, v) VALUES($k, $v);");
        for (int i = 0; i < 600; ++i) {
            insert.Bind("$k", Key(i)).Bind("$v", i);
            insert.Run();
            // SQLite refuses new bindings on a statement that has run and was not reset.
            insert.Reset();
        }
    }
    static std::string Key(int i) { return "k" + std::to_string(i); }
    static std::vector<std::string> Keys(int from, int count) {
        std::vector<std::string> keys;
        for (int i = from; i < from + count; ++i) keys.push_back(Key(i));
        return keys;
    }
    // Gathering into a set makes the result independent of row order, so the sorted and the
    // unsorted statement can share one expectation.
    static std::set<std::string> Run(SqliteStatement& statement) {
        std::set<std::string> found;
        while (statement.Step()) found.insert(statement.GetText(0));
        return found;
    }

    SqliteConnection m_db;
};

TEST_F(InClause512Test, ListAndSentinelHaveTheirFixedForm) {
    EXPECT_EQ(InClause512::BuildInClause("$h", 3), "$h0,$h1,$h2");
    EXPECT_EQ(InClause512::Sentinel().size(), 20u);
    // The length is given because the sentinel starts and ends with a NUL, at which a plain C
    // string would stop.
    EXPECT_EQ(InClause512::Sentinel(), std::string("\0__KAVEL_SENTINEL__\0", 20));
    EXPECT_TRUE(InClause512::ParameterList().ends_with(",$h511"));
}

TEST_F(InClause512Test, FullBatchThenSmallBatchReturnsSpareSlotsToTheSentinel) {
    const std::string list = InClause512::ParameterList();
    InClause512 in(m_db, {"SELECT k FROM t WHERE k IN (" + list + ");",
                          "SELECT k FROM t WHERE k IN (" + list + ") ORDER BY v;"});

    const auto full = Keys(0, 512);
    in.Bind(full);
    EXPECT_EQ(in.BoundCount(), 512u);
    EXPECT_EQ(Run(in.Statement(0)).size(), 512u);
    EXPECT_EQ(Run(in.Statement(1)).size(), 512u);

    // Just 3 slots are needed now. If the other 509 kept their keys from the full batch, rows such
    // as k100 would still be found.
    const auto small = Keys(550, 3);
    in.Bind(small);
    EXPECT_EQ(in.BoundCount(), 3u);
    const std::set<std::string> expected(small.begin(), small.end());
    EXPECT_EQ(Run(in.Statement(0)), expected);
    EXPECT_EQ(Run(in.Statement(1)), expected);

    in.Bind({});
    EXPECT_TRUE(Run(in.Statement(0)).empty());
}

TEST_F(InClause512Test, RejectsMoreThan512KeysAndStatementsWithoutTheList) {
    InClause512 in(m_db, {"SELECT k FROM t WHERE k IN (" + InClause512::ParameterList() + ");"});
    const auto tooMany = Keys(0, 513);
    EXPECT_THROW(in.Bind(tooMany), ArgumentOutOfRangeError);
    // One parameter is not the full list, so the constructor must refuse the statement.
    EXPECT_THROW(InClause512(m_db, {"SELECT k FROM t WHERE k IN ($h0);"}), ArgumentError);
}

} // namespace
} // namespace kavel
