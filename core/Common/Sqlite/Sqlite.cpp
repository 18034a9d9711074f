#include "core/Common/Sqlite/Sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/SqliteCheckedVfs.h"
#include "core/Common/Sqlite/SqliteVfsPassing.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

// The folders of every living SqliteWritersExcluded: real paths, one entry per registration.
std::mutex g_excludedMutex;  // guards g_excludedFolders
std::vector<std::string> g_excludedFolders;

// Pages a connection's statements have read (cache hits and misses of every database of it).
int PagesRead(sqlite3* db) {
    int hits = 0, misses = 0, unused = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_HIT, &hits, &unused, 0);
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &misses, &unused, 0);
    return hits + misses;
}

// How a read-only open reads its database.
struct OpenPlan {
    bool asStored = false;  // as the file stands (SQLite's immutable): no lock, no log, no -shm
    bool checked = false;   // with the check around each read: no lock of this process keeps writers out
};

// Whether the file system of folder has room for the -shm file a reader of a write-ahead-log
// database makes (SQLite's index of the log, 32 KiB a part, written out as it is made); true where
// that cannot be told.
constexpr std::uint64_t kIndexPartBytes = 32 * 1024;

bool HasRoomForIndex(const std::string& folder) {
    const auto free = posix::FreeSpaceBytes(folder);
    return !free || *free >= 2 * kIndexPartBytes;
}

OpenPlan PlanOf(const std::string& path, SqliteOpenMode mode) {
    if (mode != SqliteOpenMode::ReadOnly && mode != SqliteOpenMode::ReadOnlyAsStored) return {};
    try {
        const std::string folder = PathText::GetDirectoryName(path);
        const bool covered = SqliteWritersExcluded::Covers(folder);
        // Where no other process writes, a -shm file too short to hold an index part is what a
        // reader left that met a full disk while it made one: no writer's.
        const auto shmStatus = posix::Lstat(path + "-shm");
        const bool shm = shmStatus && !(covered && shmStatus->size < kIndexPartBytes);
        // Where SQLite can make the files it needs, it reads as it always does; a full disk has no
        // room for the -shm file's index.
        if (mode == SqliteOpenMode::ReadOnly && posix::CanCreateIn(folder) && HasRoomForIndex(folder)) return {};
        if (mode == SqliteOpenMode::ReadOnlyAsStored && covered) return {true, false};
        // A writer's -shm file is the coordination SQLite reads by; pages still in the log would be
        // missed (SQLite's own error is the honest answer then), and so would a hot rollback journal.
        const auto wal = posix::Lstat(path + "-wal");
        const bool stands = !shm && !(wal && wal->size > 0) &&
                            (mode == SqliteOpenMode::ReadOnly || !posix::Lstat(path + "-journal"));
        return {stands, !covered};
    } catch (const std::exception&) {
        return {};  // what stands in the way is for SQLite's open to report
    }
}

// "file://<path>?immutable=1", with the characters a URI gives a meaning escaped.
std::string ImmutableUri(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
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
    const std::string word = TextUtil::ToUpperAscii(sql.substr(start, end - start));
    if (word == "PRAGMA") return sql.find('=') != std::string_view::npos;
    return std::find(kChanging.begin(), kChanging.end(), word) != kChanging.end();
}

SqliteError::Access AccessOf(int primary, sqlite3_stmt* stmt, std::string_view sql) {
    if (primary == SQLITE_FULL || primary == SQLITE_READONLY) return SqliteError::Access::Write;
    if (stmt != nullptr && !sqlite3_stmt_readonly(stmt)) return SqliteError::Access::Write;
    return ChangesDatabase(sql) ? SqliteError::Access::Write : SqliteError::Access::Read;
}

// Whether the database at path, or one of its companion files, is so close to this process's
// file-size limit that SQLite's next write to it (at most a page of 64 KiB and the header of its
// log frame) can fail for it.
bool ReachesFileSizeLimit(const std::string& path) {
    constexpr std::uint64_t kLargestWrite = 65536 + 24;
    for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
        if (posix::NearsFileSizeLimit(path + suffix, kLargestWrite)) return true;
    }
    return false;
}

