#include "core/Common/Sqlite/Sqlite.h"

#include <sqlite3.h>

#include <new>

#include "core/Common/Base/Errors.h"
#include "core/Common/Sqlite/SqliteInternal.h"

namespace kavel {

using sqlite_internal::BeginSqliteCall;
using sqlite_internal::Reopen;
using sqlite_internal::ThrowIfFlushFailed;
using sqlite_internal::ThrowStatementFailure;

namespace {

// Pages a connection's statements have read (cache hits and misses of every database of it).
int PagesRead(sqlite3* db) {
    int hits = 0, misses = 0, unused = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_HIT, &hits, &unused, 0);
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &misses, &unused, 0);
    return hits + misses;
}

// SQLite's column readers return null for a NULL value (and for a blob of no bytes), and also when
// the conversion the call needs could not get memory; SQLite then says SQLITE_NOMEM. The value read
// must not stand in for the one stored.
void ThrowIfColumnOutOfMemory(sqlite3_stmt* stmt) {
    if (sqlite3_errcode(sqlite3_db_handle(stmt)) == SQLITE_NOMEM) throw std::bad_alloc();
}

} // namespace

SqliteStatement::SqliteStatement(std::shared_ptr<SqliteReadCheck> check, sqlite3_stmt* stmt)
    : m_db(check->db), m_stmt(stmt), m_check(std::move(check)), m_opening(m_check->opening) {}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : m_db(other.m_db), m_stmt(other.m_stmt), m_check(std::move(other.m_check)), m_opening(other.m_opening),
      m_running(other.m_running), m_gaveRow(other.m_gaveRow), m_pagesAtStart(other.m_pagesAtStart) {
    other.m_stmt = nullptr;
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        if (m_stmt) sqlite3_finalize(m_stmt);
        m_db = other.m_db;
        m_stmt = other.m_stmt;
        m_check = std::move(other.m_check);
        m_opening = other.m_opening;
        m_running = other.m_running;
        m_gaveRow = other.m_gaveRow;
        m_pagesAtStart = other.m_pagesAtStart;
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
    const char* sql = m_stmt ? sqlite3_sql(m_stmt) : nullptr;
    ThrowStatementFailure(m_db, rc, m_stmt, sql ? sql : "");
}

int SqliteStatement::IndexOf(const char* name) const {
    int index = sqlite3_bind_parameter_index(m_stmt, name);
    if (index == 0) throw ArgumentError(std::string("Unknown SQL parameter '") + name + "'.", "name");
    return index;
}

