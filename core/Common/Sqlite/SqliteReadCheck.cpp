// The check around the reads of a database read as stored where no lock of this process keeps
// writers out (SqliteConnection::Open): what it compares, and the new openings of a read that
// starts again after the files changed.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/Common/Sqlite/SqliteInternal.h"

namespace kavel {

using sqlite_internal::SameFile;

// Compares the path's present state with what the opening recorded in files. A full check adds
// whether a -shm file exists and, where no shared lock is held, the log. Files that cannot be
// looked at count as changed, so doubt leads to a new read.
bool SqliteReadCheck::Unchanged(bool full) const noexcept {
    try {
        if (!SameFile(posix::Lstat(openPath), files.database)) return false;
        if (!full) return true;
        if (posix::Lstat(openPath + "-shm").has_value() != files.shm) return false;
        return lockedFile != nullptr || SameFile(posix::Lstat(openPath + "-wal"), files.wal);
    } catch (...) {
        return false;
    }
}

// The mask reduces an extended code to its primary one: 526 (SQLITE_CANTOPEN_ISDIR) & 0xFF is 14,
// SQLITE_CANTOPEN. Codes other than these two are worth a retry only if the files changed.
bool SqliteReadCheck::MayPassOnRetry(int rc) const noexcept {
    return (rc & 0xFF) == SQLITE_CANTOPEN || (rc & 0xFF) == SQLITE_READONLY || !Unchanged(true);
}

// Once an open transaction has read, a new opening could show it another commit than its earlier
// reads came from.
bool SqliteReadCheck::MayReopen() const noexcept { return sqlite3_get_autocommit(db) != 0 || !transactionRead; }

void SqliteReadCheck::ThrowChanged() const {
    throw SqliteError(SQLITE_BUSY, "the database changed while it was read", path, SqliteError::Access::Read,
                      "it changed while it was read");
}

namespace sqlite_internal {

void Adopt(SqliteReadCheck& check, Opening opening) {
    check.db = opening.db;
    // The new number tells a SqliteStatement that its m_opening is outdated and it must be
    // prepared again.
    ++check.opening;
    check.transactionRead = false;
    check.asStored = opening.asStored;
    check.lockedFile = opening.lockedFile;
    check.files = std::move(opening.files);
    if (opening.watch) check.watches.push_back(std::move(opening.watch));
}

void Reopen(SqliteReadCheck& check, int attempt) {
    // No wait at attempt 1, then 1 ms, 2 ms, 4 ms and so on, up to 64 ms from attempt 8.
    if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempt - 2, 6)));
    sqlite3* const before = check.db;
    const bool inTransaction = sqlite3_get_autocommit(before) == 0;
    sqlite3_file* const beforeLocked = check.lockedFile;
    OpenPlan plan = PlanOf(check.openPath, check.mode);
    // Set even where PlanOf asks for no check, so that OpenPlanned records the files Unchanged
    // compares with.
    plan.checked = true;
    Opening next = OpenPlanned(check.openPath, check.flags, plan, check.mode);
    // Kept open here, since statements prepared on it still hold the SQL and bindings that
    // Reprepare carries over. A throw from OpenPlanned comes before this and leaves check as it
    // was.
    check.earlier.push_back(before);
    if (inTransaction) sqlite3_exec(before, "ROLLBACK", nullptr, nullptr, nullptr);  // it read nothing given out
    if (beforeLocked != nullptr) beforeLocked->pMethods->xUnlock(beforeLocked, SQLITE_LOCK_NONE);
    Adopt(check, std::move(next));
    if (check.busyTimeout) sqlite3_busy_timeout(check.db, *check.busyTimeout);
    if (check.lengthLimit) sqlite3_limit(check.db, SQLITE_LIMIT_LENGTH, *check.lengthLimit);
    for (const std::string& setting : check.settings) {
        BeginSqliteCall();
        const int rc = sqlite3_exec(check.db, setting.c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) ThrowStatementFailure(check.db, rc, nullptr, setting);
    }
    if (inTransaction) {
        BeginSqliteCall();
        const int rc = sqlite3_exec(check.db, "BEGIN", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) ThrowStatementFailure(check.db, rc, nullptr, "BEGIN");
    }
}

sqlite3_stmt* PrepareChecked(SqliteReadCheck& check, std::string_view sql, const char** tail) {
    for (int attempt = 1;; ++attempt) {
        sqlite3_stmt* stmt = nullptr;
        BeginSqliteCall();
        const int rc = sqlite3_prepare_v2(check.db, sql.data(), static_cast<int>(sql.size()), &stmt, tail);
        if (rc == SQLITE_OK) return stmt;
        if (!check.MayPassOnRetry(rc)) ThrowStatementFailure(check.db, rc, nullptr, sql);
        if (attempt >= SqliteConnection::kStoredReadAttempts || !check.MayReopen()) {
            // With the files unchanged, the failure is reported as the statement's own.
            if (check.Unchanged(true)) ThrowStatementFailure(check.db, rc, nullptr, sql);
            check.ThrowChanged();
        }
        Reopen(check, attempt);
    }
}

} // namespace sqlite_internal

} // namespace kavel