// What the system tells about a failure beyond SQLite's text, or "". SQLite keeps errno only for
// I/O errors and failed opens, and a failed open keeps the errno of its last try: a file it could
// not create is tried again read-only, which gives ENOENT whatever stopped the creation. So the
// path's length and the folder (read-only, full, not writable) are asked first.
std::string HintOf(int primary, int extended, int systemErrno, const std::string& path) {
    auto refusal = [&] {
        const std::string folder = PathText::GetDirectoryName(path);
        return folder.empty() ? 0 : posix::ProbeWriteRefusal(folder);
    };
    switch (primary) {
    case SQLITE_CANTOPEN: {
        const std::size_t bytes = AbsoluteBytes(path) + SqliteConnection::kLongestCompanionSuffix.size();
        if (bytes > SqliteConnection::kMaxPathBytes) {
            return "its path with '" + std::string(SqliteConnection::kLongestCompanionSuffix) + "' is " +
                   std::to_string(bytes) + " bytes, longer than the " +
                   std::to_string(SqliteConnection::kMaxPathBytes) + " bytes SQLite accepts";
        }
        if (extended == SQLITE_CANTOPEN_SYMLINK) return "it is a symbolic link";
        if (extended == SQLITE_CANTOPEN_ISDIR) return "it is a folder";
        if (const int refused = refusal(); refused != 0) return posix::ErrnoCause(refused);
        if (systemErrno == ENOENT && posix::Lstat(path)) return {};
        return posix::ErrnoCause(systemErrno);
    }
    case SQLITE_IOERR:
        if (systemErrno != 0 && systemErrno != EIO) return posix::ErrnoCause(systemErrno);
        // SQLite keeps no errno for a write that failed while it committed.
        if (ReachesFileSizeLimit(path)) return posix::ErrnoCause(EFBIG);
        return posix::ErrnoCause(refusal());
    case SQLITE_READONLY:
        return posix::ErrnoCause(refusal());
    case SQLITE_BUSY:
        return "another connection is using it";
    default:
        return {};
    }
}

// What the files SQLite opened on this thread met since the current call into SQLite began
// (BeginSqliteCall): the errno of the last open that failed because the machine ran short, and the
// name of a file whose open for writing so failed. SQLite tries a file it could not open for
// writing (a database, its journal, log or -shm file) again read-only, whatever stopped the first
// open, and overwrites errno before it reports a failure; so a moment without a descriptor would
// fail a later write as "attempt to write a readonly database", or a read as "unable to open
// database file", without its cause.
struct SqliteOpens {
    int shortage = 0;                  // EMFILE, ENFILE, ENOMEM, ENOSPC or EDQUOT; else 0
    const char* refusedName = nullptr;  // SQLite's buffer of the name, as its next try passes it
};
thread_local SqliteOpens t_sqliteOpens;

using SystemOpen = int (*)(const char*, int, int);
SystemOpen g_systemOpen = nullptr;  // the open SQLite's unix VFS called before ours took its place

// Memory, descriptors or disk: what a machine that ran short makes an open fail with.
bool IsShortage(int errorNumber) noexcept {
    using Kind = ResourceFailure::Kind;
    const Kind kind = ResourceFailure::KindOfErrno(errorNumber);
    return kind == Kind::Memory || kind == Kind::OpenFiles || kind == Kind::DiskFull;
}

