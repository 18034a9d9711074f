/*
 * Builds a real database file, damages one index in it while the table keeps its rows, and expects
 * the index check to name that index and the kind of mismatch. The fixture creates the file; each
 * damage is written to it with no test connection open, and the check then runs on a fresh
 * read-only connection. Sound indexes and index forms the check does not model are covered too, so
 * false alarms fail as well as missed damage.
 */
#include "core/Common/Sqlite/SqliteIndexCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/support/IndexDamage.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// A table keyed by hashes like the manifest's, with a unique key, an index of two columns and one
// on a column that holds NULLs; enough rows that each index spans several pages.
class SqliteIndexCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = Open();
        // Multiplying by an odd number modulo 2^32 maps different x to different values, so the
        // 3000 keys are unique yet inserted out of key order. Row x gets rowid x, which the cases
        // rely on: row 8 has n = 1, and row 3000 has s = NULL because 3000 is divisible by 3.
        db.Execute(
            "CREATE TABLE t(h TEXT PRIMARY KEY, n INTEGER NOT NULL, s INTEGER NULL, r REAL NULL, b BLOB NULL);"
            "CREATE INDEX t_n_h ON t(n, h);"
            "CREATE INDEX t_s ON t(s);"
            "WITH RECURSIVE i(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM i WHERE x < 3000) "
            "INSERT INTO t SELECT printf('%064X', x * 2654435761 % 4294967296), x % 7, "
            "CASE WHEN x % 3 = 0 THEN NULL ELSE x % 11 END, x / 3.0, randomblob(x % 5) FROM i;");
    }

    SqliteConnection Open() const { return SqliteConnection::Open(Path(), SqliteOpenMode::ReadWriteCreate); }
    std::string Path() const { return m_dir / "t.db"; }
    // A new connection for each call, so no page cached before the damage can hide it.
    std::optional<std::string> Problem() const {
        auto db = SqliteConnection::Open(Path(), SqliteOpenMode::ReadOnly);
        return SqliteIndexCheck::FindProblem(db, "t");
    }
    // Swaps the bytes of two leaf pages of index in the file: every entry is still there, in
    // another order.
    void SwapLeafPages(const std::string& index) const {
        std::vector<std::int64_t> pages;
        std::int64_t pageSize = 0;
        {
            auto db = Open();
            // The swap below edits the main file alone, so pages still in a write-ahead log must
            // be moved there first. The block then closes the connection before the bytes are
            // read.
            db.Execute("PRAGMA wal_checkpoint(TRUNCATE);");
            pageSize = db.QueryInt64("PRAGMA page_size;").value_or(0);
            auto statement = db.Prepare("SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY pageno;");
            statement.Bind(1, index);
            while (statement.Step()) pages.push_back(statement.GetInt64(0));
        }
        ASSERT_GE(pages.size(), 3u) << index;
        std::string bytes = test::ReadFile(Path());
        // SQLite numbers pages from 1: with 4096-byte pages, page 3 starts at byte 8192.
        const auto at = [&](std::int64_t page) { return static_cast<std::size_t>((page - 1) * pageSize); };
        // Kept aside because the next line overwrites this page. Both replacements are one page
        // long, so no other offset shifts.
        const std::string first = bytes.substr(at(pages[0]), static_cast<std::size_t>(pageSize));
        bytes.replace(at(pages[0]), static_cast<std::size_t>(pageSize), bytes, at(pages[2]), static_cast<std::size_t>(pageSize));
        bytes.replace(at(pages[2]), static_cast<std::size_t>(pageSize), first);
        test::WriteFile(Path(), bytes);
    }

    test::TempDir m_dir;
};

