/*
 * Keeps a restore run's moved items as rows of one SQLite table and reads them back newest first.
 * Add grows the rows and an in-memory list together. A successful commit empties the list, while a
 * failed insert or commit rolls the rows back and leaves the list for TakeUncommitted. The caller
 * must take it before the next successful commit, which would clear it.
 */
#include "core/Features/Restore/SqliteMovedStore.h"

#include "core/Common/Errors.h"

namespace kavel {

SqliteMovedStore::SqliteMovedStore(const std::string& dbPath) {
    m_connection = SqliteConnection::Open(dbPath, SqliteOpenMode::ReadWriteCreate);
    m_connection.Execute(
        "CREATE TABLE IF NOT EXISTS moved (id INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT NOT NULL, "
        "stash TEXT NOT NULL, is_dir INTEGER NOT NULL);");
    m_connection.Execute("BEGIN;");
    m_insert = m_connection.Prepare("INSERT INTO moved(target, stash, is_dir) VALUES ($t, $s, $d);");
}

SqliteMovedStore::~SqliteMovedStore() { Dispose(); }

void SqliteMovedStore::RollbackAfterFailure() noexcept {
    try {
        // SQLite may have ended the transaction itself, as it can on a full disk, and ROLLBACK
        // would then fail.
        if (m_connection.InTransaction()) m_connection.Execute("ROLLBACK;");
    } catch (...) {
    }
    try {
        m_connection.Execute("BEGIN;");
    } catch (...) {
    }
    m_sinceCommit = 0;
}

void SqliteMovedStore::Add(const RestoreMovedItem& item) {
    try {
        m_insert.Reset();
        m_insert.Bind("$t", item.TargetPath).Bind("$s", item.StashPath).Bind("$d", item.IsDirectoryMove ? 1 : 0);
        m_insert.Run();
    } catch (...) {
        RollbackAfterFailure();
        throw;
    }
    // Reached only once the insert ran, so TakeUncommitted never returns the item whose insert
    // failed.
    m_uncommitted.push_back(item);
    ++m_sinceCommit;
}

void SqliteMovedStore::CommitAndRestartTransaction() {
    try {
        if (m_failNextCommit) {
            m_failNextCommit = false;
            throw SqliteError(13, "database or disk is full");
        }
        m_connection.Execute("COMMIT;");
    } catch (...) {
        RollbackAfterFailure();
        throw;
    }
    m_uncommitted.clear();
    m_sinceCommit = 0;
    m_connection.Execute("BEGIN;");
}

std::vector<RestoreMovedItem> SqliteMovedStore::TakeUncommitted() {
    std::vector<RestoreMovedItem> items;
    items.swap(m_uncommitted);
    return items;
}

void SqliteMovedStore::ForEachReverse(const std::function<void(const RestoreMovedItem&)>& visit) {
    // Ids rise with each insert, so rows 1, 2, 3 are visited as 3, 2, 1.
    auto select = m_connection.Prepare("SELECT target, stash, is_dir FROM moved ORDER BY id DESC;");
    while (select.Step()) {
        visit(RestoreMovedItem{select.GetText(0), select.GetText(1), select.GetInt64(2) != 0});
    }
}

void SqliteMovedStore::Dispose() noexcept {
    if (!m_connection.IsOpen()) return;
    try {
        if (m_connection.InTransaction()) m_connection.Execute("COMMIT;");
    } catch (...) {
    }
    // Released before Close, since a leftover prepared statement keeps an SQLite connection from
    // closing fully.
    m_insert = SqliteStatement();
    m_connection.Close();
}

} // namespace kavel
