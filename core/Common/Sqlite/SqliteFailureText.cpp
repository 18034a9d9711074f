// A failed call into SQLite turned into the exception that says what failed in words (Errors.h):
// SQLite's text, and what the layer found out beyond it (a full disk, a read-only file system, the
// system's error where SQLite kept one, a path too long for SQLite, another connection at work); a
// machine that ran short of descriptors or memory as a ResourceExhaustedError, and a call during
// which a flush failed as that flush's failure, whatever SQLite made of it.

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Sqlite/SqliteCheckedVfs.h"
#include "core/Common/Sqlite/SqliteInternal.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel::sqlite_internal {

namespace {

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

} // namespace

void ThrowIfFlushFailed(sqlite3* db) {
    const int failure = sqlite_vfs::TakeFailure();
    if (failure == 0 || sqlite_vfs::IsBestEffort(db)) return;
    const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    ThrowFlushFailure(failure, file != nullptr ? file : "");
}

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

[[noreturn]] void ThrowStatementFailure(sqlite3* db, int rc, sqlite3_stmt* stmt, std::string_view sql) {
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    ThrowFailure(db, rc, file ? file : "", AccessOf(rc & 0xFF, stmt, sql));
}

} // namespace kavel::sqlite_internal
