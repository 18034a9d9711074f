#include "core/Common/Sqlite/Sqlite.h"

#include <sqlite3.h>

#include <charconv>
#include <memory>
#include <new>
#include <system_error>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/SqliteCheckedVfs.h"
#include "core/Common/Sqlite/SqliteInternal.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

using sqlite_internal::Adopt;
using sqlite_internal::BeginSqliteCall;
using sqlite_internal::OpenPlan;
using sqlite_internal::OpenPlanned;
using sqlite_internal::PlanOf;
using sqlite_internal::PrepareChecked;
using sqlite_internal::ThrowStatementFailure;

namespace {

// "PRAGMA name=value": a setting of the connection, which a new opening must be given again.
bool IsPragmaAssignment(std::string_view sql) {
    const std::string_view trimmed = TextUtil::TrimView(sql);
    return trimmed.size() > 6 && TextUtil::ToUpperAscii(trimmed.substr(0, 6)) == "PRAGMA" &&
           trimmed.find('=') != std::string_view::npos;
}

// SQLite opens a database by its name and would wait for ever in that open for a writer of a FIFO
// put in its place; a device or socket is no database either. The same holds for the files beside
// it: SQLite opens a rollback journal it finds for reading before it reads the database (a FIFO
// there blocks that open), and writes its log and index at offsets (a FIFO there fails as a bare
// I/O error). What stands at each of these paths (found without opening it, so without blocking)
// must be a regular file, or nothing yet.
void RefuseOtherThanRegularFile(const std::string& openPath, const std::string& path, bool noFollow) {
    if (openPath.empty() || openPath == ":memory:") return;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        auto status = posix::Lstat(openPath + suffix);
        if (status && status->kind == posix::FileKind::Symlink) {
            if (noFollow) continue;  // SQLite refuses it (SQLITE_OPEN_NOFOLLOW) and says so
            status = posix::Stat(openPath + suffix);
        }
        if (!status || status->kind == posix::FileKind::Regular || status->kind == posix::FileKind::None) continue;
        const char* what = status->kind == posix::FileKind::Directory ? "' is a folder" : "' is not a regular file";
        throw SqliteError(SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN), path, SqliteError::Access::Open,
                          "'" + path + suffix + what);
    }
}

// Whether SQLite as built waits for the flush of each commit in every journal mode by default
// (synchronous FULL or EXTRA, the write-ahead log's default included). Where it does not, the open
// sets synchronous, which reads the database at once (its schema), before the caller has set a busy
// timeout or met the failure it would meet at the first read.
bool CommitsWaitForTheirFlushByDefault() {
    static const bool waits = [] {
        const auto full = [](const char* option) {
            return sqlite3_compileoption_used((std::string(option) + "=2").c_str()) != 0 ||
                   sqlite3_compileoption_used((std::string(option) + "=3").c_str()) != 0;
        };
        const auto named = [](const char* option) {
            for (const char* value : {"=0", "=1", "=2", "=3"}) {
                if (sqlite3_compileoption_used((std::string(option) + value).c_str()) != 0) return true;
            }
            return false;
        };
        const bool rollback = full("DEFAULT_SYNCHRONOUS");
        const bool log = named("DEFAULT_WAL_SYNCHRONOUS") ? full("DEFAULT_WAL_SYNCHRONOUS") : rollback;
        return rollback && log;
    }();
    return waits;
}

} // namespace

