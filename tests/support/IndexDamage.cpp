/*
 * Makes one index of an SQLite file disagree with its table: sql changes a copy, and only the
 * pages that dbstat lists for the index are carried back into the original. Both files are
 * checkpointed before they are read as plain bytes, since changes still in a write-ahead log would
 * be missing from them.
 */
#include "tests/support/IndexDamage.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/Common/Sqlite/Sqlite.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {

void DamageIndex(const std::string& dbPath, const std::string& index, const std::string& sql) {
    // Everything in the database file itself, no log beside it.
    SqliteConnection::Open(dbPath, SqliteOpenMode::ReadWrite).Execute("PRAGMA wal_checkpoint(TRUNCATE);");
    const std::string copy = dbPath + ".damage";
    WriteFile(copy, ReadFile(dbPath));
    std::int64_t pageSize = 0;
    std::vector<std::int64_t> pages;
    {
        SqliteConnection connection = SqliteConnection::Open(copy, SqliteOpenMode::ReadWrite);
        connection.Execute(sql);
        connection.Execute("PRAGMA wal_checkpoint(TRUNCATE);");
        pageSize = connection.QueryInt64("PRAGMA page_size;").value_or(0);
        auto statement = connection.Prepare("SELECT pageno FROM dbstat WHERE name = ?1;");
        statement.Bind(1, index);
        while (statement.Step()) pages.push_back(statement.GetInt64(0));
    }
    if (pageSize <= 0 || pages.empty()) throw std::runtime_error("no pages of index " + index);
    const std::string changed = ReadFile(copy);
    std::string bytes = ReadFile(dbPath);
    for (const std::int64_t page : pages) {
        // SQLite numbers pages from 1: with pages of 4096 bytes, page 3 starts at byte 8192. Equal
        // lengths are exchanged, so the other pages keep their places.
        const auto at = static_cast<std::size_t>((page - 1) * pageSize);
        bytes.replace(at, static_cast<std::size_t>(pageSize), changed, at, static_cast<std::size_t>(pageSize));
    }
    WriteFile(dbPath, bytes);
    RemoveTree(copy);
}

} // namespace kavel::test
