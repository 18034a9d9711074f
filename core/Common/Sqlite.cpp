/*
 * Wraps SQLite's C handles in owning objects and turns its result codes into SqliteError, with a
 * cause added where the system can tell one. A SqliteConnection owns the database handle and
 * prepares SqliteStatements, which own theirs. Failed calls end in ThrowFailure, which reads the
 * error details kept on the connection, so nothing else may use that connection in between. A
 * SqliteTransaction rolls back when destroyed unless it was committed. SqliteWritersExcluded feeds
 * a process-wide list of folders, guarded by a mutex, that a read-only open consults before
 * treating a file as unchanging.
 */
#include "core/Common/Sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/TextUtil.h"

namespace kavel {

namespace {

// The folders of every living SqliteWritersExcluded: real paths, one entry per registration.
std::mutex g_excludedMutex;  // guards g_excludedFolders
std::vector<std::string> g_excludedFolders;

// The header's read version (byte 19) is 2 for a database in write-ahead-log mode.
bool UsesWriteAheadLog(const std::string& path) {
    auto fd = posix::TryOpenFile(path, posix::OpenMode::Read, 0644, posix::FollowLinks::No);
    if (!fd) return false;
    std::array<char, 20> header{};
    if (posix::PreadFull(fd->Get(), header.data(), header.size(), 0, path) != header.size()) return false;
    // The length is passed because the 16-byte signature ends in a NUL, which a view built from a
    // plain C string would drop.
    return std::string_view(header.data(), 16) == std::string_view("SQLite format 3\0", 16) && header[19] == 2;
}

// Whether a read-only open of path must do without a -shm file (see SqliteConnection::Open).
bool OpensAsImmutable(const std::string& path) {
    try {
        // A -shm file that is there, or a folder where one can be made, lets an ordinary open read
        // the log, so the immutable form is not needed.
        if (posix::Lstat(path + "-shm")) return false;
        const std::string folder = KavelPaths::GetDirectoryName(path);
        if (posix::CanCreateIn(folder)) return false;
        // Pages still in the log would be missed: SQLite's own error is the honest answer then.
        if (const auto wal = posix::Lstat(path + "-wal"); wal && wal->size > 0) return false;
        if (!UsesWriteAheadLog(path)) return false;
        // An immutable open takes no locks and does not look for changes, so a writer at work
        // could make it return wrong rows. It is used only when nothing can write in the folder.
        return SqliteWritersExcluded::NothingWritesIn(folder);
    } catch (const std::exception&) {
        return false;  // what stands in the way is for SQLite's open to report
    }
}

// "file://<path>?immutable=1", with the characters a URI gives a meaning escaped.
std::string ImmutableUri(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // The escape works byte by byte: a space becomes "%20", '#' becomes "%23", and the two
        // UTF-8 bytes C3 A9 become "%C3%A9". A '/' stays as it is, so the folders remain separate.
        if (c == '%' || c == '?' || c == '#' || byte < 0x21 || byte >= 0x7F) {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0xF];
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

// The bytes of path made absolute as SQLite makes it (links are resolved by the caller).
std::size_t AbsoluteBytes(const std::string& path) {
    if (path.starts_with('/')) return path.size();
    // The 1 is for the joining slash: "a.db" in "/home/u" gives 7 + 1 + 4 = 12 bytes.
    return posix::CurrentDirectory().size() + 1 + path.size();
}

// True when a statement changes its database, by its first word: rows, schema, a setting
// ("PRAGMA name=value") or a transaction (which sqlite3_stmt_readonly counts as reading).
bool ChangesDatabase(std::string_view sql) {
    static constexpr std::array<std::string_view, 16> kChanging = {
        "INSERT", "UPDATE", "DELETE", "REPLACE", "CREATE", "DROP", "ALTER", "VACUUM", "REINDEX", "ANALYZE",
        "BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE",
    };
    std::size_t start = 0;
    while (start < sql.size() && (sql[start] == ' ' || sql[start] == '\t' || sql[start] == '\r' ||
                                  sql[start] == '\n' || sql[start] == ';')) {
        ++start;
    }
    std::size_t end = start;
    while (end < sql.size() && ((sql[end] >= 'A' && sql[end] <= 'Z') || (sql[end] >= 'a' && sql[end] <= 'z'))) ++end;
    // The word ends at the first character that is not a letter, so "begin;" is looked up as
    // "BEGIN".
    const std::string word = TextUtil::ToUpperAscii(sql.substr(start, end - start));
    if (word == "PRAGMA") return sql.find('=') != std::string_view::npos;
    return std::find(kChanging.begin(), kChanging.end(), word) != kChanging.end();
}

SqliteError::Access AccessOf(int primary, sqlite3_stmt* stmt, std::string_view sql) {
    // These two codes come from an attempt to write, so they decide without a look at the
    // statement. The SQL text is asked last: it covers a failed prepare, which has no statement,
    // and transaction commands, which SQLite itself calls read-only.
    if (primary == SQLITE_FULL || primary == SQLITE_READONLY) return SqliteError::Access::Write;
    if (stmt != nullptr && !sqlite3_stmt_readonly(stmt)) return SqliteError::Access::Write;
    return ChangesDatabase(sql) ? SqliteError::Access::Write : SqliteError::Access::Read;
}

// What the system tells about a failure beyond SQLite's text, or "". SQLite keeps errno only for
// I/O errors and failed opens, and a failed open keeps the errno of its last try: a file it could
// not create is tried again read-only, which gives ENOENT whatever stopped the creation. So the
// path's length and the folder (read-only, full, not writable) are asked first.
std::string HintOf(int primary, int extended, int systemErrno, const std::string& path) {
    auto refusal = [&] {
        const std::string folder = KavelPaths::GetDirectoryName(path);
        return folder.empty() ? 0 : posix::ProbeWriteRefusal(folder);
    };
    switch (primary) {
    case SQLITE_CANTOPEN: {
        // SQLite builds the names of its companion files by adding a suffix to the database's
        // path, so a path that fits by itself can still be too long.
        const std::size_t bytes = AbsoluteBytes(path) + SqliteConnection::kLongestCompanionSuffix.size();
        if (bytes > SqliteConnection::kMaxPathBytes) {
            return "its path with '" + std::string(SqliteConnection::kLongestCompanionSuffix) + "' is " +
                   std::to_string(bytes) + " bytes, longer than the " +
                   std::to_string(SqliteConnection::kMaxPathBytes) + " bytes SQLite accepts";
        }
        if (extended == SQLITE_CANTOPEN_SYMLINK) return "it is a symbolic link";
        if (extended == SQLITE_CANTOPEN_ISDIR) return "it is a folder";
        if (const int refused = refusal(); refused != 0) return posix::ErrnoCause(refused);
        // The entry exists, so "no such file" would mislead; no hint is given.
        if (systemErrno == ENOENT && posix::Lstat(path)) return {};
        return posix::ErrnoCause(systemErrno);
    }
    case SQLITE_IOERR:
        // EIO adds nothing to SQLite's own text, so in that case the state of the folder is asked
        // instead.
        if (systemErrno != 0 && systemErrno != EIO) return posix::ErrnoCause(systemErrno);
        return posix::ErrnoCause(refusal());
    case SQLITE_READONLY:
        return posix::ErrnoCause(refusal());
    case SQLITE_BUSY:
        return "another connection is using it";
    default:
        return {};
    }
}

// Throws the SqliteError of rc, a failed call on db (null when the open itself failed before SQLite
// made a handle) over the database at path.
[[noreturn]] void ThrowFailure(sqlite3* db, int rc, const std::string& path, SqliteError::Access access) {
    // The low byte of an extended code is its primary code: SQLITE_CANTOPEN_ISDIR is 526, or
    // 0x20E, and gives 0x0E, which is SQLITE_CANTOPEN.
    const int primary = rc & 0xFF;
    // The handle remembers only its latest error. If that is not the one being reported, its
    // message and errno belong to another call, and the general text for rc is used.
    const bool current = db != nullptr && sqlite3_errcode(db) == primary;
    const std::string message = current ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int extended = current ? sqlite3_extended_errcode(db) : rc;
    const int systemErrno = current ? sqlite3_system_errno(db) : 0;
    std::string hint;
    try {
        hint = HintOf(primary, extended, systemErrno, path);
    } catch (...) {
        // the failure stays SQLite's, told in SQLite's words
    }
    std::string cause;
    if (primary == SQLITE_FULL) {
        cause = posix::ErrnoCause(ENOSPC);
    } else if (!hint.empty()) {
        cause = message + "; " + hint;
    }
    throw SqliteError(primary, message, path, access, cause);
}

// Throws the SqliteError of rc, a failed call on the open connection db that prepared or ran sql
// (stmt once prepared, else null), naming the connection's database file.
[[noreturn]] void ThrowStatementFailure(sqlite3* db, int rc, sqlite3_stmt* stmt, std::string_view sql) {
    // An in-memory database has no file name, so the error then carries an empty path.
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    ThrowFailure(db, rc, file ? file : "", AccessOf(rc & 0xFF, stmt, sql));
}

} // namespace

SqliteWritersExcluded::SqliteWritersExcluded(std::vector<std::string> folders) {
    for (const auto& folder : folders) {
        // A folder that cannot be resolved is not registered. The resolved names are kept in
        // m_folders so that the destructor looks for the same strings, even if a link has changed
        // since.
        if (auto real = posix::RealPath(folder)) m_folders.push_back(std::move(*real));
    }
    const std::lock_guard<std::mutex> guard(g_excludedMutex);
    g_excludedFolders.insert(g_excludedFolders.end(), m_folders.begin(), m_folders.end());
}

SqliteWritersExcluded::~SqliteWritersExcluded() {
    const std::lock_guard<std::mutex> guard(g_excludedMutex);
    for (const auto& folder : m_folders) {
        // One entry is erased per registration, so a folder registered by two objects stays
        // covered until both are gone.
        const auto it = std::find(g_excludedFolders.begin(), g_excludedFolders.end(), folder);
        if (it != g_excludedFolders.end()) g_excludedFolders.erase(it);
    }
}

bool SqliteWritersExcluded::Covers(const std::string& folder) {
    // The list holds real paths, so the folder is resolved before comparing, and before the lock
    // is taken so that the lookup does not hold up other threads.
    const auto real = posix::RealPath(folder);
    if (!real) return false;
    const std::lock_guard<std::mutex> guard(g_excludedMutex);
    for (const auto& excluded : g_excludedFolders) {
        // The '/' after the prefix keeps siblings apart: "/data/a" covers "/data/a/b" but not
        // "/data/ab".
        if (*real == excluded || (real->size() > excluded.size() && real->compare(0, excluded.size(), excluded) == 0 &&
                                  (*real)[excluded.size()] == '/')) {
            return true;
        }
    }
    return false;
}

bool SqliteWritersExcluded::NothingWritesIn(const std::string& folder) {
    return Covers(folder) || posix::IsOnReadOnlyFileSystem(folder);
}

SqliteConnection SqliteConnection::Open(const std::string& path, SqliteOpenMode mode, bool noFollow) {
    // Without SQLite's own mutex a connection, together with its statements, must not be used by
    // two threads at the same time.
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
            // With "/home/u" linked to "/data/u", "/home/u/ws/x.db" becomes "/data/u/ws/x.db". The
            // last part is left unresolved, so a link there is still refused. If the folder cannot
            // be resolved, the path stays as given and SQLite reports the failure.
            if (auto real = posix::RealPath(folder)) {
                // A real folder of "/" is turned into an empty string, so that the join gives
                // "/x.db" and not "//x.db".
                openPath = (*real == "/" ? std::string() : *real) + "/" + path.substr(slash + 1);
            }
        }
    }
    std::string openName = openPath;
    // ReadOnlyAsStored opens as immutable without any check, so its caller must know that the file
    // does not change. ReadOnly does so only when OpensAsImmutable agrees.
    if (mode == SqliteOpenMode::ReadOnlyAsStored || (mode == SqliteOpenMode::ReadOnly && OpensAsImmutable(openPath))) {
        openName = ImmutableUri(openPath);
        flags |= SQLITE_OPEN_URI;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(openName.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still returns a handle, which holds the error details. It is
        // closed while the exception leaves this block, after ThrowFailure has read them; closing
        // a null handle does nothing.
        struct Closer {
            sqlite3* db;
            ~Closer() { sqlite3_close_v2(db); }
        } closer{db};
        ThrowFailure(db, rc, openPath, SqliteError::Access::Open);
    }
    // Calls then return plain primary codes; ThrowFailure asks the handle for the extended one
    // when it needs it.
    sqlite3_extended_result_codes(db, 0);
    SqliteConnection connection;
    connection.m_db = db;
    // The caller's spelling of the path is kept, not the resolved one or the URI.
    connection.m_path = path;
    return connection;
}

SqliteConnection SqliteConnection::OpenMemory() { return Open(":memory:", SqliteOpenMode::ReadWriteCreate, false); }

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : m_db(other.m_db), m_path(std::move(other.m_path)) {
    other.m_db = nullptr;
}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
    if (this != &other) {
        Close();
        m_db = other.m_db;
        m_path = std::move(other.m_path);
        other.m_db = nullptr;
    }
    return *this;
}

