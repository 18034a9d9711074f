/*
 * Ties a transaction to an object's lifetime: the constructor begins it on the connection, and the
 * destructor rolls it back unless Commit or Rollback has ended it.
 */
#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

SqliteTransaction::SqliteTransaction(SqliteConnection& connection, SqliteTransactionKind kind) : m_connection(connection) {
    switch (kind) {
    case SqliteTransactionKind::Deferred: m_connection.Execute("BEGIN"); break;
    case SqliteTransactionKind::Immediate: m_connection.Execute("BEGIN IMMEDIATE"); break;
    case SqliteTransactionKind::Exclusive: m_connection.Execute("BEGIN EXCLUSIVE"); break;
    }
}

SqliteTransaction::~SqliteTransaction() { Rollback(); }

void SqliteTransaction::Commit() {
    if (!m_active) return;
    m_connection.Execute("COMMIT");
    // Cleared only after COMMIT succeeds; if it throws, the destructor still rolls back.
    m_active = false;
}

void SqliteTransaction::Rollback() noexcept {
    if (!m_active) return;
    m_active = false;
    // SQLite may have ended the transaction itself after an error, and ROLLBACK would then fail.
    if (m_connection.IsOpen() && m_connection.InTransaction()) {
        try {
            m_connection.Execute("ROLLBACK");
        } catch (...) {
            // noexcept, run by the destructor: SQLite rolls the transaction back when the connection closes
        }
    }
}

} // namespace kavel