// Every open of SQLite's unix VFS: the system's, but that it records an open that failed for want
// of descriptors, memory or disk, and that SQLite's read-only try of a file whose open for writing
// so failed fails the same way. That open would leave a connection that cannot write what it was
// asked to write, and it fails where the machine is really short anyway.
int OpenForSqlite(const char* name, int flags, int mode) {
    SqliteOpens& opens = t_sqliteOpens;
    const bool retry = opens.refusedName != nullptr && opens.refusedName == name && (flags & O_ACCMODE) == O_RDONLY;
    opens.refusedName = nullptr;
    if (retry) {
        errno = opens.shortage;
        return -1;
    }
    const int fd = g_systemOpen(name, flags, mode);
    if (fd < 0 && IsShortage(errno)) {
        opens.shortage = errno;
        if ((flags & O_ACCMODE) != O_RDONLY) opens.refusedName = name;
    }
    return fd;
}

// Starts a call into SQLite that may open or flush files: what earlier calls met is forgotten.
void BeginSqliteCall() noexcept {
    t_sqliteOpens = {};
    sqlite_vfs::BeginCall();
}

// The errno of the open that failed for want of descriptors, memory or disk in the current call, or
// 0; forgotten once taken.
int TakeOpenShortage() noexcept {
    const int shortage = t_sqliteOpens.shortage;
    t_sqliteOpens = {};
    return shortage;
}

// The errno that tells why a call failed with primary for want of descriptors, memory or disk,
// else 0: the errno SQLite kept, or that of an open the call made that failed so (TakeOpenShortage),
// for a failure such an open leaves: a file SQLite could not open, one it could not write because
// it was opened read-only, or an I/O error for which SQLite kept no errno of its own (or the one of
// a later try).
int ShortageOf(int primary, int systemErrno) noexcept {
    const int shortage = TakeOpenShortage();
    if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && IsShortage(systemErrno)) return systemErrno;
    if (shortage == 0) return 0;
    if (primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY) return shortage;
    if (primary == SQLITE_IOERR && (systemErrno == 0 || systemErrno == ENOENT || systemErrno == EBADF)) {
        return shortage;
    }
    return 0;
}

// "<what ran out> while <opening|reading|writing> the <database> '<path>'.", from the one classifier
// of machine failures.
[[noreturn]] void ThrowShortage(int errorNumber, const std::string& path, SqliteError::Access access) {
    const char* doing = access == SqliteError::Access::Open    ? "opening "
                        : access == SqliteError::Access::Read  ? "reading "
                        : access == SqliteError::Access::Flush ? "flushing "
                                                               : "writing ";
    const std::string name = SqliteError::DatabaseName(path);
    const std::system_error failure(errorNumber, std::generic_category());
    if (path.empty()) throw ResourceExhaustedError(ResourceFailure::Describe(failure, doing + std::string("a database")));
    const bool named = name.find('\'') == std::string::npos;
    const std::string what = named ? "t" + name.substr(1) : std::string("the database");
    throw ResourceExhaustedError(ResourceFailure::Describe(failure, doing + what, path));
}

// Throws the failure of a flush of the database at path (or of one of its companion files, or of
// their folder) whose errno is errorNumber: "<database> could not be flushed to disk (<cause>).", a
// ResourceExhaustedError where the machine ran short of descriptors or memory for it.
[[noreturn]] void ThrowFlushFailure(int errorNumber, const std::string& path) {
    if (IsShortage(errorNumber) && errorNumber != ENOSPC && errorNumber != EDQUOT) {
        ThrowShortage(errorNumber, path, SqliteError::Access::Flush);
    }
    throw SqliteError(SQLITE_IOERR, sqlite3_errstr(SQLITE_IOERR), path, SqliteError::Access::Flush,
                      posix::ErrnoCause(errorNumber), errorNumber == ENOSPC || errorNumber == EDQUOT, errorNumber);
}

// After a call into SQLite on db that SQLite reports as done: a flush that failed during it (one
// SQLite ignores: a checkpoint's after a commit, a folder's) fails the call, unless db's flushes are
// best effort. Every commit waits for its flushes, so nothing the call did is then known to be on
// the disk.
void ThrowIfFlushFailed(sqlite3* db) {
    const int failure = sqlite_vfs::TakeFailure();
    if (failure == 0 || sqlite_vfs::IsBestEffort(db)) return;
    const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    ThrowFlushFailure(failure, file != nullptr ? file : "");
}

