// The system's VFS beneath every connection of the Sqlite layer ("kavel-system", under the checked
// default VFS of SqliteCheckedVfs.cpp): the system's unix VFS, whose sleeps end soon once an
// interrupt is requested, and whose opens are recorded for the call into SQLite that made them
// (BeginSqliteCall), so that a failure for want of descriptors, memory or disk says so
// (SqliteFailureText.cpp).

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <new>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Sqlite/SqliteCheckedVfs.h"
#include "core/Common/Sqlite/SqliteInternal.h"

namespace kavel::sqlite_internal {

namespace {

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

} // namespace

bool IsShortage(int errorNumber) noexcept {
    using Kind = ResourceFailure::Kind;
    const Kind kind = ResourceFailure::KindOfErrno(errorNumber);
    return kind == Kind::Memory || kind == Kind::OpenFiles || kind == Kind::DiskFull;
}

void BeginSqliteCall() noexcept {
    t_sqliteOpens = {};
    sqlite_vfs::BeginCall();
}

int TakeOpenShortage() noexcept {
    const int shortage = t_sqliteOpens.shortage;
    t_sqliteOpens = {};
    return shortage;
}

int PendingOpenShortage() noexcept { return t_sqliteOpens.shortage; }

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

} // namespace kavel::sqlite_internal