TEST_F(SqliteIndexCheckTest, FindsEveryIndexThatDoesNotHoldExactlyItsTablesRows) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* problem;  // how the problem begins; "" for none
    };
    const std::string path = Path();
    // The damages differ in what gives them away. Row 5's key ends in 5 and gets 0, a change in
    // the last digit alone. For rows 8 and 9, 17 - rowid names the other row, and the interim
    // 'moving' keys keep the unique key from failing halfway. Deleting rowids 100 to 110 drops 11
    // entries, hence 2989. NULLs sort first and then by rowid, so row 3000 is the last of them,
    // and -1 keeps its place before 0: the order stays right and only the value is wrong.
    const Case cases[] = {
        {"sound", [] {}, ""},
        {"one character of a key in the unique index",
         [&] {
             test::DamageIndex(path, "sqlite_autoindex_t_1",
                               "UPDATE t SET h = substr(h, 1, 63) || CASE substr(h, 64) WHEN '0' THEN '1' ELSE '0' END "
                               "WHERE rowid = 5;");
         },
         "index sqlite_autoindex_t_1 of t does not hold the rows of its table"},
        {"the keys of two rows swapped: every key is there, each with the other's row",
         [&] {
             test::DamageIndex(path, "t_n_h",
                               "CREATE TEMP TABLE was AS SELECT rowid AS r, n, h FROM t WHERE rowid IN (8, 9);"
                               "UPDATE t SET h = 'moving' || rowid WHERE rowid IN (8, 9);"
                               "UPDATE t SET n = (SELECT n FROM was WHERE r = 17 - t.rowid), "
                               "h = (SELECT h FROM was WHERE r = 17 - t.rowid) WHERE rowid IN (8, 9);");
         },
         "index t_n_h of t does not hold the rows of its table"},
        {"entries of rows that are gone",
         [&] { test::DamageIndex(path, "t_s", "DELETE FROM t WHERE rowid BETWEEN 100 AND 110;"); },
         "index t_s of t holds 2989 entries for 3000 rows"},
        {"the last NULL became a number",
         [&] { test::DamageIndex(path, "t_s", "UPDATE t SET s = -1 WHERE rowid = 3000;"); },
         "index t_s of t does not hold the rows of its table"},
        {"two leaf pages swapped", [&] { SwapLeafPages("t_n_h"); }, "index t_n_h of t is out of order at rowid "},
    };
    const std::string pristine = test::ReadFile(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the undamaged bytes, so damages do not add up.
        test::WriteFile(path, pristine);
        c.damage();
        const auto problem = Problem();
        // Needed beside the prefix test below, which an empty expected text passes whatever the
        // problem says.
        EXPECT_EQ(problem.has_value(), *c.problem != '\0') << problem.value_or("");
        EXPECT_EQ(problem.value_or("").rfind(c.problem, 0), 0u) << problem.value_or("");
        if (!problem) continue;
        // SQLite's own check agrees that something is wrong.
        auto db = SqliteConnection::Open(path, SqliteOpenMode::ReadOnly);
        EXPECT_NE(db.FindIntegrityProblem({"t"}), std::nullopt);
    }
}

TEST_F(SqliteIndexCheckTest, AUniqueIndexHoldingOneKeyTwiceIsFound) {
    {
        auto db = Open();
        db.Execute("CREATE TABLE u(k TEXT); CREATE UNIQUE INDEX u_k ON u(k); INSERT INTO u VALUES ('a'), ('b'), ('c');");
    }
    // The copy's index loses its uniqueness (on the page it had), so that it can hold 'b' twice.
    test::DamageIndex(Path(), "u_k", "DROP INDEX u_k; CREATE INDEX u_k ON u(k); UPDATE u SET k = 'b' WHERE k = 'c';");
    auto db = SqliteConnection::Open(Path(), SqliteOpenMode::ReadOnly);
    // The table still holds 'c' in row 3, but the index now has 'b' for rows 2 and 3.
    EXPECT_EQ(SqliteIndexCheck::FindProblem(db, "u"), "index u_k of u holds one key twice (rowid 2 and 3)");
}

TEST_F(SqliteIndexCheckTest, IndexesItDoesNotModelGetSqlitesOwnCheck) {
    auto db = Open();
    // A plain comparison of rows and entries would misjudge these: p_k has one entry for two rows,
    // d_k runs from 'b' to 'a', n_k puts 'a' before 'B', and e_k stores 'a' for 'A'.
    db.Execute("CREATE TABLE p(k TEXT, v INTEGER); CREATE INDEX p_k ON p(k) WHERE v > 0;"
               "INSERT INTO p VALUES ('a', 1), ('b', 0);"
               "CREATE TABLE d(k TEXT); CREATE INDEX d_k ON d(k DESC); INSERT INTO d VALUES ('a'), ('b');"
               "CREATE TABLE n(k TEXT); CREATE INDEX n_k ON n(k COLLATE NOCASE); INSERT INTO n VALUES ('a'), ('B');"
               "CREATE TABLE e(k TEXT); CREATE INDEX e_k ON e(lower(k)); INSERT INTO e VALUES ('A');"
               "CREATE TABLE none(k TEXT);");
    for (const char* table : {"p", "d", "n", "e", "none", "missing"}) {
        EXPECT_EQ(SqliteIndexCheck::FindProblem(db, table), std::nullopt) << table;
    }
    db.Close();
    // The row with v = 1 is the one the partial index covers; changing the other would leave the
    // index as it was. The prefix expected below shows that the answer came from SQLite's check.
    test::DamageIndex(Path(), "p_k", "UPDATE p SET k = 'z' WHERE v = 1;");
    db = SqliteConnection::Open(Path(), SqliteOpenMode::ReadOnly);
    EXPECT_EQ(SqliteIndexCheck::FindProblem(db, "p").value_or("").rfind("integrity_check(p): ", 0), 0u);
}

} // namespace
} // namespace kavel