// Throws the SqliteError of rc, a failed call on db (null when the open itself failed before SQLite
// made a handle) over the database at path. A failure for want of descriptors or memory is a
// ResourceExhaustedError that says so (ThrowShortage); one for want of disk space is a SqliteError
// that tells a full disk; an I/O error of a call during which a flush failed is that flush's
// (ThrowFlushFailure).
[[noreturn]] void ThrowFailure(sqlite3* db, int rc, const std::string& path, SqliteError::Access access) {
    const int primary = rc & 0xFF;
    if (const int flushFailure = sqlite_vfs::TakeFailure(); flushFailure != 0 && primary == SQLITE_IOERR) {
        TakeOpenShortage();
        ThrowFlushFailure(flushFailure, path);
    }
    const bool current = db != nullptr && sqlite3_errcode(db) == primary;
    const std::string message = current ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int extended = current ? sqlite3_extended_errcode(db) : rc;
    int systemErrno = current ? sqlite3_system_errno(db) : 0;
    if (const int shortage = ShortageOf(primary, systemErrno); shortage != 0) {
        if (shortage != ENOSPC && shortage != EDQUOT) ThrowShortage(shortage, path, access);
        systemErrno = shortage;
    }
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
    const bool full = systemErrno == ENOSPC || systemErrno == EDQUOT || hint == posix::ErrnoCause(ENOSPC) ||
                      hint == posix::ErrnoCause(EDQUOT);
    // SQLite keeps the system's errno only for failed opens and I/O errors.
    const int kept = primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || full ? systemErrno : 0;
    throw SqliteError(primary, message, path, access, cause, full, kept);
}

// Throws the SqliteError of rc, a failed call on the open connection db that prepared or ran sql
// (stmt once prepared, else null), naming the connection's database file.
[[noreturn]] void ThrowStatementFailure(sqlite3* db, int rc, sqlite3_stmt* stmt, std::string_view sql) {
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    ThrowFailure(db, rc, file ? file : "", AccessOf(rc & 0xFF, stmt, sql));
}

// "PRAGMA name=value": a setting of the connection, which a new opening must be given again.
bool IsPragmaAssignment(std::string_view sql) {
    const std::string_view trimmed = TextUtil::TrimView(sql);
    return trimmed.size() > 6 && TextUtil::ToUpperAscii(trimmed.substr(0, 6)) == "PRAGMA" &&
           trimmed.find('=') != std::string_view::npos;
}

// The database file and its companions as an opening found them.
struct StoredFiles {
    std::optional<posix::FileStatus> database;
    bool shm = false;
    std::optional<posix::FileStatus> wal;
};

StoredFiles FilesOf(const std::string& path) {
    return {posix::Lstat(path), posix::Lstat(path + "-shm").has_value(), posix::Lstat(path + "-wal")};
}

bool SameFile(const std::optional<posix::FileStatus>& a, const std::optional<posix::FileStatus>& b) {
    if (!a || !b) return !a && !b;
    return a->kind == b->kind && a->device == b->device && a->inode == b->inode && a->size == b->size &&
           a->lastWriteTicks == b->lastWriteTicks && a->changeTicks == b->changeTicks;
}

// What a database file read as stored with the check around each read was when its opening found
// it, and a descriptor of it that tells its status now (one that drops no lock when closed).
struct FileWatch {
    posix::UniqueFd file;
    posix::FileStatus found;

    bool Unchanged() const noexcept {
        try {
            return SameFile(posix::Fstat(file.Get(), {}), found);
        } catch (...) {
            return false;
        }
    }
};

