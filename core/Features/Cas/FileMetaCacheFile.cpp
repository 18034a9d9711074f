#include "core/Features/Cas/FileMetaCacheFile.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

namespace {

// True when SQLite cannot read the file as a database; false when it can, or cannot tell.
bool IsUnreadableDatabase(const std::string& path) {
    try {
        SqliteConnection connection = SqliteConnection::Open(path, SqliteOpenMode::ReadWrite);
        connection.SetFlushesBestEffort();  // only a cache, read here
        (void)connection.QueryInt64("SELECT count(*) FROM sqlite_master;");
        if (connection.TableExists("file_meta_cache")) {
            (void)connection.QueryText("SELECT logical_path FROM file_meta_cache LIMIT 1;");
        }
        return false;
    } catch (const SqliteError& error) {
        return error.IsCorrupt();
    } catch (...) {
        return false;
    }
}

} // namespace

bool FileMetaCacheFile::RemoveIfUnreadable(const std::string& path) noexcept {
    try {
        const auto status = posix::Lstat(path);
        if (!status || status->kind != posix::FileKind::Regular || !IsUnreadableDatabase(path)) return false;
        return Remove(path);
    } catch (...) {
        return false;
    }
}

bool FileMetaCacheFile::Remove(const std::string& path) noexcept {
    try {
        // The journal files first: a log left beside a new cache must never be applied to it.
        posix::RemoveFile(path + "-wal");
        posix::RemoveFile(path + "-shm");
        posix::RemoveFile(path + "-journal");
        return posix::RemoveFile(path);
    } catch (...) {
        return false;
    }
}

std::string FileMetaCacheFile::RemovedOnFullDiskWarning(const std::string& path) {
    return "Warning: The file-metadata cache could not be updated on a full disk and has been removed: " + path;
}

std::string FileMetaCacheFile::RemovedWarning(const std::string& path) {
    return "Warning: The file-metadata cache was unreadable and has been removed: " + path;
}

} // namespace kavel
