#pragma once
// What the files of the Sqlite layer share: core/Common/Sqlite/Sqlite.cpp (the connection) and the files
// of this folder (README.md says which holds what). Not for use outside them: every other caller
// goes through core/Common/Sqlite/Sqlite.h.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

namespace sqlite_internal {

// --- The system VFS (SqliteSystemVfs.cpp) ---

// Makes the system's VFS, with SleepUnlessInterrupted and its flushes checked (SqliteCheckedVfs.h),
// the default of every connection, and has every open of its files pass OpenForSqlite. Once, before
// the first opening.
void UseInterruptibleVfs();
// Starts a call into SQLite that may open or flush files: what earlier calls met is forgotten.
void BeginSqliteCall() noexcept;
// The errno of the open that failed for want of descriptors, memory or disk in the current call, or
// 0; forgotten once taken.
int TakeOpenShortage() noexcept;
// The same, kept for the rest of the call.
int PendingOpenShortage() noexcept;
// Memory, descriptors or disk: what a machine that ran short makes an open fail with.
bool IsShortage(int errorNumber) noexcept;

// --- Failures (SqliteFailureText.cpp) ---

// After a call into SQLite on db that SQLite reports as done: a flush that failed during it (one
// SQLite ignores: a checkpoint's after a commit, a folder's) fails the call, unless db's flushes are
// best effort. Every commit waits for its flushes, so nothing the call did is then known to be on
// the disk.
void ThrowIfFlushFailed(sqlite3* db);
// Throws the SqliteError of rc, a failed call on db (null when the open itself failed before SQLite
// made a handle) over the database at path. A failure for want of descriptors or memory is a
// ResourceExhaustedError that says so (ThrowShortage); one for want of disk space is a SqliteError
// that tells a full disk; an I/O error of a call during which a flush failed is that flush's
// (ThrowFlushFailure).
[[noreturn]] void ThrowFailure(sqlite3* db, int rc, const std::string& path, SqliteError::Access access);
// Throws the SqliteError of rc, a failed call on the open connection db that prepared or ran sql
// (stmt once prepared, else null), naming the connection's database file.
[[noreturn]] void ThrowStatementFailure(sqlite3* db, int rc, sqlite3_stmt* stmt, std::string_view sql);

// --- What a check compares (SqliteWatchedVfs.cpp) ---

// The database file and its companions as an opening found them.
struct StoredFiles {
    std::optional<posix::FileStatus> database;
    bool shm = false;
    std::optional<posix::FileStatus> wal;
};

bool SameFile(const std::optional<posix::FileStatus>& a, const std::optional<posix::FileStatus>& b);

// What a database file read as stored with the check around each read was when its opening found
// it, and a descriptor of it that tells its status now (one that drops no lock when closed).
struct FileWatch {
    posix::UniqueFd file;
    posix::FileStatus found;

    bool Unchanged() const noexcept;
};

// The VFS of databases read as stored with the check around each read: the default VFS, whose
// files are watched. Registered on first use.
const char* WatchedVfsName();
// Has the reads of file, a database file the watched VFS opened, looked at against watch (which
// must outlive every read through it).
void Watch(sqlite3_file* file, const FileWatch* watch) noexcept;

// --- Opening (SqliteOpening.cpp) ---

// How a read-only open reads its database.
struct OpenPlan {
    bool asStored = false;  // as the file stands (SQLite's immutable): no lock, no log, no -shm
    bool checked = false;   // with the check around each read: no lock of this process keeps writers out
};

OpenPlan PlanOf(const std::string& path, SqliteOpenMode mode);

// One SQLite connection to a database, and for one whose reads are checked, what the check needs.
struct Opening {
    sqlite3* db = nullptr;
    bool asStored = false;
    sqlite3_file* lockedFile = nullptr;  // when it holds SQLite's shared lock on the file
    StoredFiles files;                   // as it found them
    std::unique_ptr<FileWatch> watch;    // of a database read as stored with the check
};

// Opens path as planned: as it stands (immutable) or as SQLite opens it read-only. A checked
// opening records what it found, and reads as stored only when, with SQLite's shared lock taken,
// no writer's file is beside the database; its pages are then read through the watched VFS.
Opening OpenPlanned(const std::string& openPath, int flags, OpenPlan plan, SqliteOpenMode mode);

} // namespace sqlite_internal

// --- The read check (SqliteReadCheck.cpp) ---

// The openings of one connection whose reads are checked (SqliteConnection::Open), and what the
// check compares. Used by the connection and its statements, on one thread at a time.
struct SqliteReadCheck {
    std::string path;      // as given; errors name it
    std::string openPath;  // the folders' links resolved
    SqliteOpenMode mode = SqliteOpenMode::ReadOnly;
    int flags = 0;         // sqlite3_open_v2 flags of a plain opening
    sqlite3* db = nullptr;          // the latest opening
    std::uint64_t opening = 0;      // counts the openings
    bool asStored = false;          // the latest opening reads the file as it stands: each read is checked
    sqlite3_file* lockedFile = nullptr;  // its file, when it holds SQLite's shared lock on it
    sqlite_internal::StoredFiles files;  // as the latest opening found them
    // The explicit transaction running on the latest opening has read: the commit it reads is the
    // one its first read checked.
    bool transactionRead = false;
    std::vector<sqlite3*> earlier;  // earlier openings; statements may still use them until Close
    // The watches of the openings read as stored, for as long as a statement may read through them.
    std::vector<std::unique_ptr<sqlite_internal::FileWatch>> watches;
    // What the connection was given, given again to each new opening.
    std::optional<int> busyTimeout;
    std::optional<int> lengthLimit;
    std::vector<std::string> settings;  // "PRAGMA name=value" statements

    // Whether the files are as the latest opening found them. Unless full, only the database file is
    // looked at: what a read that has begun reads from it stands as long as the file does, whatever
    // a writer that came meanwhile keeps in its log.
    bool Unchanged(bool full) const noexcept;
    // Whether a read that failed with rc may succeed on a new opening: the files changed, or SQLite
    // could not open the -wal or -shm file, as happens while a writer opens or closes the database,
    // or a connection that may not write the -shm file found the writer's index in it being made
    // (SQLite's read-only error, which a connection that only reads meets in no other way).
    bool MayPassOnRetry(int rc) const noexcept;
    // Whether a read may start again on a new opening: not inside a transaction that has read (its
    // later reads must read the same commit).
    bool MayReopen() const noexcept;

    [[noreturn]] void ThrowChanged() const;
};

namespace sqlite_internal {

// Makes opening the check's latest.
void Adopt(SqliteReadCheck& check, Opening opening);
// Opens the check's database anew after its files changed, gives the new opening the settings of
// the connection (and the transaction it had begun, which has read nothing yet) and sets the
// earlier one aside (letting go of its shared lock). A little later with each attempt: a writer
// that opens or closes the database passes a moment where no reader can start.
void Reopen(SqliteReadCheck& check, int attempt);
// Prepares the first statement of sql on the check's latest opening; one that fails while the
// files change is prepared again on a new opening, as a step is (SqliteStatement::CheckedStep).
sqlite3_stmt* PrepareChecked(SqliteReadCheck& check, std::string_view sql, const char** tail);

} // namespace sqlite_internal

} // namespace kavel