SqliteConnection::~SqliteConnection() { Close(); }

void SqliteConnection::Close() noexcept {
    if (m_db) {
        // With statements still open, close_v2 puts off freeing the handle until the last one is
        // finalized, so a statement may be destroyed after its connection.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

void SqliteConnection::Execute(std::string_view sql) {
    // One statement after the other, as sqlite3_exec runs them, so that a failure knows whether its
    // statement read or wrote.
    const char* next = sql.data();
    const char* const end = sql.data() + sql.size();
    while (next < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(m_db, next, static_cast<int>(end - next), &stmt, &tail);
        // The text passed on starts at the failing statement, so its first word, not that of the
        // whole script, decides between read and write.
        if (rc != SQLITE_OK) ThrowStatementFailure(m_db, rc, nullptr, std::string_view(next, end - next));
        next = tail != nullptr ? tail : end;
        if (stmt == nullptr) continue;  // white space or a comment
        // The temporary finalizes the statement before the next one is prepared. Rows it returns
        // are stepped over and dropped.
        SqliteStatement(m_db, stmt).Run();
    }
}

SqliteStatement SqliteConnection::Prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // No tail is asked for, so only the first statement in sql is compiled and any text after it
    // is ignored.
    int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) ThrowStatementFailure(m_db, rc, nullptr, sql);
    return SqliteStatement(m_db, stmt);
}

