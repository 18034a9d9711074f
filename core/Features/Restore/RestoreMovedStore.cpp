#include "core/Features/Restore/RestoreMovedStore.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixSync.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

// A record holds four short fields and paths of at most a few KiB: a longer row read from a journal
// is damage, refused before it takes that much memory.
constexpr int kMaxRowBytes = 256 * 1024;

// A journal's two tables as a restore makes them hold stored rows only. A view, a virtual table or
// a column computed as it is read (which a journal from elsewhere may have) could make reading the
// journal last forever or take any amount of memory: that is damage, found before any row is read.
void CheckStoredTables(SqliteConnection& connection, const std::string& dbPath) {
    auto schema = connection.Prepare(
        "SELECT name, sql FROM sqlite_master WHERE (name = 'moved' COLLATE NOCASE OR name = 'run' COLLATE NOCASE) "
        "AND type <> 'trigger';");
    auto computed = connection.Prepare("SELECT COUNT(*) FROM pragma_table_xinfo(?1) WHERE hidden <> 0;");
    while (schema.Step()) {
        const std::string name = schema.IsNull(0) ? std::string() : schema.GetText(0);
        const std::string sql = schema.IsNull(1) ? std::string() : schema.GetText(1);
        bool stored = TextUtil::StartsWithOrdinalIgnoreCase(sql, "CREATE TABLE ");
        if (stored) {
            computed.Reset();
            computed.Bind(1, name);
            stored = computed.Step() && computed.GetInt64(0) == 0;
        }
        if (!stored) throw SqliteError(SqliteError::kCorrupt, "'" + name + "' is not a table of stored rows", dbPath);
    }
}

} // namespace

void RestoreMovedStore::OpenConnection(const std::string& dbPath, bool create) {
    m_path = dbPath;
    m_connection = SqliteConnection::Open(dbPath, create ? SqliteOpenMode::ReadWriteCreate : SqliteOpenMode::ReadWrite);
    m_connection.SetBusyTimeout(5000);
    // Each record must be on disk before the move it describes, and the finished mark before the
    // stash goes: FlushLog flushes the log after the commits (where synchronous FULL would flush at
    // each commit, under the connection, so no other worker's record could be added meanwhile).
    m_connection.Execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
}

std::unique_ptr<RestoreMovedStore> RestoreMovedStore::Create(const std::string& dbPath,
                                                             const std::string& workspaceRoot,
                                                             PendingFolderSyncs* madeFolders) {
    if (TextUtil::IsBlank(dbPath)) throw ArgumentNullError("dbPath");
    PendingFolderSyncs made;
    posix::MakeDirectories(PathText::GetDirectoryName(dbPath), 0755, made.RecordNewEntries());
    if (madeFolders) {
        for (const auto& folder : made.Folders()) madeFolders->Add(folder);
    }
    if (posix::Lstat(dbPath)) throw IoError("A restore journal already exists at '" + dbPath + "'.");
    std::unique_ptr<RestoreMovedStore> store(new RestoreMovedStore());
    store->OpenConnection(dbPath, true);
    // The tables and the run's row in one commit (one flush).
    store->m_connection.Execute(
        "BEGIN;"
        "CREATE TABLE IF NOT EXISTS moved (id INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT NOT NULL, "
        "stash TEXT NOT NULL, is_dir INTEGER NOT NULL, temp TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE IF NOT EXISTS run (root TEXT NOT NULL, finished INTEGER NOT NULL);");
    auto insert = store->m_connection.Prepare("INSERT INTO run(root, finished) VALUES ($r, 0);");
    insert.Bind("$r", workspaceRoot);
    insert.Run();
    store->m_connection.Execute("COMMIT;");
    store->FlushLog();
    store->m_root = workspaceRoot;
    store->m_connection.Execute("BEGIN;");
    store->m_insert =
        store->m_connection.Prepare("INSERT INTO moved(target, stash, is_dir, temp) VALUES ($t, $s, $d, $p);");
    return store;
}