// The files of the VFS below: SQLite's own file follows this header in the same allocation.
struct WatchedFile {
    sqlite3_file base;
    const FileWatch* watch;  // set by the opening of a database read as stored; else null
    sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
static_assert(sizeof(WatchedFile) % 8 == 0, "SQLite's file must stay aligned behind the header");

sqlite3_vfs* g_realVfs = nullptr;  // the default VFS the watched one passes everything on to

sqlite3_file* RealOf(sqlite3_file* file) { return reinterpret_cast<WatchedFile*>(file)->Real(); }

// The methods of a watched file: SQLite's own, but that a page read from a file that changed since
// its opening found it fails (SQLITE_IOERR_READ) instead of reaching SQLite, and that no page is
// handed out mapped (each is read, and so looked at).
constexpr sqlite3_io_methods kWatchedMethods = [] {
    sqlite3_io_methods methods = sqlite_vfs::PassingMethods<sizeof(WatchedFile)>();
    methods.xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
        const int rc = RealOf(f)->pMethods->xRead(RealOf(f), buffer, amount, offset);
        const FileWatch* watch = reinterpret_cast<WatchedFile*>(f)->watch;
        if ((rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) && watch != nullptr && !watch->Unchanged()) {
            return SQLITE_IOERR_READ;
        }
        return rc;
    };
    methods.xFetch = [](sqlite3_file*, sqlite3_int64, int, void** page) {
        *page = nullptr;
        return SQLITE_OK;
    };
    return methods;
}();

int WatchedOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* watched = reinterpret_cast<WatchedFile*>(file);
    watched->watch = nullptr;
    const int rc = g_realVfs->xOpen(g_realVfs, name, watched->Real(), flags, outFlags);
    watched->base.pMethods = watched->Real()->pMethods != nullptr ? &kWatchedMethods : nullptr;
    return rc;
}

sqlite3_vfs* g_systemVfs = nullptr;  // the system's VFS, before ours took its place

// Every sleep of SQLite, above all a busy wait's (sqlite3_busy_timeout, PRAGMA busy_timeout),
// passes here: in short steps, and none once a signal requested the interrupt, so that a busy wait
// ends soon (the statement fails busy and the cancelled run unwinds).
int SleepUnlessInterrupted(sqlite3_vfs*, int microseconds) {
    constexpr int kStepMicroseconds = 10'000;
    int slept = 0;
    while (slept < microseconds && !IsInterruptRequested()) {
        const int step = std::min(kStepMicroseconds, microseconds - slept);
        g_systemVfs->xSleep(g_systemVfs, step);
        slept += step;
    }
    return slept;
}

// Makes the system's VFS, with SleepUnlessInterrupted and its flushes checked (SqliteCheckedVfs.h),
// the default of every connection, and has every open of its files pass OpenForSqlite. Once, before
// the first opening.
void UseInterruptibleVfs() {
    // sqlite3_vfs_find starts SQLite, whose start may find no memory; it then finds no VFS.
    if (const int rc = sqlite3_initialize(); rc != SQLITE_OK) {
        if (rc == SQLITE_NOMEM) throw std::bad_alloc();
        throw SqliteError(rc, sqlite3_errstr(rc), {}, SqliteError::Access::Open);
    }
    static std::once_flag registered;
    static sqlite3_vfs vfs;
    std::call_once(registered, [] {
        g_systemVfs = sqlite3_vfs_find(nullptr);
        if (g_systemVfs->iVersion >= 3 && g_systemVfs->xGetSystemCall != nullptr) {
            g_systemOpen = reinterpret_cast<SystemOpen>(g_systemVfs->xGetSystemCall(g_systemVfs, "open"));
            if (g_systemOpen != nullptr) {
                g_systemVfs->xSetSystemCall(g_systemVfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(OpenForSqlite));
            }
        }
        vfs = *g_systemVfs;
        vfs.pNext = nullptr;
        vfs.zName = "kavel-system";
        vfs.xSleep = SleepUnlessInterrupted;
        sqlite_vfs::RegisterChecked(g_systemVfs, &vfs);
    });
}