// Nothing is returned both when there is no row and when the first column is NULL.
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

void SqliteConnection::SetBusyTimeout(int milliseconds) { sqlite3_busy_timeout(m_db, milliseconds); }
void SqliteConnection::SetLengthLimit(int bytes) { sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, bytes); }
std::int64_t SqliteConnection::LastInsertRowId() const { return sqlite3_last_insert_rowid(m_db); }
int SqliteConnection::Changes() const { return sqlite3_changes(m_db); }
bool SqliteConnection::InTransaction() const { return sqlite3_get_autocommit(m_db) == 0; }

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
        // A sound table gives the single row "ok"; otherwise each row describes a problem, and the
        // first is enough for the report.
        if (first != "ok") return name + ": " + first;
    }
    return std::nullopt;
}

// An unknown table gives no rows, hence an empty list and not an error.
std::vector<std::string> SqliteConnection::TableColumns(std::string_view table) {
    auto stmt = Prepare("SELECT name FROM pragma_table_info(?1)");
    stmt.Bind(1, table);
    std::vector<std::string> names;
    while (stmt.Step()) names.push_back(stmt.GetText(0));
    return names;
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept : m_db(other.m_db), m_stmt(other.m_stmt) {
    other.m_stmt = nullptr;
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        // The statement held so far has to be finalized before its pointer is overwritten, or it
        // would leak.
        if (m_stmt) sqlite3_finalize(m_stmt);
        m_db = other.m_db;
        m_stmt = other.m_stmt;
        other.m_stmt = nullptr;
    }
    return *this;
}