std::unique_ptr<RestoreMovedStore> RestoreMovedStore::Open(const std::string& dbPath) {
    std::unique_ptr<RestoreMovedStore> store(new RestoreMovedStore());
    store->OpenConnection(dbPath, false);
    store->m_root = store->m_connection.QueryText("SELECT root FROM run LIMIT 1;").value_or("");
    store->m_count = store->m_connection.QueryInt64("SELECT COUNT(*) FROM moved;").value_or(0);
    store->m_connection.Execute("BEGIN;");
    store->m_insert =
        store->m_connection.Prepare("INSERT INTO moved(target, stash, is_dir, temp) VALUES ($t, $s, $d, $p);");
    return store;
}

std::unique_ptr<RestoreMovedStore> RestoreMovedStore::OpenForReading(const std::string& dbPath) {
    std::unique_ptr<RestoreMovedStore> store(new RestoreMovedStore());
    store->m_path = dbPath;
    store->m_connection = SqliteConnection::Open(dbPath, SqliteOpenMode::ReadOnly);
    store->m_connection.SetBusyTimeout(5000);
    store->m_connection.SetLengthLimit(kMaxRowBytes);
    CheckStoredTables(store->m_connection, dbPath);
    store->m_root = store->m_connection.QueryText("SELECT root FROM run LIMIT 1;").value_or("");
    store->m_count = store->m_connection.QueryInt64("SELECT COUNT(*) FROM moved;").value_or(0);
    return store;
}

RestoreMovedStore::~RestoreMovedStore() { Dispose(); }

void RestoreMovedStore::Add(const RestoreMovedItem& item) {
    m_insert.Reset();
    m_insert.Bind("$t", item.TargetPath)
        .Bind("$s", item.StashPath)
        .Bind("$d", item.IsDirectoryMove ? 1 : 0)
        .Bind("$p", item.TempPath);
    m_insert.Run();
    ++m_count;
    ++m_pending;
}

void RestoreMovedStore::FlushLog() {
    {
        std::lock_guard lock(m_logMutex);
        if (!m_log) {
            // Where the file system could not take the log, the database is written in place (and
            // each commit already flushed): its own flush is then all there is to do.
            auto log = posix::TryOpenFile(m_path + "-wal", posix::OpenMode::Read, 0644, posix::FollowLinks::No);
            m_log = log ? std::move(*log) : posix::OpenFile(m_path, posix::OpenMode::Read, 0644, posix::FollowLinks::No);
        }
    }
    posix::FlushFileData(m_log.Get(), m_path);
}

void RestoreMovedStore::Commit() {
    CommitToLog();
    FlushLog();
}

void RestoreMovedStore::CommitToLog() {
    if (m_pending == 0) return;
    try {
        m_connection.Execute("COMMIT;");
    } catch (...) {
        try {
            if (m_connection.InTransaction()) m_connection.Execute("ROLLBACK;");
        } catch (...) {
            // the commit's own error is the one rethrown below
        }
        m_count -= m_pending;
        m_pending = 0;
        try {
            m_connection.Execute("BEGIN;");
        } catch (...) {
            // the commit's own error is the one rethrown below
        }
        throw;
    }
    m_pending = 0;
    m_connection.Execute("BEGIN;");
}

void RestoreMovedStore::MarkFinished() {
    if (m_connection.InTransaction()) m_connection.Execute("COMMIT;");
    m_pending = 0;
    m_connection.Execute("UPDATE run SET finished = 1;");
    FlushLog();
    m_connection.Execute("BEGIN;");
}

bool RestoreMovedStore::IsFinished() {
    return m_connection.QueryInt64("SELECT finished FROM run LIMIT 1;").value_or(0) != 0;
}

void RestoreMovedStore::ForEachReverse(const std::function<void(const RestoreMovedItem&)>& visit) {
    auto select = m_connection.Prepare("SELECT target, stash, is_dir, temp FROM moved ORDER BY id DESC;");
    while (select.Step()) {
        visit(RestoreMovedItem{select.GetText(0), select.GetText(1), select.GetInt64(2) != 0, select.GetText(3)});
    }
}

void RestoreMovedStore::Dispose() noexcept {
    if (!m_connection.IsOpen()) return;
    try {
        if (m_connection.InTransaction()) m_connection.Execute("COMMIT;");
    } catch (...) {
        // noexcept, run by the destructor: rows that fail to commit roll back as the connection closes
    }
    m_insert = SqliteStatement();
    m_log.Reset();
    m_connection.Close();
}

} // namespace kavel
