#pragma once
// The restore journal of one run: moved.sqlite in the run's journal folder
// (.kavel/tmp/restore-moved/<run id>/), on disk from the first record. Records are added to an open
// transaction and made durable by Commit, which the restore calls before it acts on them (a
// committed record whose action never happened is harmless: see RestoreMovedItem). The database
// also keeps the workspace root of the run and whether the run finished (succeeded, or its rollback
// completed), so that the next command can tell an interrupted run from a finished one.
//
// Tables: moved(id INTEGER PRIMARY KEY AUTOINCREMENT, target, stash, is_dir, temp) in order of
// recording; run(root, finished), one row. WAL with synchronous NORMAL, its log flushed explicitly:
// a commit reaches the operating system before CommitToLog returns (it survives the process being
// killed), and the disk once FlushLog returns (it survives a power loss). Commit and MarkFinished
// do both. FlushLog only flushes a file, so it may run on another thread while the next records
// are added: many workers' records then share one flush. Everything else is used by one thread at
// a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/Common/Fs/PendingFolderSyncs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Restore/RestoreMovedItem.h"

namespace kavel {

class RestoreMovedStore {
public:
    // Creates the folder of dbPath and a new moved.sqlite for a run over workspaceRoot. Throws
    // (ArgumentNullError "dbPath" for a blank path; SqliteError, IoError) when it cannot. The folders
    // that received the new folders go to madeFolders (may be null), for the caller to flush before
    // it relies on the journal being found after a power loss (the database flushes its own folder).
    static std::unique_ptr<RestoreMovedStore> Create(const std::string& dbPath, const std::string& workspaceRoot,
                                                     PendingFolderSyncs* madeFolders = nullptr);
    // Opens the journal an earlier run left. Throws when it cannot be read.
    static std::unique_ptr<RestoreMovedStore> Open(const std::string& dbPath);
    // Opens the journal an earlier run left on a read-only connection, which changes nothing on
    // disk: for reading its records (ForEachReverse) before it is known to be sound. Add, Commit and
    // MarkFinished are not for such a store. Throws when it cannot be read, a damage SqliteError
    // when its tables are not tables of stored rows (a view, a virtual table, a computed column),
    // and SQLite's "string or blob too big" for a row far longer than any record.
    static std::unique_ptr<RestoreMovedStore> OpenForReading(const std::string& dbPath);

    ~RestoreMovedStore();
    RestoreMovedStore(const RestoreMovedStore&) = delete;
    RestoreMovedStore& operator=(const RestoreMovedStore&) = delete;

    // Adds a record to the open transaction.
    void Add(const RestoreMovedItem& item);
    // Commits every added record to the log; nothing to do when none waits. Throws on failure (the
    // records of the failed transaction are then lost, and the caller must not act on them).
    void CommitToLog();
    // Flushes the log to disk: every record committed before the call is durable once it returns.
    // May run while another thread adds or commits. Throws on failure (the caller must not act on
    // the records it was to make durable).
    void FlushLog();
    // CommitToLog, then FlushLog: every added record durable.
    void Commit();
    // Commits, records that the run needs no rollback any more, and flushes the log.
    void MarkFinished();
    bool IsFinished();
    // The workspace root the run's paths started with when it recorded them.
    const std::string& WorkspaceRoot() const noexcept { return m_root; }
    const std::string& Path() const noexcept { return m_path; }

    // Every record, newest first (uncommitted ones included).
    void ForEachReverse(const std::function<void(const RestoreMovedItem&)>& visit);
    std::int64_t Count() const noexcept { return m_count; }
    std::int64_t Pending() const noexcept { return m_pending; }
    // Commits what waits and closes, ignoring failures.
    void Dispose() noexcept;

private:
    RestoreMovedStore() = default;
    void OpenConnection(const std::string& dbPath, bool create);

    SqliteConnection m_connection;
    SqliteStatement m_insert;
    // The log (moved.sqlite-wal), opened once it exists, for FlushLog.
    posix::UniqueFd m_log;
    std::mutex m_logMutex;  // guards opening m_log
    std::string m_path;
    std::string m_root;
    std::int64_t m_count = 0;
    std::int64_t m_pending = 0;
};

} // namespace kavel
