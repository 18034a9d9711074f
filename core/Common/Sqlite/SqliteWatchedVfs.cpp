// The VFS of databases read as stored with the check around each read ("kavel-watched"): the
// default VFS (SqliteSystemVfs.cpp), but that a page read from a database file that is no longer as
// its opening found it fails the read, and that every page is read (none handed out mapped), so
// that each is looked at.

#include <sqlite3.h>

#include <mutex>

#include "core/Common/Sqlite/SqliteInternal.h"
#include "core/Common/Sqlite/SqliteVfsPassing.h"

namespace kavel::sqlite_internal {

bool SameFile(const std::optional<posix::FileStatus>& a, const std::optional<posix::FileStatus>& b) {
    if (!a || !b) return !a && !b;
    return a->kind == b->kind && a->device == b->device && a->inode == b->inode && a->size == b->size &&
           a->lastWriteTicks == b->lastWriteTicks && a->changeTicks == b->changeTicks;
}

bool FileWatch::Unchanged() const noexcept {
    try {
        return SameFile(posix::Fstat(file.Get(), {}), found);
    } catch (...) {
        return false;
    }
}

namespace {

// The files of this VFS: SQLite's own file follows this header in the same allocation.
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

} // namespace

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

void Watch(sqlite3_file* file, const FileWatch* watch) noexcept { reinterpret_cast<WatchedFile*>(file)->watch = watch; }

} // namespace kavel::sqlite_internal
