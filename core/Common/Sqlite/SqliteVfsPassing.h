#pragma once
// The VFSs of the Sqlite layer that wrap another VFS's files (the checked one of
// SqliteCheckedVfs.cpp, the watched one of Sqlite/SqliteWatchedVfs.cpp) keep a header of their own
// in front of each file, the wrapped file right behind it. PassingMethods gives the methods that
// pass every call on to the file behind a header of HeaderBytes, for a wrapper to start from and
// replace what it does itself. Internal to the Sqlite layer.

#include <sqlite3.h>

#include <cstddef>

namespace kavel::sqlite_vfs {

// The wrapped file behind a header of HeaderBytes.
template <std::size_t HeaderBytes>
sqlite3_file* Behind(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + HeaderBytes);
}

template <std::size_t HeaderBytes>
constexpr sqlite3_io_methods PassingMethods() {
    return sqlite3_io_methods{
        3,
        [](sqlite3_file* f) { return Behind<HeaderBytes>(f)->pMethods->xClose(Behind<HeaderBytes>(f)); },
        [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
            return Behind<HeaderBytes>(f)->pMethods->xRead(Behind<HeaderBytes>(f), buffer, amount, offset);
        },
        [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
            return Behind<HeaderBytes>(f)->pMethods->xWrite(Behind<HeaderBytes>(f), data, amount, offset);
        },
        [](sqlite3_file* f, sqlite3_int64 size) {
            return Behind<HeaderBytes>(f)->pMethods->xTruncate(Behind<HeaderBytes>(f), size);
        },
        [](sqlite3_file* f, int flags) { return Behind<HeaderBytes>(f)->pMethods->xSync(Behind<HeaderBytes>(f), flags); },
        [](sqlite3_file* f, sqlite3_int64* size) {
            return Behind<HeaderBytes>(f)->pMethods->xFileSize(Behind<HeaderBytes>(f), size);
        },
        [](sqlite3_file* f, int lock) { return Behind<HeaderBytes>(f)->pMethods->xLock(Behind<HeaderBytes>(f), lock); },
        [](sqlite3_file* f, int lock) { return Behind<HeaderBytes>(f)->pMethods->xUnlock(Behind<HeaderBytes>(f), lock); },
        [](sqlite3_file* f, int* reserved) {
            return Behind<HeaderBytes>(f)->pMethods->xCheckReservedLock(Behind<HeaderBytes>(f), reserved);
        },
        [](sqlite3_file* f, int op, void* arg) {
            return Behind<HeaderBytes>(f)->pMethods->xFileControl(Behind<HeaderBytes>(f), op, arg);
        },
        [](sqlite3_file* f) { return Behind<HeaderBytes>(f)->pMethods->xSectorSize(Behind<HeaderBytes>(f)); },
        [](sqlite3_file* f) { return Behind<HeaderBytes>(f)->pMethods->xDeviceCharacteristics(Behind<HeaderBytes>(f)); },
        [](sqlite3_file* f, int region, int size, int extend, void volatile** map) {
            const auto* real = Behind<HeaderBytes>(f)->pMethods;
            return real->iVersion >= 2 ? real->xShmMap(Behind<HeaderBytes>(f), region, size, extend, map)
                                       : SQLITE_IOERR_SHMMAP;
        },
        [](sqlite3_file* f, int offset, int count, int flags) {
            const auto* real = Behind<HeaderBytes>(f)->pMethods;
            return real->iVersion >= 2 ? real->xShmLock(Behind<HeaderBytes>(f), offset, count, flags)
                                       : SQLITE_IOERR_SHMLOCK;
        },
        [](sqlite3_file* f) {
            const auto* real = Behind<HeaderBytes>(f)->pMethods;
            if (real->iVersion >= 2) real->xShmBarrier(Behind<HeaderBytes>(f));
        },
        [](sqlite3_file* f, int deleteFlag) {
            const auto* real = Behind<HeaderBytes>(f)->pMethods;
            return real->iVersion >= 2 ? real->xShmUnmap(Behind<HeaderBytes>(f), deleteFlag) : SQLITE_OK;
        },
        [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** page) {
            const auto* real = Behind<HeaderBytes>(f)->pMethods;
            if (real->iVersion >= 3) return real->xFetch(Behind<HeaderBytes>(f), offset, amount, page);
            *page = nullptr;
            return SQLITE_OK;
        },
        [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
            const auto* real = Behind<HeaderBytes>(f)->pMethods;
            return real->iVersion >= 3 ? real->xUnfetch(Behind<HeaderBytes>(f), offset, page) : SQLITE_OK;
        },
    };
}

} // namespace kavel::sqlite_vfs
