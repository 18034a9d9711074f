/*
 * Remembers which chunk ids have been seen, so that a chunk is validated once rather than at each
 * meeting. Ids go through one prepared insert inside a transaction that stays open between calls;
 * the periodic check commits it and begins the next one, truncating the log when that has grown
 * too large. The set is only a shortcut, so database errors are swallowed here, and an unusable
 * set sends chunks back to validation instead of stopping the save. The private helpers take no
 * lock: they rely on the caller holding the gate, which is not recursive.
 */
#include "core/Features/Save/SqliteValidatedChunkSet.h"

#include <algorithm>
#include <thread>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Save/SaveService.h"

namespace kavel {

namespace {

constexpr std::int32_t kCommitEveryInserts = 8192;
// Counts ids that ran through the insert, duplicates included. Elapsed time and log size are
// looked at only at these points or once a batch is full, which spares a clock read and a file
// lookup per id.
constexpr std::int64_t kRotateCheckEvery = 4096;
constexpr auto kCommitInterval = std::chrono::seconds(5);
constexpr std::int64_t kDefaultWalLimit = 512LL * 1024 * 1024;
constexpr std::int64_t kMinWalLimit = 256LL * 1024 * 1024;
constexpr std::int64_t kMaxWalLimit = 2048LL * 1024 * 1024;

// Success is judged by the path being gone, not by the removal returning. Five attempts with 50 ms
// between them wait 200 ms at most; after that the file stays, without an error.
void TryDeleteWithRetry(const std::string& path) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        try {
            if (!posix::Lstat(path)) return;
            posix::RemoveFile(path);
        } catch (...) {
            // checked again below; the next attempt retries
        }
        try {
            if (!posix::Lstat(path)) return;
        } catch (...) {
            // unknown: the next attempt retries
        }
        if (attempt < 4) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

SqliteValidatedChunkSet::SqliteValidatedChunkSet(const std::string& dbPath, bool deleteOnDispose)
    : m_dbPath(dbPath), m_deleteOnDispose(deleteOnDispose) {
    if (TextUtil::IsBlank(dbPath)) throw ArgumentNullError("dbPath");
    std::lock_guard gate(m_gate);
    TryInitialize();
}

std::unique_ptr<SqliteValidatedChunkSet> SqliteValidatedChunkSet::CreateTemp(const std::string& tempRoot,
                                                                              const std::string& prefix,
                                                                              bool deleteOnDispose) {
    if (TextUtil::IsBlank(tempRoot)) throw ArgumentNullError("tempRoot");
    posix::MakeDirectories(tempRoot, 0755, posix::FlushNewEntry);
    std::string name = TextUtil::Trim(prefix);
    // A prefix that is blank once trimmed falls back to the default.
    if (name.empty()) name = kDefaultPrefix;
    return std::make_unique<SqliteValidatedChunkSet>(SaveService::NewScratchFilePath(tempRoot, name, ".sqlite"),
                                                     deleteOnDispose);
}

SqliteValidatedChunkSet::~SqliteValidatedChunkSet() {
    try {
        Dispose();
    } catch (...) {
        // Out of memory for the names of its files while an error unwinds: what is left stays, as
        // after a crash.
    }
}

bool SqliteValidatedChunkSet::IsDegraded() const {
    std::lock_guard gate(m_gate);
    return m_degraded;
}

// Takes 1% of the free space of the database's folder, then clamps it: 100 GiB free gives 1 GiB,
// 10 GiB free would give about 102 MiB and is raised to 256 MiB, and 1 TiB is cut to 2 GiB.
std::int64_t SqliteValidatedChunkSet::ComputeWalLimitBytes(const std::string& dbPath) {
    std::int64_t limit = kDefaultWalLimit;
    try {
        auto slash = dbPath.find_last_of('/');
        auto free = posix::FreeSpaceBytes(slash == std::string::npos ? "." : dbPath.substr(0, slash + 1));
        if (free && *free > 0) limit = static_cast<std::int64_t>(*free / 100);
    } catch (...) {
        // free space unknown: the default limit holds
    }
    return std::clamp(limit, kMinWalLimit, kMaxWalLimit);
}

void SqliteValidatedChunkSet::TryInitialize() {
    m_walLimitBytes = ComputeWalLimitBytes(m_dbPath);
    // SQLite wants this threshold in pages, counted here as 4096 bytes each: a limit of 512 MiB
    // becomes 131072 pages.
    m_walAutoCheckpointPages = std::clamp<std::int64_t>(m_walLimitBytes / 4096, 4096, 2147483647);
    try {
        auto slash = m_dbPath.find_last_of('/');
        if (slash != std::string::npos && slash > 0) posix::MakeDirectories(m_dbPath.substr(0, slash));
        m_connection = SqliteConnection::Open(m_dbPath, SqliteOpenMode::ReadWriteCreate);
        // A scratch set of the run: nothing after it reads it, so none of its flushes matters.
        m_connection.SetFlushesBestEffort();
        // Runs before BEGIN, because SQLite cannot switch to WAL inside a transaction.
        m_connection.Execute("PRAGMA busy_timeout = 5000;\n"
                             "PRAGMA journal_mode = WAL;\n"
                             "PRAGMA synchronous = NORMAL;\n"
                             "PRAGMA temp_store = MEMORY;\n"
                             "PRAGMA foreign_keys = OFF;\n"
                             "PRAGMA journal_size_limit = " + std::to_string(m_walLimitBytes) + ";\n"
                             "PRAGMA wal_autocheckpoint = " + std::to_string(m_walAutoCheckpointPages) + ";");
        m_connection.Execute("CREATE TABLE IF NOT EXISTS validated_chunks (chunk_id TEXT PRIMARY KEY);");
        m_connection.Execute("BEGIN;");
        m_inTransaction = true;
        // Prepared after the table exists, since SQLite resolves table names when it prepares a
        // statement.
        m_insert = m_connection.Prepare("INSERT OR IGNORE INTO validated_chunks (chunk_id) VALUES ($id);");
        m_sinceCommit = m_sinceTx = 0;
        m_total = 0;
        m_lastCommit = std::chrono::steady_clock::now();
        m_degraded = false;
    } catch (...) {
        BecomeDegraded();
    }
}

// Lets go of the statement before closing the connection it was prepared on. Nothing reopens the
// set afterwards.
void SqliteValidatedChunkSet::BecomeDegraded() {
    m_insert = SqliteStatement();
    m_inTransaction = false;
    m_connection.Close();
    m_degraded = true;
    m_sinceCommit = m_sinceTx = 0;
    m_total = 0;
}

// True tells the caller to validate the chunk, false that its id is already recorded. An empty id
// answers false before the state is even looked at. A failed insert answers true and leaves the
// counters alone.
bool SqliteValidatedChunkSet::TryMarkValidated(const std::string& chunkId) {
    if (chunkId.empty()) return false;
    std::lock_guard gate(m_gate);
    if (m_degraded || m_disposed) return true;
    bool added;
    try {
        m_insert.Reset();
        m_insert.Bind("$id", chunkId);
        m_insert.Run();
        // A duplicate id is ignored by the insert and changes no row, so this is false for it.
        added = m_connection.Changes() > 0;
    } catch (...) {
        return true;
    }
    ++m_sinceCommit;
    ++m_sinceTx;
    ++m_total;
    // With little time passed and a small log, the 4096th id is checked without a commit and the
    // 8192nd commits.
    if (m_sinceCommit >= kCommitEveryInserts || m_total % kRotateCheckEvery == 0) RotateIfNeeded(false);
    return added;
}

void SqliteValidatedChunkSet::RotateIfNeeded(bool force) {
    if (m_degraded) {
        m_sinceCommit = m_sinceTx = 0;
        return;
    }
    if (!m_inTransaction) {
        if (!force) TryBeginTx();
        return;
    }
    const bool dueByTime = std::chrono::steady_clock::now() - m_lastCommit >= kCommitInterval;
    std::int64_t walLength = 0;
    try {
        if (auto status = posix::Lstat(m_dbPath + "-wal")) walLength = static_cast<std::int64_t>(status->size);
    } catch (...) {
        // no WAL length: the time and count limits still rotate
    }
    const bool dueBySize = walLength >= m_walLimitBytes;
    if (force || dueByTime || dueBySize) {
        // Elapsed time alone commits without a checkpoint; truncating the log is kept for when its
        // size calls for it.
        TryCommitAndContinue(force, dueBySize || force);
    } else if (m_sinceCommit >= kCommitEveryInserts) {
        TryCommitAndContinue(false, false);
    }
}

void SqliteValidatedChunkSet::TryCommitAndContinue(bool stop, bool checkpoint) {
    if (m_degraded) {
        m_sinceCommit = m_sinceTx = 0;
        return;
    }
    if (m_inTransaction) {
        try {
            m_connection.Execute("COMMIT;");
        } catch (...) {
            // the set is only a shortcut: a lost batch means chunks are validated again
        }
        m_inTransaction = false;
    }
    m_sinceCommit = m_sinceTx = 0;
    m_lastCommit = std::chrono::steady_clock::now();
    if (checkpoint) {
        try {
            // Must follow the COMMIT: SQLite refuses a checkpoint on a connection that has a write
            // transaction open.
            m_connection.Execute("PRAGMA wal_checkpoint(TRUNCATE);");
        } catch (...) {
            // the WAL then grows until the next checkpoint
        }
    }
    if (!stop) TryBeginTx();
}

void SqliteValidatedChunkSet::TryBeginTx() {
    try {
        m_connection.Execute("BEGIN;");
        m_inTransaction = true;
        m_sinceTx = 0;
        m_lastCommit = std::chrono::steady_clock::now();
    } catch (...) {
        // Without an open transaction each insert would commit on its own, so a failed BEGIN gives
        // the set up.
        BecomeDegraded();
    }
}

void SqliteValidatedChunkSet::Dispose() {
    {
        std::lock_guard gate(m_gate);
        if (m_disposed) return;
        // Set under the gate, so only the first caller goes on to close and delete; marks that
        // arrive later answer true.
        m_disposed = true;
        if (!m_degraded) TryCommitAndContinue(true, true);
        m_insert = SqliteStatement();
        if (m_inTransaction) {
            try {
                m_connection.Execute("ROLLBACK;");
            } catch (...) {
                // the connection rolls an open transaction back when it closes below
            }
            m_inTransaction = false;
        }
        m_connection.Close();
        m_degraded = true;
    }
    // Deletion comes after the close and outside the gate, so its waits do not hold up other
    // callers.
    if (m_deleteOnDispose) {
        TryDeleteWithRetry(m_dbPath);
        TryDeleteWithRetry(m_dbPath + "-wal");
        TryDeleteWithRetry(m_dbPath + "-shm");
    }
}

} // namespace kavel
