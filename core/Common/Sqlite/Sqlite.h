#pragma once
// A thin RAII layer over SQLite: one connection, prepared statements with named or numbered
// parameters, and transactions that roll back unless committed. Every failure throws SqliteError,
// whose text names the database by its file and says what failed in words (Errors.h): SQLite's
// text, and what the connection found out beyond it: a full disk or a read-only file system, the
// system's error where SQLite kept one, a path too long for SQLite, a database busy with another
// connection ("The manifest database could not be read (disk I/O error; the disk is full).").
//
// Durability: a connection opened for writing commits with SQLite's full flush (synchronous=FULL),
// and every flush of its files is checked (SqliteCheckedVfs.h): a commit is on the disk when the
// statement that made it returns, and a call during which a flush failed fails with
// "<database> could not be flushed to disk (<cause>)." (SqliteError::Access::Flush), whatever SQLite
// made of it: the flushes of a checkpoint SQLite runs after a commit, and of the folder of a log or
// journal it makes, included. A file whose flush failed fails every later flush (the system reports
// a failed write-back once), so SQLite keeps the log of a checkpoint that did not reach the disk and
// replays it at the next open: a failed flush at Close loses no commit. A connection that lowers
// synchronous (a cache, a scratch file, the restore journal with its own flush of the log) says
// why; one whose flushes may fail unseen says so with SetFlushesBestEffort.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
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
    // Read-only, creating no companion file (-wal, -shm) where they are missing: the file is read
    // as it stands, made safe as for ReadOnly (SqliteConnection::Open). For a database without a
    // write-ahead log or rollback journal beside it.
    ReadOnlyAsStored,
};

class SqliteStatement;
struct SqliteReadCheck;

// While an object of this class lives, no other process writes the databases below its folders:
// the host holds the workspace's repository lock. A read-only open of a write-ahead-log database
// there may then read it as it stands without checking each read (SqliteConnection::Open). A
// read-only mount is no such proof: a bind mount, an NFS export or a container volume mounted
// read-only leaves another path that writes. Several may live at once; each withdraws only its
// own folders.
class SqliteWritersExcluded {
public:
    explicit SqliteWritersExcluded(std::vector<std::string> folders);
    ~SqliteWritersExcluded();
    SqliteWritersExcluded(const SqliteWritersExcluded&) = delete;
    SqliteWritersExcluded& operator=(const SqliteWritersExcluded&) = delete;

    // Whether a database in folder is below a folder of a living object.
    static bool Covers(const std::string& folder);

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

    // How often a read of a database read as stored is tried before it fails as changed.
    static constexpr int kStoredReadAttempts = 8;

    SqliteConnection() = default;
    // Opens path. Symbolic links are refused (SQLITE_OPEN_NOFOLLOW) when noFollow is set.
    //
    // ReadOnly reads a write-ahead-log database whose -shm file is missing and cannot be made (a
    // read-only mount, a folder this user may only read), and whose log holds no commits, as it
    // stands (SQLite's immutable), which needs no -shm file but takes no lock and ignores any log:
    //  - as it is where a SqliteWritersExcluded of this process covers the folder (no other writer
    //    runs, and this process cannot write there);
    //  - elsewhere with a check around every read. The connection holds SQLite's shared lock on the
    //    file (against which no writer removes its -wal and -shm files). Each page it reads from the
    //    file is looked at as it is read: one read from a file that is no longer as the connection
    //    found it (device, inode, size, change and modification times) fails the step. A
    //    statement's first result (but in a transaction that has read) stands only while, besides,
    //    no -shm file (nor, without the lock, a new -wal) has appeared. Otherwise the statement starts
    //    again, before it gave a row, on a connection opened anew (SQLite's own read-only open once
    //    a writer's -shm file is there), up to kStoredReadAttempts times; a statement that gave rows,
    //    or runs out of tries, fails with SqliteError "<database> could not be read (it changed
    //    while it was read)." (busy), never as damage. So a healthy database is never read as
    //    damaged, and each read gives the state of one commit: the one standing when it began, or a
    //    later one.
    // Elsewhere it is SQLite's read-only open. On a connection so checked, a read that fails while
    // the files change, because SQLite could not open a writer's -wal or -shm file, or because the
    // writer's index in a -shm file this user may not write was being made, is tried again the
    // same way.
    // ReadOnlyAsStored reads a database as it stands wherever it has no -shm file and no log with
    // commits, with the same check unless a SqliteWritersExcluded covers it.
    static SqliteConnection Open(const std::string& path, SqliteOpenMode mode, bool noFollow = true);
    // A private in-memory database.
    static SqliteConnection OpenMemory();

    SqliteConnection(SqliteConnection&& other) noexcept;
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    ~SqliteConnection();

    bool IsOpen() const noexcept { return m_db != nullptr || m_check != nullptr; }
    // Closes. The checkpoint that closing runs may fail unseen: it loses no commit (see the top).
    void Close() noexcept;
    // The connection serves a file that may be lost (a cache, a scratch database): a flush SQLite
    // does not report as failed fails no call. What SQLite reports still fails it.
    void SetFlushesBestEffort() noexcept;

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
    // A problem a check of the database (PRAGMA quick_check, integrity_check) gives for a page it
    // could not read for want of memory ("Page 4: unable to get the page. error code=7") tells
    // nothing of the file: throws std::bad_alloc for it, so that no such answer is taken for damage.
    static void ThrowIfCheckRanOutOfMemory(std::string_view problem);
    // A check's answer on one line: SQLite writes "*** in database main ***" on a line of its own
    // above the problems it found; the lines are joined by a space, so that a message naming the
    // problem is one line of the output.
    static std::string OneLineProblem(std::string_view problem);
    bool InTransaction() const;

    // The SQLite connection. For a database read as stored with the check around each read it is
    // the one of the latest opening; an earlier one stays valid until Close.
    sqlite3* Handle() const noexcept;
    const std::string& Path() const noexcept { return m_path; }

private:
    sqlite3* m_db = nullptr;  // when m_check is null
    std::string m_path;
    // The connections of a database read as stored with the check around each read, and what the
    // check compares; shared with the statements prepared on them.
    std::shared_ptr<SqliteReadCheck> m_check;
};

// One prepared statement. Parameters by 1-based index or by name (":name", "@name", "$name").
class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) noexcept : m_db(db), m_stmt(stmt) {}
    // A statement of a connection whose reads are checked (SqliteConnection::Open).
    SqliteStatement(std::shared_ptr<SqliteReadCheck> check, sqlite3_stmt* stmt);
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

    // Advances: true when a row is available, false when done. On a connection whose reads are
    // checked, the read is checked as SqliteConnection::Open says.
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
    bool CheckedStep();
    // Prepares the statement again on the check's latest connection, with the values bound so far.
    void Reprepare();

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    // Set on a connection whose reads are checked: the check, the opening the statement was
    // prepared on, and how far the running step has come.
    std::shared_ptr<SqliteReadCheck> m_check;
    std::uint64_t m_opening = 0;
    bool m_running = false;       // a step ran since the last reset
    bool m_gaveRow = false;       // the running execution gave a row
    int m_pagesAtStart = 0;       // pages read (cache hits and misses) when it started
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
