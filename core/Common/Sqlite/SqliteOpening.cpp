// How a connection opens its database (SqliteConnection::Open): the plan of a read-only open (as
// SQLite opens it, or as the file stands, with or without the check around each read), and the
// opening that carries it out.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <exception>
#include <string_view>

#include "core/Common/Sqlite/SqliteInternal.h"
#include "core/Common/Text/PathText.h"

namespace kavel::sqlite_internal {

namespace {

// Whether the file system of folder has room for the -shm file a reader of a write-ahead-log
// database makes (SQLite's index of the log, 32 KiB a part, written out as it is made); true where
// that cannot be told.
constexpr std::uint64_t kIndexPartBytes = 32 * 1024;

bool HasRoomForIndex(const std::string& folder) {
    const auto free = posix::FreeSpaceBytes(folder);
    return !free || *free >= 2 * kIndexPartBytes;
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

StoredFiles FilesOf(const std::string& path) {
    return {posix::Lstat(path), posix::Lstat(path + "-shm").has_value(), posix::Lstat(path + "-wal")};
}

} // namespace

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
        if ((openFlags & SQLITE_OPEN_READWRITE) != 0 && PendingOpenShortage() != 0 &&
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
            if (opening.watch) Watch(file, opening.watch.get());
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

} // namespace kavel::sqlite_internal