// The VFS of databases read as stored with the check around each read: the default VFS, whose
// files are watched. Registered on first use.
const char* WatchedVfsName() {
    static constexpr const char* kName = "kavel-watched";
    static std::once_flag registered;
    static sqlite3_vfs vfs;
    UseInterruptibleVfs();
    std::call_once(registered, [] {
        g_realVfs = sqlite3_vfs_find(nullptr);
        vfs = *g_realVfs;
        vfs.pNext = nullptr;
        vfs.szOsFile = static_cast<int>(sizeof(WatchedFile)) + g_realVfs->szOsFile;
        vfs.zName = kName;
        vfs.xOpen = WatchedOpen;
        sqlite3_vfs_register(&vfs, 0);
    });
    return kName;
}

} // namespace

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
    StoredFiles files;              // as the latest opening found them
    // The explicit transaction running on the latest opening has read: the commit it reads is the
    // one its first read checked.
    bool transactionRead = false;
    std::vector<sqlite3*> earlier;  // earlier openings; statements may still use them until Close
    // The watches of the openings read as stored, for as long as a statement may read through them.
    std::vector<std::unique_ptr<FileWatch>> watches;
    // What the connection was given, given again to each new opening.
    std::optional<int> busyTimeout;
    std::optional<int> lengthLimit;
    std::vector<std::string> settings;  // "PRAGMA name=value" statements

    // Whether the files are as the latest opening found them. Unless full, only the database file is
    // looked at: what a read that has begun reads from it stands as long as the file does, whatever
    // a writer that came meanwhile keeps in its log.
    bool Unchanged(bool full) const noexcept {
        try {
            if (!SameFile(posix::Lstat(openPath), files.database)) return false;
            if (!full) return true;
            if (posix::Lstat(openPath + "-shm").has_value() != files.shm) return false;
            return lockedFile != nullptr || SameFile(posix::Lstat(openPath + "-wal"), files.wal);
        } catch (...) {
            return false;
        }
    }

    // Whether a read that failed with rc may succeed on a new opening: the files changed, or SQLite
    // could not open the -wal or -shm file, as happens while a writer opens or closes the database,
    // or a connection that may not write the -shm file found the writer's index in it being made
    // (SQLite's read-only error, which a connection that only reads meets in no other way).
    bool MayPassOnRetry(int rc) const noexcept {
        return (rc & 0xFF) == SQLITE_CANTOPEN || (rc & 0xFF) == SQLITE_READONLY || !Unchanged(true);
    }
    // Whether a read may start again on a new opening: not inside a transaction that has read (its
    // later reads must read the same commit).
    bool MayReopen() const noexcept { return sqlite3_get_autocommit(db) != 0 || !transactionRead; }

    [[noreturn]] void ThrowChanged() const {
        throw SqliteError(SQLITE_BUSY, "the database changed while it was read", path, SqliteError::Access::Read,
                          "it changed while it was read");
    }
};