SqliteStatement::~SqliteStatement() {
    if (m_stmt) sqlite3_finalize(m_stmt);
}

void SqliteStatement::Check(int rc) const {
    if (rc != SQLITE_OK) Fail(rc);
}

void SqliteStatement::Fail(int rc) const {
    // SQLite keeps the text a statement was compiled from, so the caller's string need not outlive
    // Prepare.
    const char* sql = m_stmt ? sqlite3_sql(m_stmt) : nullptr;
    ThrowStatementFailure(m_db, rc, m_stmt, sql ? sql : "");
}

int SqliteStatement::IndexOf(const char* name) const {
    int index = sqlite3_bind_parameter_index(m_stmt, name);
    // Parameter indexes start at 1, and 0 is SQLite's answer for an unknown name. ParameterIndex
    // hands that 0 back, while this method throws.
    if (index == 0) throw ArgumentError(std::string("Unknown SQL parameter '") + name + "'.", "name");
    return index;
}

SqliteStatement& SqliteStatement::Bind(int index, std::int64_t value) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so Reset or
    // Rewind must come first when it is used again.
    Check(sqlite3_bind_int64(m_stmt, index, value));
    return *this;
}
SqliteStatement& SqliteStatement::Bind(int index, double value) {
    Check(sqlite3_bind_double(m_stmt, index, value));
    return *this;
}
SqliteStatement& SqliteStatement::Bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end right
    // after it.
    Check(sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
SqliteStatement& SqliteStatement::BindBlob(int index, std::span<const std::uint8_t> blob) {
    static const std::uint8_t kEmpty = 0;
    // A null pointer would bind NULL instead of an empty blob. The address of kEmpty avoids that,
    // and with a length of 0 its byte is not read.
    Check(sqlite3_bind_blob64(m_stmt, index, blob.empty() ? &kEmpty : blob.data(), blob.size(), SQLITE_TRANSIENT));
    return *this;
}
SqliteStatement& SqliteStatement::BindNull(int index) {
    Check(sqlite3_bind_null(m_stmt, index));
    return *this;
}

bool SqliteStatement::Step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(rc);
}

