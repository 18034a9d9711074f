// Where SQLite finds no memory, the connection layer fails with std::bad_alloc: a start of SQLite
// that fails ends the first opening, a column read that needs memory gives no empty value in place
// of the stored one, and a check that could not read a page is no damage.
#include "core/Common/Sqlite/Sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>

namespace kavel {
namespace {

// While it lives, SQLite can allocate nothing more than it holds now (its heap limit). With the
// connection's own small blocks (lookaside) off, every conversion must allocate.
class SqliteHeapFrozen {
public:
    SqliteHeapFrozen() : m_hard(sqlite3_hard_heap_limit64(-1)), m_soft(sqlite3_soft_heap_limit64(-1)) {
        sqlite3_hard_heap_limit64(sqlite3_memory_used());
    }
    ~SqliteHeapFrozen() {
        sqlite3_hard_heap_limit64(m_hard);
        sqlite3_soft_heap_limit64(m_soft);
    }
    SqliteHeapFrozen(const SqliteHeapFrozen&) = delete;
    SqliteHeapFrozen& operator=(const SqliteHeapFrozen&) = delete;

private:
    sqlite3_int64 m_hard;
    sqlite3_int64 m_soft;
};

// SQLite shut down and started again on an allocator that fails every allocation, while it lives.
class SqliteStartsWithoutMemory {
public:
    SqliteStartsWithoutMemory() {
        // SQLite tells its allocator only while it is shut down.
        if (sqlite3_shutdown() != SQLITE_OK || sqlite3_config(SQLITE_CONFIG_GETMALLOC, &s_saved) != SQLITE_OK) return;
        sqlite3_mem_methods failing = s_saved;
        failing.xMalloc = [](int) -> void* { return nullptr; };
        failing.xRealloc = [](void*, int) -> void* { return nullptr; };
        m_ready = sqlite3_config(SQLITE_CONFIG_MALLOC, &failing) == SQLITE_OK;
    }
    ~SqliteStartsWithoutMemory() {
        sqlite3_shutdown();
        if (s_saved.xMalloc != nullptr) sqlite3_config(SQLITE_CONFIG_MALLOC, &s_saved);
        sqlite3_initialize();
        // SQLite's start makes its own VFS the default again.
        if (sqlite3_vfs* kavels = sqlite3_vfs_find("kavel-default")) sqlite3_vfs_register(kavels, 1);
    }
    SqliteStartsWithoutMemory(const SqliteStartsWithoutMemory&) = delete;
    SqliteStartsWithoutMemory& operator=(const SqliteStartsWithoutMemory&) = delete;
    bool Ready() const { return m_ready; }

private:
    static inline sqlite3_mem_methods s_saved{};
    bool m_ready = false;
};

TEST(SqliteOutOfMemoryTest, AStartOfSqliteWithoutMemoryFailsTheOpeningAsOutOfMemory) {
    {
        SqliteStartsWithoutMemory starts;
        ASSERT_TRUE(starts.Ready());
        EXPECT_THROW(SqliteConnection::OpenMemory(), std::bad_alloc);
    }
    auto db = SqliteConnection::OpenMemory();
    EXPECT_EQ(db.QueryInt64("SELECT 7"), 7);
}

TEST(SqliteOutOfMemoryTest, AConversionWithoutMemoryFailsInsteadOfReadingEmpty) {
    struct Case {
        const char* name;
        const char* value;  // SQL of the stored value
        std::function<void(const SqliteStatement&)> read;
    };
    const Case cases[] = {
        {"an integer read as text", "123456789", [](const SqliteStatement& row) { (void)row.GetText(0); }},
        {"a real read as text", "2.5", [](const SqliteStatement& row) { (void)row.GetTextOrNull(0); }},
        {"an integer read as a blob", "987654321", [](const SqliteStatement& row) { (void)row.GetBlob(0); }},
        {"a real read as a blob view", "0.125", [](const SqliteStatement& row) { (void)row.GetBlobView(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = SqliteConnection::OpenMemory();
        ASSERT_EQ(sqlite3_db_config(db.Handle(), SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0), SQLITE_OK);
        auto statement = db.Prepare(std::string("SELECT ") + c.value);
        ASSERT_TRUE(statement.Step());
        SqliteHeapFrozen frozen;
        EXPECT_THROW(c.read(statement), std::bad_alloc);
    }
}

TEST(SqliteOutOfMemoryTest, NullAndEmptyValuesStillReadAsNothingWithoutMemory) {
    auto db = SqliteConnection::OpenMemory();
    ASSERT_EQ(sqlite3_db_config(db.Handle(), SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0), SQLITE_OK);
    auto statement = db.Prepare("SELECT NULL, x'', ''");
    ASSERT_TRUE(statement.Step());
    SqliteHeapFrozen frozen;
    EXPECT_EQ(statement.GetText(0), "");
    EXPECT_FALSE(statement.GetTextOrNull(0).has_value());
    EXPECT_TRUE(statement.GetBlob(0).empty());
    EXPECT_TRUE(statement.GetBlobView(1).empty());
    EXPECT_EQ(statement.GetText(2), "");
}

TEST(SqliteOutOfMemoryTest, ACheckThatCouldNotReadAPageForWantOfMemoryFoundNoDamage) {
    const struct {
        const char* answer;  // a row of PRAGMA quick_check or integrity_check
        bool outOfMemory;
    } cases[] = {
        {"*** in database main ***\nPage 4: unable to get the page. error code=7", true},
        {"Page 12: unable to get the page. error code=3082", true},
        {"*** in database main ***\nPage 9: unable to get the page. error code=11\n"
         "Page 10: unable to get the page. error code=7",
         true},
        {"*** in database main ***\nPage 4: unable to get the page. error code=11", false},
        {"Page 4: unable to get the page. error code=10", false},
        {"row 3 missing from index sqlite_autoindex_t_1", false},
        {"ok", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        if (c.outOfMemory) {
            EXPECT_THROW(SqliteConnection::ThrowIfCheckRanOutOfMemory(c.answer), std::bad_alloc);
        } else {
            EXPECT_NO_THROW(SqliteConnection::ThrowIfCheckRanOutOfMemory(c.answer));
        }
    }
}

} // namespace
} // namespace kavel