SqliteConnection SqliteConnection::Open(const std::string& path, SqliteOpenMode mode, bool noFollow) {
    int flags = SQLITE_OPEN_NOMUTEX;
    switch (mode) {
    case SqliteOpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case SqliteOpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case SqliteOpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case SqliteOpenMode::ReadOnlyAsStored: flags |= SQLITE_OPEN_READONLY; break;
    }
    std::string openPath = path;
    if (noFollow) {
        flags |= SQLITE_OPEN_NOFOLLOW;
        // SQLite refuses a link anywhere in the name. Only the database file itself must not be a
        // link: folders above it (a workspace under a linked home folder) are resolved first.
        auto slash = path.find_last_of('/');
        if (slash != std::string::npos) {
            std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
            if (auto real = posix::RealPath(folder)) {
                openPath = (*real == "/" ? std::string() : *real) + "/" + path.substr(slash + 1);
            }
        }
    }
    RefuseOtherThanRegularFile(openPath, path, noFollow);
    const OpenPlan plan = PlanOf(openPath, mode);
    SqliteConnection connection;
    connection.m_path = path;
    if (!plan.checked) {
        connection.m_db = OpenPlanned(openPath, flags, plan, mode).db;
        // Each commit is on the disk when it returns: SQLite flushes the log (or the journal and the
        // file) before it, and the VFS checks every flush. A connection that only serves a cache or a
        // scratch file may lower it, and says why.
        if ((mode == SqliteOpenMode::ReadWrite || mode == SqliteOpenMode::ReadWriteCreate) &&
            !CommitsWaitForTheirFlushByDefault()) {
            connection.Execute("PRAGMA synchronous=FULL;");
        }
        return connection;
    }
    auto check = std::make_shared<SqliteReadCheck>();
    check->path = path;
    check->openPath = openPath;
    check->mode = mode;
    check->flags = flags;
    Adopt(*check, OpenPlanned(openPath, flags, plan, mode));
    connection.m_check = std::move(check);
    return connection;
}

SqliteConnection SqliteConnection::OpenMemory() { return Open(":memory:", SqliteOpenMode::ReadWriteCreate, false); }

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : m_db(other.m_db), m_path(std::move(other.m_path)), m_check(std::move(other.m_check)) {
    other.m_db = nullptr;
}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
    if (this != &other) {
        Close();
        m_db = other.m_db;
        m_path = std::move(other.m_path);
        m_check = std::move(other.m_check);
        other.m_db = nullptr;
    }
    return *this;
}

SqliteConnection::~SqliteConnection() { Close(); }

void SqliteConnection::Close() noexcept {
    // A flush of the checkpoint that closing runs may fail: every commit was on the disk before it
    // returned, and SQLite keeps the log of a checkpoint whose flush failed (see the header).
    BeginSqliteCall();
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
    if (m_check) {
        // Statements still prepared keep their opening until they are finalised (close_v2).
        for (sqlite3* earlier : m_check->earlier) sqlite3_close_v2(earlier);
        m_check->earlier.clear();
        sqlite3_close_v2(m_check->db);
        m_check->db = nullptr;
        m_check->lockedFile = nullptr;
        m_check.reset();
    }
    BeginSqliteCall();  // what the close met is no later call's
}

sqlite3* SqliteConnection::Handle() const noexcept { return m_check ? m_check->db : m_db; }

void SqliteConnection::SetFlushesBestEffort() noexcept { sqlite_vfs::SetBestEffort(Handle()); }

void SqliteConnection::Execute(std::string_view sql) {
    // One statement after the other, as sqlite3_exec runs them, so that a failure knows whether its
    // statement read or wrote.
    const char* next = sql.data();
    const char* const end = sql.data() + sql.size();
    while (next < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        const std::string_view rest(next, static_cast<std::size_t>(end - next));
        if (m_check) {
            stmt = PrepareChecked(*m_check, rest, &tail);
        } else {
            BeginSqliteCall();
            const int rc = sqlite3_prepare_v2(m_db, next, static_cast<int>(end - next), &stmt, &tail);
            if (rc != SQLITE_OK) ThrowStatementFailure(m_db, rc, nullptr, rest);
        }
        next = tail != nullptr ? tail : end;
        if (stmt == nullptr) continue;  // white space or a comment
        if (m_check) {
            SqliteStatement statement(m_check, stmt);
            statement.Run();
            const std::string_view text(rest.data(), static_cast<std::size_t>(next - rest.data()));
            if (IsPragmaAssignment(text)) m_check->settings.emplace_back(text);
        } else {
            SqliteStatement(m_db, stmt).Run();
        }
    }
}