void SqliteStatement::Run() {
    while (Step()) {
    }
}

void SqliteStatement::Reset() {
    sqlite3_reset(m_stmt);
    // Resetting alone keeps the bound values, which would then carry over into the next run.
    // Rewind leaves them in place, to run the same query again.
    sqlite3_clear_bindings(m_stmt);
}

void SqliteStatement::Rewind() { sqlite3_reset(m_stmt); }

int SqliteStatement::ParameterIndex(const char* name) const { return sqlite3_bind_parameter_index(m_stmt, name); }

int SqliteStatement::ColumnCount() const { return sqlite3_column_count(m_stmt); }
SqliteValueType SqliteStatement::ColumnType(int column) const {
    // The cast needs the values of SqliteValueType to equal SQLite's own type codes.
    return static_cast<SqliteValueType>(sqlite3_column_type(m_stmt, column));
}
bool SqliteStatement::IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
// SQLite converts instead of failing: a NULL column reads as 0, which is why GetInt64OrNull tests
// for NULL first.
std::int64_t SqliteStatement::GetInt64(int column) const { return sqlite3_column_int64(m_stmt, column); }
double SqliteStatement::GetDouble(int column) const { return sqlite3_column_double(m_stmt, column); }

std::string SqliteStatement::GetText(int column) const {
    const auto* text = sqlite3_column_text(m_stmt, column);
    if (!text) return {};
    // The byte count is asked after the text, since fetching the text may convert the value and
    // change its length. Using the count also keeps any NUL inside the text.
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
}

std::optional<std::string> SqliteStatement::GetTextOrNull(int column) const {
    if (IsNull(column)) return std::nullopt;
    return GetText(column);
}

std::optional<std::int64_t> SqliteStatement::GetInt64OrNull(int column) const {
    if (IsNull(column)) return std::nullopt;
    return GetInt64(column);
}

std::span<const std::uint8_t> SqliteStatement::GetBlobView(int column) const {
    // The view points into SQLite's memory and ends with the next step, reset or finalize; GetBlob
    // makes a copy that lasts. NULL and an empty blob both give an empty view, so IsNull is needed
    // to tell them apart.
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, column));
    int size = sqlite3_column_bytes(m_stmt, column);
    if (!data || size <= 0) return {};
    return {data, static_cast<std::size_t>(size)};
}

std::vector<std::uint8_t> SqliteStatement::GetBlob(int column) const {
    auto view = GetBlobView(column);
    return {view.begin(), view.end()};
}

std::string SqliteStatement::ColumnName(int column) const {
    const char* name = sqlite3_column_name(m_stmt, column);
    return name ? name : "";
}

SqliteTransaction::SqliteTransaction(SqliteConnection& connection, SqliteTransactionKind kind) : m_connection(connection) {
    // Deferred takes no lock until the first access, Immediate claims the right to write at once,
    // and Exclusive asks for the strongest lock. If BEGIN fails, the constructor throws and no
    // rollback follows.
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
    // Cleared only after COMMIT has succeeded: if it throws, for instance on a busy database, the
    // transaction still counts as active and the destructor rolls it back.
    m_active = false;
}

void SqliteTransaction::Rollback() noexcept {
    if (!m_active) return;
    // Cleared first, so that a later call or the destructor does not try again, even if ROLLBACK
    // fails.
    m_active = false;
    // SQLite ends a transaction by itself after some errors, such as a full disk, and a ROLLBACK
    // would then fail because none is open.
    if (m_connection.IsOpen() && m_connection.InTransaction()) {
        try {
            m_connection.Execute("ROLLBACK");
        } catch (...) {
        }
    }
}

} // namespace kavel
