// Opens and folders made, for the refusal shim (see FsRefusalShim.h): the descriptors that run out
// (KAVEL_TEST_FAULT's "open", KAVEL_TEST_EMFILE_AT_OPEN), the disk full for a new entry
// (KAVEL_TEST_FULL_AT_CREATE), the kill and the signal at a file made (KAVEL_TEST_KILL_AT_CREATE,
// KAVEL_TEST_SIGNAL_AT_CREATE), the folder swapped for a link at its open (KAVEL_TEST_SWAP_AT_OPEN)
// and the power cut at a create.
#include "tests/shim/FsRefusalShim.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/shim/WrapperArguments.h"

namespace kavel::refusal_shim {

namespace {

// Counts a successful creating call (result >= 0) and ends the process at the one
// KAVEL_TEST_KILL_AT_CREATE names; returns result.
long AfterCreate(long result) {
    static std::atomic<long> created{0};
    const char* limit = std::getenv("KAVEL_TEST_KILL_AT_CREATE");
    if (result < 0 || limit == nullptr || *limit == '\0') return result;
    if (++created == std::strtol(limit, nullptr, 10)) ::raise(SIGKILL);
    return result;
}

// Sends KAVEL_TEST_SIGNAL at the first file made under a path containing
// KAVEL_TEST_SIGNAL_AT_CREATE (see FsRefusalShim.h).
void SignalIfCreating(long result, int dir, const char* path) {
    static std::atomic<bool> sent{false};
    const char* text = std::getenv("KAVEL_TEST_SIGNAL_AT_CREATE");
    const char* number = std::getenv("KAVEL_TEST_SIGNAL");
    if (result < 0 || text == nullptr || *text == '\0' || number == nullptr || sent.load()) return;
    char full[8192];
    if (path[0] == '/' || dir == AT_FDCWD) {
        std::snprintf(full, sizeof full, "%s", path);
    } else if (!EntryPathOf(dir, path, full, sizeof full)) {
        return;
    }
    if (std::strstr(full, text) == nullptr || sent.exchange(true)) return;
    ::raise(static_cast<int>(std::strtol(number, nullptr, 10)));
}

// Whether the entry name in the folder dir is the file KAVEL_TEST_EMFILE_AT_OPEN names.
bool OpensRefusedFile(int dir, const char* name) {
    const char* refused = std::getenv("KAVEL_TEST_EMFILE_AT_OPEN");
    if (refused == nullptr || *refused == '\0') return false;
    char path[8192];
    return EntryPathOf(dir, name, path, sizeof path) && std::strcmp(path, refused) == 0;
}

} // namespace

void SwapIfOpened(long result, int dir, const char* name) {
    const char* pattern = std::getenv("KAVEL_TEST_SWAP_AT_OPEN");
    const char* target = std::getenv("KAVEL_TEST_SWAP_LINK_TO");
    if (result < 0 || pattern == nullptr || *pattern == '\0' || target == nullptr || *target == '\0') return;
    char path[8192];
    if (!EntryPathOf(dir, name, path, sizeof path - 16)) return;
    // A folder opened as "." below itself, or with a '/' at its end, is that folder.
    for (std::size_t length = std::strlen(path); length > 1;) {
        if (path[length - 1] == '/') {
            path[--length] = '\0';
        } else if (length > 2 && path[length - 1] == '.' && path[length - 2] == '/') {
            length -= 2;
            path[length] = '\0';
        } else {
            break;
        }
    }
    if (::fnmatch(pattern, path, FNM_PATHNAME) != 0) return;
    struct stat status {};
    if (::syscall(SYS_newfstatat, AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) return;
    static std::atomic<long> opens{0};
    const char* count = std::getenv("KAVEL_TEST_SWAP_AT_OPEN_COUNT");
    const long nth = count != nullptr && *count != '\0' ? std::strtol(count, nullptr, 10) : 1;
    if (++opens != nth) return;
    char aside[8192];
    const char* away = std::getenv("KAVEL_TEST_SWAP_MOVES_AWAY");
    if (away != nullptr && *away != '\0') {
        std::snprintf(aside, sizeof aside, "%s", target);
    } else {
        std::snprintf(aside, sizeof aside, "%s.swapped", path);
    }
    const int saved = errno;
    if (::syscall(SYS_renameat2, AT_FDCWD, path, AT_FDCWD, aside, RENAME_NOREPLACE) == 0 &&
        ::syscall(SYS_symlinkat, target, AT_FDCWD, path) == 0) {
        LogCall("swap", path);
    }
    errno = saved;
}

int RefusedOpen(int dir, const char* path, int flags, const void* caller) {
    if ((!FromRuntime(caller) && Faulted(kOpenFault)) || OpensRefusedFile(dir, path)) return Fail(EMFILE);
    const char* full = std::getenv("KAVEL_TEST_FULL_AT_CREATE");
    if ((flags & O_CREAT) != 0 && full != nullptr && *full != '\0' && EntryStartsWith(dir, path, full)) {
        return Fail(ENOSPC);
    }
    return 0;
}

bool MakesEntry(int dir, const char* path, int flags) {
    struct stat before {};
    return (flags & O_CREAT) != 0 && FlushLogged() &&
           ::syscall(SYS_newfstatat, dir, path, &before, AT_SYMLINK_NOFOLLOW) != 0;
}

long AfterOpen(long fd, int dir, const char* path, int flags, bool made) {
    if (made && fd >= 0) LogEntryEvent("made", dir, path);
    if ((flags & O_CREAT) != 0) SignalIfCreating(fd, dir, path);
    SwapIfOpened(fd, dir, path);
    return (flags & O_CREAT) != 0 ? AfterCutCall(kCutCreate, AfterCreate(fd)) : fd;
}

namespace {

// caller: where the call returns to.
int OpenAt(int dir, const char* path, int flags, mode_t mode, const void* caller) {
    if (RefusedOpen(dir, path, flags, caller) != 0) return -1;
    const bool made = MakesEntry(dir, path, flags);
    return static_cast<int>(AfterOpen(::syscall(SYS_openat, dir, path, flags, mode), dir, path, flags, made));
}

} // namespace

} // namespace kavel::refusal_shim

using namespace kavel::refusal_shim;

extern "C" {

int mkdirat(int dir, const char* path, mode_t mode) {
    const long result = ::syscall(SYS_mkdirat, dir, path, mode);
    if (result == 0) LogEntryEvent("made", dir, path);
    return static_cast<int>(AfterCutCall(kCutCreate, AfterCreate(result)));
}

int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

int openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return OpenAt(dir, path, flags, mode, __builtin_return_address(0));
}

int openat64(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return OpenAt(dir, path, flags, mode, __builtin_return_address(0));
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return OpenAt(AT_FDCWD, path, flags, mode, __builtin_return_address(0));
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return OpenAt(AT_FDCWD, path, flags, mode, __builtin_return_address(0));
}

// The C library opens the folder of an opendir with a call of its own, past the wrappers above.
DIR* opendir(const char* path) {
    using OpenDir = DIR* (*)(const char*);
    static std::atomic<OpenDir> next{nullptr};
    DIR* dir = NextDefinition(next, "opendir")(path);
    SwapIfOpened(dir != nullptr ? 0 : -1, AT_FDCWD, path);
    return dir;
}

} // extern "C"