SqliteStatement SqliteConnection::Prepare(std::string_view sql) {
    if (m_check) return SqliteStatement(m_check, PrepareChecked(*m_check, sql, nullptr));
    sqlite3_stmt* stmt = nullptr;
    BeginSqliteCall();
    int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) ThrowStatementFailure(m_db, rc, nullptr, sql);
    return SqliteStatement(m_db, stmt);
}

std::optional<std::int64_t> SqliteConnection::QueryInt64(std::string_view sql) {
    auto stmt = Prepare(sql);
    if (!stmt.Step()) return std::nullopt;
    return stmt.GetInt64OrNull(0);
}

std::optional<std::string> SqliteConnection::QueryText(std::string_view sql) {
    auto stmt = Prepare(sql);
    if (!stmt.Step()) return std::nullopt;
    return stmt.GetTextOrNull(0);
}

void SqliteConnection::SetBusyTimeout(int milliseconds) {
    if (m_check) m_check->busyTimeout = milliseconds;
    sqlite3_busy_timeout(Handle(), milliseconds);
}
std::int64_t SqliteConnection::LastInsertRowId() const { return sqlite3_last_insert_rowid(Handle()); }
void SqliteConnection::SetLengthLimit(int bytes) {
    if (m_check) m_check->lengthLimit = bytes;
    sqlite3_limit(Handle(), SQLITE_LIMIT_LENGTH, bytes);
}
int SqliteConnection::Changes() const { return sqlite3_changes(Handle()); }
bool SqliteConnection::InTransaction() const { return sqlite3_get_autocommit(Handle()) == 0; }

bool SqliteConnection::TableExists(std::string_view name) {
    auto stmt = Prepare("SELECT 1 FROM sqlite_master WHERE (type='table' OR type='view') AND name=?1 LIMIT 1");
    stmt.Bind(1, name);
    return stmt.Step();
}

std::optional<std::string> SqliteConnection::FindIntegrityProblem(std::initializer_list<std::string_view> tables) {
    for (const std::string_view table : tables) {
        if (!TableExists(table)) continue;
        auto stmt = Prepare("SELECT * FROM pragma_integrity_check(?1)");
        stmt.Bind(1, table);
        const std::string name = "integrity_check(" + std::string(table) + ")";
        if (!stmt.Step()) return name + " gave no answer";
        const std::string first = stmt.IsNull(0) ? std::string() : stmt.GetText(0);
        ThrowIfCheckRanOutOfMemory(first);
        if (first != "ok") return name + ": " + OneLineProblem(first);
    }
    return std::nullopt;
}

std::string SqliteConnection::OneLineProblem(std::string_view problem) {
    std::string line;
    line.reserve(problem.size());
    for (std::size_t start = 0; start <= problem.size();) {
        std::size_t end = problem.find('\n', start);
        if (end == std::string_view::npos) end = problem.size();
        std::string_view piece = problem.substr(start, end - start);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        if (!piece.empty()) {
            if (!line.empty()) line += ' ';
            line += piece;
        }
        start = end + 1;
    }
    return line;
}

void SqliteConnection::ThrowIfCheckRanOutOfMemory(std::string_view problem) {
    // SQLite's words for a page it could not get, with the result code of the failed read: 7 is
    // SQLITE_NOMEM, 3082 SQLITE_IOERR_NOMEM.
    static constexpr std::string_view kUnreadPage = "unable to get the page. error code=";
    for (std::size_t at = problem.find(kUnreadPage); at != std::string_view::npos;
         at = problem.find(kUnreadPage, at + 1)) {
        const std::string_view rest = problem.substr(at + kUnreadPage.size());
        int code = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
        if (error == std::errc() && (code == SQLITE_NOMEM || code == SQLITE_IOERR_NOMEM)) throw std::bad_alloc();
    }
}

std::vector<std::string> SqliteConnection::TableColumns(std::string_view table) {
    auto stmt = Prepare("SELECT name FROM pragma_table_info(?1)");
    stmt.Bind(1, table);
    std::vector<std::string> names;
    while (stmt.Step()) names.push_back(stmt.GetText(0));
    return names;
}

} // namespace kavel