SqliteStatement& SqliteStatement::Bind(int index, std::int64_t value) {
    Check(sqlite3_bind_int64(m_stmt, index, value));
    return *this;
}
SqliteStatement& SqliteStatement::Bind(int index, double value) {
    Check(sqlite3_bind_double(m_stmt, index, value));
    return *this;
}
SqliteStatement& SqliteStatement::Bind(int index, std::string_view text) {
    Check(sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
SqliteStatement& SqliteStatement::BindBlob(int index, std::span<const std::uint8_t> blob) {
    static const std::uint8_t kEmpty = 0;
    Check(sqlite3_bind_blob64(m_stmt, index, blob.empty() ? &kEmpty : blob.data(), blob.size(), SQLITE_TRANSIENT));
    return *this;
}
SqliteStatement& SqliteStatement::BindNull(int index) {
    Check(sqlite3_bind_null(m_stmt, index));
    return *this;
}

bool SqliteStatement::Step() {
    if (m_check) return CheckedStep();
    BeginSqliteCall();
    int rc = sqlite3_step(m_stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(rc);
    ThrowIfFlushFailed(m_db);
    return rc == SQLITE_ROW;
}

void SqliteStatement::Reprepare() {
    sqlite3* const db = m_check->db;
    sqlite3_stmt* fresh = nullptr;
    const char* sql = sqlite3_sql(m_stmt);
    BeginSqliteCall();
    const int rc = sqlite3_prepare_v2(db, sql, -1, &fresh, nullptr);
    if (rc != SQLITE_OK) ThrowStatementFailure(db, rc, nullptr, sql != nullptr ? sql : "");
    sqlite3_transfer_bindings(m_stmt, fresh);
    sqlite3_finalize(m_stmt);
    m_stmt = fresh;
    m_db = db;
    m_opening = m_check->opening;
}

// The check around a read (SqliteConnection::Open). A step's result stands when the opening
// reads by SQLite's own coordination, or when the files are as it found them: looked at after the
// first result of an execution (unless it read no page), and for every page read from the file as
// it is read (a page of a changed file fails the step). A result that does not stand is read again
// from the start on a new opening, unless a row was given already.
bool SqliteStatement::CheckedStep() {
    SqliteReadCheck& check = *m_check;
    for (int attempt = 1;; ++attempt) {
        if (m_running && m_opening != check.opening) {
            // Another statement found the files changed and opened them anew.
            m_running = false;
            sqlite3_reset(m_stmt);
            check.ThrowChanged();
        }
        if (!m_running) {
            if (m_opening != check.opening) {
                try {
                    Reprepare();
                } catch (const SqliteError& error) {
                    if (!check.MayPassOnRetry(error.Code())) throw;
                    if (attempt >= SqliteConnection::kStoredReadAttempts || !check.MayReopen()) {
                        if (check.Unchanged(true)) throw;
                        check.ThrowChanged();
                    }
                    Reopen(check, attempt);
                    continue;
                }
            }
            m_running = true;
            m_gaveRow = false;
            m_pagesAtStart = PagesRead(m_db);
            if (sqlite3_get_autocommit(m_db) != 0) check.transactionRead = false;
        }
        BeginSqliteCall();
        const int rc = sqlite3_step(m_stmt);
        bool stands = true;
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            stands = !check.MayPassOnRetry(rc);
        } else if (check.asStored && !m_gaveRow) {
            // Each page read from the file is looked at as it is read (WatchedFile); the first result
            // also stands only on files as the opening found them, so that it is not of a commit
            // older than the one standing now. A statement in a transaction that has read already
            // reads that commit.
            const bool inTransaction = sqlite3_get_autocommit(m_db) == 0;
            stands = PagesRead(m_db) == m_pagesAtStart || check.Unchanged(!(inTransaction && check.transactionRead));
            if (stands && inTransaction) check.transactionRead = true;
        }
        if (stands) {
            if (rc == SQLITE_ROW) {
                m_gaveRow = true;
                return true;
            }
            m_running = false;
            if (rc == SQLITE_DONE) return false;
            Fail(rc);
        }
        m_running = false;
        if (m_gaveRow || attempt >= SqliteConnection::kStoredReadAttempts || !check.MayReopen()) {
            // A failure that no change explains is the statement's own.
            if (rc != SQLITE_ROW && rc != SQLITE_DONE && check.Unchanged(true)) Fail(rc);
            sqlite3_reset(m_stmt);
            check.ThrowChanged();
        }
        sqlite3_reset(m_stmt);
        Reopen(check, attempt);
    }
}

void SqliteStatement::Run() {
    while (Step()) {
    }
}

void SqliteStatement::Reset() {
    m_running = false;
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

void SqliteStatement::Rewind() {
    m_running = false;
    sqlite3_reset(m_stmt);
}

int SqliteStatement::ParameterIndex(const char* name) const { return sqlite3_bind_parameter_index(m_stmt, name); }

int SqliteStatement::ColumnCount() const { return sqlite3_column_count(m_stmt); }
SqliteValueType SqliteStatement::ColumnType(int column) const {
    return static_cast<SqliteValueType>(sqlite3_column_type(m_stmt, column));
}
bool SqliteStatement::IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
std::int64_t SqliteStatement::GetInt64(int column) const { return sqlite3_column_int64(m_stmt, column); }
double SqliteStatement::GetDouble(int column) const { return sqlite3_column_double(m_stmt, column); }

std::string SqliteStatement::GetText(int column) const {
    const bool null = IsNull(column);
    const auto* text = sqlite3_column_text(m_stmt, column);
    if (!text) {
        if (!null) ThrowIfColumnOutOfMemory(m_stmt);
        return {};
    }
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
    const bool null = IsNull(column);
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, column));
    if (!data && !null) ThrowIfColumnOutOfMemory(m_stmt);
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
    if (!name && column >= 0 && column < ColumnCount()) throw std::bad_alloc();
    return name ? name : "";
}

} // namespace kavel