namespace {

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
Opening OpenPlanned(const std::string& openPath, int flags, OpenPlan plan, SqliteOpenMode mode) {
    auto open = [&](const std::string& name, int openFlags, const char* vfs) {
        sqlite3* db = nullptr;
        UseInterruptibleVfs();
        BeginSqliteCall();
        const int rc = sqlite3_open_v2(name.c_str(), &db, openFlags, vfs);
        if (rc != SQLITE_OK) {
            struct Closer {
                sqlite3* db;
                ~Closer() { sqlite3_close_v2(db); }
            } closer{db};
            ThrowFailure(db, rc, openPath, SqliteError::Access::Open);
        }
        // A descriptor of the file that SQLite keeps for reuse may still have made the open for
        // writing a read-only one (OpenForSqlite refuses only a new open).
        if ((openFlags & SQLITE_OPEN_READWRITE) != 0 && t_sqliteOpens.shortage != 0 &&
            sqlite3_db_readonly(db, "main") == 1) {
            sqlite3_close_v2(db);
            ThrowFailure(nullptr, SQLITE_CANTOPEN, openPath, SqliteError::Access::Open);
        }
        sqlite3_extended_result_codes(db, 0);
        return db;
    };
    Opening opening;
    if (plan.asStored) {
        sqlite3* db =
            open(ImmutableUri(openPath), flags | SQLITE_OPEN_URI, plan.checked ? WatchedVfsName() : nullptr);
        bool stands = true;
        sqlite3_file* file = nullptr;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
        if (file == nullptr || file->pMethods == nullptr) {
            stands = false;
        } else if (mode == SqliteOpenMode::ReadOnly) {
            // Only a database in write-ahead-log mode needs this (a header read version of 2);
            // SQLite reads any other as usual without making a file. Read through SQLite's own
            // descriptor: closing another one of the file would drop the locks of the process's
            // other connections to it.
            std::array<unsigned char, 20> header{};
            stands = file->pMethods->xRead(file, header.data(), static_cast<int>(header.size()), 0) == SQLITE_OK &&
                     std::string_view(reinterpret_cast<const char*>(header.data()), 16) ==
                         std::string_view("SQLite format 3\0", 16) &&
                     header[19] == 2;
        }
        if (stands && plan.checked) {
            const int locked = file->pMethods->xLock(file, SQLITE_LOCK_SHARED);
            // A writer holding the file to itself is at work: SQLite's own coordination then.
            stands = (locked & 0xFF) != SQLITE_BUSY;
            if (locked == SQLITE_OK) opening.lockedFile = file;
            if (stands) {
                int moved = 0;
                try {
                    opening.files = FilesOf(openPath);
                    if (auto status = posix::TryOpenForStatus(openPath)) {
                        opening.watch = std::make_unique<FileWatch>(FileWatch{std::move(*status), {}});
                        opening.watch->found = posix::Fstat(opening.watch->file.Get(), openPath);
                    }
                    sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
                } catch (const std::exception&) {
                    moved = 1;  // the files cannot be looked at: no check could tell a change
                }
                stands = moved == 0 && opening.watch && SameFile(opening.watch->found, opening.files.database) &&
                         !opening.files.shm && !(opening.files.wal && opening.files.wal->size > 0);
            }
        }
        if (stands) {
            if (opening.watch) reinterpret_cast<WatchedFile*>(file)->watch = opening.watch.get();
            opening.db = db;
            opening.asStored = true;
            return opening;
        }
        sqlite3_close_v2(db);  // the shared lock goes with it
        opening = {};
    }
    opening.db = open(openPath, flags, nullptr);
    if (plan.checked) {
        try {
            opening.files = FilesOf(openPath);
        } catch (const std::exception&) {
            opening.files = {};
        }
    }
    return opening;
}

// Makes opening the check's latest.
void Adopt(SqliteReadCheck& check, Opening opening) {
    check.db = opening.db;
    ++check.opening;
    check.transactionRead = false;
    check.asStored = opening.asStored;
    check.lockedFile = opening.lockedFile;
    check.files = std::move(opening.files);
    if (opening.watch) check.watches.push_back(std::move(opening.watch));
}

// Opens the check's database anew after its files changed, gives the new opening the settings of
// the connection (and the transaction it had begun, which has read nothing yet) and sets the
// earlier one aside (letting go of its shared lock). A little later with each attempt: a writer
// that opens or closes the database passes a moment where no reader can start.
void Reopen(SqliteReadCheck& check, int attempt) {
    if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempt - 2, 6)));
    sqlite3* const before = check.db;
    const bool inTransaction = sqlite3_get_autocommit(before) == 0;
    sqlite3_file* const beforeLocked = check.lockedFile;
    OpenPlan plan = PlanOf(check.openPath, check.mode);
    plan.checked = true;
    Opening next = OpenPlanned(check.openPath, check.flags, plan, check.mode);
    check.earlier.push_back(before);
    if (inTransaction) sqlite3_exec(before, "ROLLBACK", nullptr, nullptr, nullptr);  // it read nothing given out
    if (beforeLocked != nullptr) beforeLocked->pMethods->xUnlock(beforeLocked, SQLITE_LOCK_NONE);
    Adopt(check, std::move(next));
    if (check.busyTimeout) sqlite3_busy_timeout(check.db, *check.busyTimeout);
    if (check.lengthLimit) sqlite3_limit(check.db, SQLITE_LIMIT_LENGTH, *check.lengthLimit);
    for (const std::string& setting : check.settings) {
        BeginSqliteCall();
        const int rc = sqlite3_exec(check.db, setting.c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) ThrowStatementFailure(check.db, rc, nullptr, setting);
    }
    if (inTransaction) {
        BeginSqliteCall();
        const int rc = sqlite3_exec(check.db, "BEGIN", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) ThrowStatementFailure(check.db, rc, nullptr, "BEGIN");
    }
}

} // namespace

