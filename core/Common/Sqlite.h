#pragma once
// A thin RAII layer over SQLite: one connection, prepared statements with named or numbered
// parameters, and transactions that roll back unless committed. Every failure throws SqliteError,
// whose text names the database by its file and says what failed in words (Errors.h): SQLite's
// text, and what the connection found out beyond it: a full disk or a read-only file system, the
// system's error where SQLite kept one, a path too long for SQLite, a database busy with another
// connection ("The manifest database could not be read (disk I/O error; the disk is full).").

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kavel {

// The storage class of a value (SQLite's own codes).
enum class SqliteValueType { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

enum class SqliteOpenMode {
    ReadWriteCreate,
    ReadWrite,
    ReadOnly,
    // Read-only, taking no lock and creating no companion file (-wal, -shm): the file is read as it
    // stands, so only for a database that nothing changes while it is open and that has no
    // write-ahead log or rollback journal beside it.
    ReadOnlyAsStored,
};

class SqliteStatement;

// While an object of this class lives, no other process writes the databases below its folders:
// the host holds the workspace's repository lock. A read-only open of a write-ahead-log database
// there may then do without the -shm file SQLite keeps beside it, where that file cannot be made
// (SqliteConnection::Open). Several may live at once; each withdraws only its own folders.
class SqliteWritersExcluded {
public:
    explicit SqliteWritersExcluded(std::vector<std::string> folders);
    ~SqliteWritersExcluded();
    SqliteWritersExcluded(const SqliteWritersExcluded&) = delete;
    SqliteWritersExcluded& operator=(const SqliteWritersExcluded&) = delete;

    // Whether a database in folder is below a folder of a living object.
    static bool Covers(const std::string& folder);
    // Whether nothing can change a database in folder meanwhile: Covers(folder), or its file system
    // is mounted read-only. What a read of a database as it stands (immutable) needs.
    static bool NothingWritesIn(const std::string& folder);

private:
    std::vector<std::string> m_folders;  // real paths
};

// One connection. Not thread-safe: one thread at a time. Move-only.
class SqliteConnection {
public:
    // SQLite's unix VFS opens no database whose rollback journal, the longest name it keeps beside
    // the database ("<database>-journal"; "-wal" and "-shm" are shorter), would have an absolute
    // path, links resolved, of more than kMaxPathBytes bytes.
    static constexpr std::size_t kMaxPathBytes = 512;
    static constexpr std::string_view kLongestCompanionSuffix = "-journal";

    SqliteConnection() = default;
    // Opens path. Symbolic links are refused (SQLITE_OPEN_NOFOLLOW) when noFollow is set.
    // ReadOnly opens a write-ahead-log database whose -shm file is missing and cannot be made (a
    // read-only mount, a folder this user may only read) as immutable, which needs no -shm file:
    // only where no process can change the file meanwhile (its file system is read-only, or a
    // SqliteWritersExcluded covers it) and no write-ahead log holds pages yet to be copied into it.
    // Elsewhere SQLite's own error of such an open stands.
    static SqliteConnection Open(const std::string& path, SqliteOpenMode mode, bool noFollow = true);
    // A private in-memory database.
    static SqliteConnection OpenMemory();

    SqliteConnection(SqliteConnection&& other) noexcept;
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    ~SqliteConnection();

    bool IsOpen() const noexcept { return m_db != nullptr; }
    void Close() noexcept;

    // Runs one or more statements without results.
    void Execute(std::string_view sql);
    SqliteStatement Prepare(std::string_view sql);
    // Runs a query and returns the first column of the first row as an integer (nothing when no row or NULL).
    std::optional<std::int64_t> QueryInt64(std::string_view sql);
    std::optional<std::string> QueryText(std::string_view sql);

    void SetBusyTimeout(int milliseconds);
    // The longest string, blob or row the connection reads or makes (SQLITE_LIMIT_LENGTH); a longer
    // one fails with SQLite's "string or blob too big" instead of taking that much memory.
    void SetLengthLimit(int bytes);
    std::int64_t LastInsertRowId() const;
    int Changes() const;
    // True when a table (or view) of that name exists.
    bool TableExists(std::string_view name);
    // The column names of a table (PRAGMA table_info).
    std::vector<std::string> TableColumns(std::string_view table);
    // "PRAGMA integrity_check(<table>)" of each table that exists, in order: the table's pages,
    // rows and constraints, and each of its indexes against its rows, which "PRAGMA quick_check"
    // does not compare. The first problem, as "integrity_check(<table>): <problem>"; nothing when
    // every answer is "ok".
    std::optional<std::string> FindIntegrityProblem(std::initializer_list<std::string_view> tables);
    bool InTransaction() const;

    sqlite3* Handle() const noexcept { return m_db; }
    const std::string& Path() const noexcept { return m_path; }

private:
    sqlite3* m_db = nullptr;
    std::string m_path;
};

// One prepared statement. Parameters by 1-based index or by name (":name", "@name", "$name").
class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) noexcept : m_db(db), m_stmt(stmt) {}
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    SqliteStatement& Bind(int index, std::int64_t value);
    SqliteStatement& Bind(int index, int value) { return Bind(index, static_cast<std::int64_t>(value)); }
    SqliteStatement& Bind(int index, double value);
    SqliteStatement& Bind(int index, std::string_view text);
    SqliteStatement& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
    SqliteStatement& Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
    SqliteStatement& BindBlob(int index, std::span<const std::uint8_t> blob);
    SqliteStatement& BindNull(int index);
    template <typename T>
    SqliteStatement& Bind(int index, const std::optional<T>& value) {
        if (value) return Bind(index, *value);
        return BindNull(index);
    }
    template <typename T>
    SqliteStatement& Bind(const char* name, const T& value) { return Bind(IndexOf(name), value); }
    SqliteStatement& BindBlob(const char* name, std::span<const std::uint8_t> blob) { return BindBlob(IndexOf(name), blob); }
    SqliteStatement& BindNull(const char* name) { return BindNull(IndexOf(name)); }

    // Advances: true when a row is available, false when done.
    bool Step();
    // Runs to completion (for statements without rows).
    void Run();
    // Resets for re-use and clears bindings.
    void Reset();
    // Resets for re-use, keeping the bound values.
    void Rewind();
    // The index of a named parameter (0 when the statement has none of that name).
    int ParameterIndex(const char* name) const;

    int ColumnCount() const;
    SqliteValueType ColumnType(int column) const;
    bool IsNull(int column) const;
    std::int64_t GetInt64(int column) const;
    int GetInt(int column) const { return static_cast<int>(GetInt64(column)); }
    double GetDouble(int column) const;
    std::string GetText(int column) const;
    std::optional<std::string> GetTextOrNull(int column) const;
    std::optional<std::int64_t> GetInt64OrNull(int column) const;
    std::vector<std::uint8_t> GetBlob(int column) const;
    std::span<const std::uint8_t> GetBlobView(int column) const;  // valid until the next Step/Reset
    std::string ColumnName(int column) const;

    bool IsValid() const noexcept { return m_stmt != nullptr; }

private:
    int IndexOf(const char* name) const;
    void Check(int rc) const;
    [[noreturn]] void Fail(int rc) const;

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
};

enum class SqliteTransactionKind { Deferred, Immediate, Exclusive };

// BEGIN on construction; ROLLBACK on destruction unless Commit() ran.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteConnection& connection,
                               SqliteTransactionKind kind = SqliteTransactionKind::Deferred);
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    ~SqliteTransaction();
    void Commit();
    void Rollback() noexcept;

private:
    SqliteConnection& m_connection;
    bool m_active = true;
};

} // namespace kavel
