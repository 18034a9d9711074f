#pragma once
// The file-metadata cache is only a cache: where a command opens it, a file that is not a readable
// cache database is removed (with its write-ahead log and shared-memory files), and the command goes
// on as without a cache; a save then starts a new one.

#include <string>

namespace kavel {

class FileMetaCacheFile {
public:
    // True when a regular file stood at path that SQLite reads as no database or as a malformed one
    // ("file is not a database", "database disk image is malformed", found by reading its schema and
    // one row) and it was removed. Nothing there, a readable database, or any other failure to look
    // (locked, denied) leaves everything as it is and gives false. Never throws.
    static bool RemoveIfUnreadable(const std::string& path) noexcept;

    // Removes the cache at path with its write-ahead log and shared-memory files, where it cannot be
    // kept in step (a full disk leaves no room for the log of a change): a cache that is gone names
    // nothing. True when a file was removed. Never throws.
    static bool Remove(const std::string& path) noexcept;
    // The line gc prints after such a removal:
    // "Warning: The file-metadata cache could not be updated on a full disk and has been removed: <path>"
    static std::string RemovedOnFullDiskWarning(const std::string& path);

    // The line a command prints after a removal:
    // "Warning: The file-metadata cache was unreadable and has been removed: <path>"
    static std::string RemovedWarning(const std::string& path);
};

} // namespace kavel
