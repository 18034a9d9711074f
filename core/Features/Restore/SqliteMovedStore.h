#pragma once
// The on-disk part of the restore journal: moved.sqlite, private to one run, with one table
// moved(id, target, stash, is_dir) (stored on disk; an empty stash marks a Created record). One
// transaction is open at all times; inserts commit in groups of 2,048. The items inserted since the
// last commit are also kept in memory, so that a failed commit never loses them: the store then
// rolls its transaction back and hands them to the caller (TakeUncommitted).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Common/Sqlite.h"
#include "core/Features/Restore/RestoreMovedItem.h"

namespace kavel {

class SqliteMovedStore {
public:
    static constexpr int kCommitEvery = 2048;

    // Opens or creates the database, creates the table, begins the transaction, prepares the insert.
    // Throws SqliteError.
    explicit SqliteMovedStore(const std::string& dbPath);
    ~SqliteMovedStore();
    SqliteMovedStore(const SqliteMovedStore&) = delete;
    SqliteMovedStore& operator=(const SqliteMovedStore&) = delete;

    // Inserts one item. On a failure the open transaction is rolled back, the item is not stored,
    // and the error is thrown; TakeUncommitted then gives the items lost with the transaction.
    void Add(const RestoreMovedItem& item);
    // True once kCommitEvery items wait in the open transaction.
    bool CommitDue() const noexcept { return m_sinceCommit >= kCommitEvery; }
    // Commits and begins the next transaction. On a failure the transaction is rolled back and the
    // error thrown; TakeUncommitted then gives every item of the lost transaction.
    void CommitAndRestartTransaction();
    std::vector<RestoreMovedItem> TakeUncommitted();
    // Every stored row, newest first (uncommitted rows of the open transaction included).
    void ForEachReverse(const std::function<void(const RestoreMovedItem&)>& visit);
    // Commits, closes; ignores failures.
    void Dispose() noexcept;

    // Test hook: makes the next commit fail as if the disk had refused it.
    void FailNextCommitForTesting() { m_failNextCommit = true; }

private:
    void RollbackAfterFailure() noexcept;

    SqliteConnection m_connection;
    SqliteStatement m_insert;
    int m_sinceCommit = 0;
    std::vector<RestoreMovedItem> m_uncommitted;
    bool m_failNextCommit = false;
};

} // namespace kavel