SqliteWritersExcluded::SqliteWritersExcluded(std::vector<std::string> folders) {
    for (const auto& folder : folders) {
        if (auto real = posix::RealPath(folder)) m_folders.push_back(std::move(*real));
    }
    const std::lock_guard<std::mutex> guard(g_excludedMutex);
    g_excludedFolders.insert(g_excludedFolders.end(), m_folders.begin(), m_folders.end());
}

SqliteWritersExcluded::~SqliteWritersExcluded() {
    const std::lock_guard<std::mutex> guard(g_excludedMutex);
    for (const auto& folder : m_folders) {
        const auto it = std::find(g_excludedFolders.begin(), g_excludedFolders.end(), folder);
        if (it != g_excludedFolders.end()) g_excludedFolders.erase(it);
    }
}

bool SqliteWritersExcluded::Covers(const std::string& folder) {
    const auto real = posix::RealPath(folder);
    if (!real) return false;
    const std::lock_guard<std::mutex> guard(g_excludedMutex);
    for (const auto& excluded : g_excludedFolders) {
        if (*real == excluded || (real->size() > excluded.size() && real->compare(0, excluded.size(), excluded) == 0 &&
                                  (*real)[excluded.size()] == '/')) {
            return true;
        }
    }
    return false;
}

namespace {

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

namespace {

// Prepares the first statement of sql on the check's latest opening; one that fails while the
// files change is prepared again on a new opening, as a step is (SqliteStatement::CheckedStep).
sqlite3_stmt* PrepareChecked(SqliteReadCheck& check, std::string_view sql, const char** tail) {
    for (int attempt = 1;; ++attempt) {
        sqlite3_stmt* stmt = nullptr;
        BeginSqliteCall();
        const int rc = sqlite3_prepare_v2(check.db, sql.data(), static_cast<int>(sql.size()), &stmt, tail);
        if (rc == SQLITE_OK) return stmt;
        if (!check.MayPassOnRetry(rc)) ThrowStatementFailure(check.db, rc, nullptr, sql);
        if (attempt >= SqliteConnection::kStoredReadAttempts || !check.MayReopen()) {
            if (check.Unchanged(true)) ThrowStatementFailure(check.db, rc, nullptr, sql);
            check.ThrowChanged();
        }
        Reopen(check, attempt);
    }
}

} // namespace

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

namespace {

// SQLite's column readers return null for a NULL value (and for a blob of no bytes), and also when
// the conversion the call needs could not get memory; SQLite then says SQLITE_NOMEM. The value read
// must not stand in for the one stored.
void ThrowIfColumnOutOfMemory(sqlite3_stmt* stmt) {
    if (sqlite3_errcode(sqlite3_db_handle(stmt)) == SQLITE_NOMEM) throw std::bad_alloc();
}

} // namespace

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

SqliteTransaction::SqliteTransaction(SqliteConnection& connection, SqliteTransactionKind kind) : m_connection(connection) {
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
    m_active = false;
}

void SqliteTransaction::Rollback() noexcept {
    if (!m_active) return;
    m_active = false;
    if (m_connection.IsOpen() && m_connection.InTransaction()) {
        try {
            m_connection.Execute("ROLLBACK");
        } catch (...) {
        }
    }
}

} // namespace kavel
