#include "core/Common/Sqlite/SqliteCheckedVfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/SqliteVfsPassing.h"

namespace kavel::sqlite_vfs {

namespace {

// The first failed flush of the current call into SQLite on this thread (an errno), or 0.
thread_local int t_failure = 0;
// The failure of SQLite's folder flush during the file flush or removal now running on this
// thread, or 0.
thread_local int t_folderFailure = 0;

void Note(int errorNumber) noexcept {
    if (t_failure == 0) t_failure = errorNumber != 0 ? errorNumber : EIO;
}

// The files of the checking VFS: SQLite's own file follows this header in the same allocation.
struct CheckedFile {
    sqlite3_file base;
    int failure;      // the errno of the file's first failed flush; 0 while none failed
    bool bestEffort;  // a database file whose connection's flushes are best effort
    sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
static_assert(sizeof(CheckedFile) % 8 == 0, "SQLite's file must stay aligned behind the header");

sqlite3_vfs* g_base = nullptr;  // the VFS the checking one passes everything on to

CheckedFile* Checked(sqlite3_file* file) { return reinterpret_cast<CheckedFile*>(file); }

// The errno the file's last failed call left (SQLite's unix VFS keeps it), or 0.
int LastErrnoOf(sqlite3_file* real) noexcept {
    int errorNumber = 0;
    if (real->pMethods->xFileControl(real, SQLITE_FCNTL_LAST_ERRNO, &errorNumber) != SQLITE_OK) return 0;
    return errorNumber;
}

// A flush: refused with the file's first failure once one failed; else the system's, with SQLite's
// folder flush (FlushFolderOf, during it) checked.
int Sync(sqlite3_file* file, int flags) {
    CheckedFile* checked = Checked(file);
    if (checked->failure != 0) {
        Note(checked->failure);
        return SQLITE_IOERR_FSYNC;
    }
    t_folderFailure = 0;
    const int rc = checked->Real()->pMethods->xSync(checked->Real(), flags);
    const int folderFailure = std::exchange(t_folderFailure, 0);
    if (rc == SQLITE_OK && folderFailure == 0) return SQLITE_OK;
    const int failure = rc != SQLITE_OK ? LastErrnoOf(checked->Real()) : folderFailure;
    checked->failure = failure != 0 ? failure : EIO;
    Note(checked->failure);
    return rc != SQLITE_OK ? rc : SQLITE_IOERR_DIR_FSYNC;
}

// The wrapped file's methods, but the flush (Sync).
constexpr sqlite3_io_methods kCheckedMethods = [] {
    sqlite3_io_methods methods = PassingMethods<sizeof(CheckedFile)>();
    methods.xSync = Sync;
    return methods;
}();

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    CheckedFile* checked = Checked(file);
    checked->failure = 0;
    checked->bestEffort = false;
    const int rc = g_base->xOpen(g_base, name, checked->Real(), flags, outFlags);
    checked->base.pMethods = checked->Real()->pMethods != nullptr ? &kCheckedMethods : nullptr;
    return rc;
}

// A removal: the system's, with the folder flush SQLite asks for with it (syncDir) checked.
int Delete(sqlite3_vfs*, const char* name, int syncDir) {
    t_folderFailure = 0;
    const int rc = g_base->xDelete(g_base, name, syncDir);
    const int folderFailure = std::exchange(t_folderFailure, 0);
    if (rc != SQLITE_OK || folderFailure == 0) return rc;
    Note(folderFailure);
    return SQLITE_IOERR_DIR_FSYNC;
}

// The folder SQLite's unix VFS names for the folder flush of path: all before its last '/', "/"
// for a file in the root, "." for a name without one.
std::string FolderOf(const char* path) {
    const std::string text(path);
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : text.substr(0, slash);
}

// Stands in for the unix VFS's "openDirectory", which it calls for the folder flush that follows
// the making of a log or rollback journal (and a removal that asks for one), and whose error it
// ignores (as it ignores a failed flush of the folder): the folder is flushed here, its failure kept
// for the file flush or removal running (Sync, Delete), and SQLite's own flush is skipped (told
// that the folder cannot be opened, which it takes for a file system that flushes no folders).
int FlushFolderOf(const char* path, int* fd) {
    *fd = -1;
    try {
        posix::FsyncDirectory(FolderOf(path));
    } catch (const IoError& error) {
        t_folderFailure = error.ErrorNumber() != 0 ? error.ErrorNumber() : EIO;
    } catch (const std::bad_alloc&) {
        t_folderFailure = ENOMEM;
    } catch (...) {
        t_folderFailure = EIO;
    }
    return SQLITE_CANTOPEN;
}

CheckedFile* MainFileOf(sqlite3* db) noexcept {
    sqlite3_file* file = nullptr;
    if (db == nullptr || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) {
        return nullptr;
    }
    if (file == nullptr || file->pMethods != &kCheckedMethods) return nullptr;
    return Checked(file);
}

} // namespace

void RegisterChecked(sqlite3_vfs* system, sqlite3_vfs* base) {
    static sqlite3_vfs vfs;
    g_base = base;
    if (system->iVersion >= 3 && system->xSetSystemCall != nullptr) {
        system->xSetSystemCall(system, "openDirectory", reinterpret_cast<sqlite3_syscall_ptr>(FlushFolderOf));
    }
    vfs = *base;
    vfs.pNext = nullptr;
    vfs.szOsFile = static_cast<int>(sizeof(CheckedFile)) + base->szOsFile;
    vfs.zName = "kavel-default";
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    sqlite3_vfs_register(&vfs, 1);
}

void BeginCall() noexcept { t_failure = 0; }

int TakeFailure() noexcept { return std::exchange(t_failure, 0); }

void SetBestEffort(sqlite3* db) noexcept {
    if (CheckedFile* file = MainFileOf(db)) file->bestEffort = true;
}

bool IsBestEffort(sqlite3* db) noexcept {
    const CheckedFile* file = MainFileOf(db);
    return file != nullptr && file->bestEffort;
}

} // namespace kavel::sqlite_vfs
