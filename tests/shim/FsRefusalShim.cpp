// A library for LD_PRELOAD that makes the program under test meet the refusals of file systems
// without hard links or symbolic links (FAT and exFAT through FUSE, many network file systems).
// KAVEL_TEST_FS_REFUSE lists what is refused, as words separated by commas:
//   noreplace  renameat2 with RENAME_NOREPLACE fails with EINVAL (the flag is not supported);
//   hardlinks  link and linkat fail with EPERM (no hard links on this file system);
//   symlinks   symlink and symlinkat fail with ENOSYS (no symbolic links);
//   modes      fchmod fails with EPERM (a file system that keeps no permission bits);
//   times      futimens fails with EPERM (one that keeps no times set by a program).
// KAVEL_TEST_KILL_AT_FSYNC, a path: the process kills itself (SIGKILL) when it flushes a file or
// folder whose path starts with it, as a crash at that instant would end it.
// KAVEL_TEST_KILL_AT_CREATE, a number N: the process kills itself (SIGKILL) right after its N-th
// successful call that makes a folder (mkdir, mkdirat) or opens a file with O_CREAT, so a file made
// there is still empty.
// KAVEL_TEST_KILL_AT_UNLINK, a path: the same when it is about to remove an entry (unlink, unlinkat,
// rmdir) whose path starts with it; with KAVEL_TEST_KILL_AT_UNLINK_COUNT, a number N, only at the
// N-th such removal.
// KAVEL_TEST_KILL_AT_RENAME, a path: the same right after it has renamed an entry (rename, renameat,
// renameat2) to a name whose path starts with it, so the entry stands under its new name.
// KAVEL_TEST_COPY_RANGE_SHORT, a number N: copy_file_range copies at most 64 KiB a call (by reads
// and writes of its own, on any two files) and answers 0 at its N-th call, as some network and FUSE
// file systems stop early.
// KAVEL_TEST_GROW_WHILE_COPYING, a path: the first read or copy_file_range from a file whose path
// starts with it first appends "grown" to that file, as a program writing it meanwhile would.
// KAVEL_TEST_ADD_WHILE_COPYING, a path: the same, but a new file "added-while-copying" is made beside
// the file read instead.
// Everything else goes to the kernel unchanged.

// The wrappers below stand in for the C library's own under their own names: no fortified inline
// versions of them, and open is not renamed open64.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool Refuses(const char* word) {
    const char* list = std::getenv("KAVEL_TEST_FS_REFUSE");
    if (list == nullptr) return false;
    const std::size_t length = std::strlen(word);
    for (const char* at = list; *at != '\0';) {
        const char* end = std::strchr(at, ',');
        const std::size_t size = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
        if (size == length && std::strncmp(at, word, length) == 0) return true;
        if (!end) break;
        at = end + 1;
    }
    return false;
}

// Whether fd's path (as /proc/self/fd tells it) starts with prefix.
bool PathStartsWith(int fd, const char* prefix) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t length = ::readlink(link, path, sizeof path - 1);
    if (length <= 0) return false;
    path[length] = '\0';
    return std::strncmp(path, prefix, std::strlen(prefix)) == 0;
}

// Whether the entry name in the folder dirFd has a path that starts with prefix.
bool EntryStartsWith(int dirFd, const char* name, const char* prefix) {
    char path[8192];
    if (name[0] == '/') {
        std::snprintf(path, sizeof path, "%s", name);
    } else {
        char folder[4096];
        if (dirFd == AT_FDCWD) {
            if (::getcwd(folder, sizeof folder) == nullptr) return false;
        } else {
            char link[64];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
            const ssize_t length = ::readlink(link, folder, sizeof folder - 1);
            if (length <= 0) return false;
            folder[length] = '\0';
        }
        std::snprintf(path, sizeof path, "%s/%s", folder, name);
    }
    return std::strncmp(path, prefix, std::strlen(prefix)) == 0;
}

// Ends the process when result is that of a rename to newName in newDir (KAVEL_TEST_KILL_AT_RENAME);
// returns result.
int AfterRename(int result, int newDir, const char* newName) {
    const char* prefix = std::getenv("KAVEL_TEST_KILL_AT_RENAME");
    if (result == 0 && prefix != nullptr && *prefix != '\0' && EntryStartsWith(newDir, newName, prefix)) {
        ::raise(SIGKILL);
    }
    return result;
}

void KillIfRemoving(int dirFd, const char* name) {
    static std::atomic<long> removals{0};
    const char* prefix = std::getenv("KAVEL_TEST_KILL_AT_UNLINK");
    if (prefix == nullptr || *prefix == '\0' || !EntryStartsWith(dirFd, name, prefix)) return;
    const char* count = std::getenv("KAVEL_TEST_KILL_AT_UNLINK_COUNT");
    if (count == nullptr || *count == '\0' || ++removals == std::strtol(count, nullptr, 10)) ::raise(SIGKILL);
}

int Fail(int error) {
    errno = error;
    return -1;
}

// Counts a successful creating call (result >= 0) and ends the process at the one
// KAVEL_TEST_KILL_AT_CREATE names; returns result.
long AfterCreate(long result) {
    static std::atomic<long> created{0};
    const char* limit = std::getenv("KAVEL_TEST_KILL_AT_CREATE");
    if (result < 0 || limit == nullptr || *limit == '\0') return result;
    if (++created == std::strtol(limit, nullptr, 10)) ::raise(SIGKILL);
    return result;
}

// Appends to the file open at fd the first time a copy reads from a file under
// KAVEL_TEST_GROW_WHILE_COPYING.
void GrowIfCopying(int fd) {
    static std::atomic<bool> done{false};
    const char* grow = std::getenv("KAVEL_TEST_GROW_WHILE_COPYING");
    const char* add = std::getenv("KAVEL_TEST_ADD_WHILE_COPYING");
    const char* prefix = grow != nullptr && *grow != '\0' ? grow : add;
    if (prefix == nullptr || *prefix == '\0' || done.load() || !PathStartsWith(fd, prefix)) return;
    if (done.exchange(true)) return;
    char path[4096];
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, path, sizeof path - 32);
    if (length <= 0) return;
    path[length] = '\0';
    if (prefix == add) {
        char* slash = std::strrchr(path, '/');
        if (slash == nullptr) return;
        std::snprintf(slash + 1, 32, "added-while-copying");
    }
    const long out = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) return;
    (void)::syscall(SYS_write, out, "grown", 5);
    (void)::syscall(SYS_close, out);
}

int OpenAt(int dir, const char* path, int flags, mode_t mode) {
    const long fd = ::syscall(SYS_openat, dir, path, flags, mode);
    return static_cast<int>((flags & O_CREAT) != 0 ? AfterCreate(fd) : fd);
}

// The mode argument of an open call, present only with O_CREAT or O_TMPFILE.
#define KAVEL_OPEN_MODE(flags, mode)                                                                                 \
    do {                                                                                                             \
        if (((flags) & (O_CREAT | O_TMPFILE)) != 0) {                                                                \
            va_list arguments;                                                                                       \
            va_start(arguments, flags);                                                                              \
            mode = static_cast<mode_t>(va_arg(arguments, unsigned int));                                             \
            va_end(arguments);                                                                                       \
        }                                                                                                            \
    } while (false)

} // namespace

extern "C" {

int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned int flags) {
    if ((flags & RENAME_NOREPLACE) != 0 && Refuses("noreplace")) return Fail(EINVAL);
    return AfterRename(static_cast<int>(::syscall(SYS_renameat2, oldDir, oldPath, newDir, newPath, flags)), newDir,
                       newPath);
}

int renameat(int oldDir, const char* oldPath, int newDir, const char* newPath) {
    return renameat2(oldDir, oldPath, newDir, newPath, 0);
}

int rename(const char* oldPath, const char* newPath) { return renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath, 0); }

int linkat(int oldDir, const char* oldPath, int newDir, const char* newPath, int flags) {
    if (Refuses("hardlinks")) return Fail(EPERM);
    return static_cast<int>(::syscall(SYS_linkat, oldDir, oldPath, newDir, newPath, flags));
}

int link(const char* oldPath, const char* newPath) { return linkat(AT_FDCWD, oldPath, AT_FDCWD, newPath, 0); }

int symlinkat(const char* target, int newDir, const char* linkPath) {
    if (Refuses("symlinks")) return Fail(ENOSYS);
    return static_cast<int>(::syscall(SYS_symlinkat, target, newDir, linkPath));
}

int symlink(const char* target, const char* linkPath) { return symlinkat(target, AT_FDCWD, linkPath); }

int mkdirat(int dir, const char* path, mode_t mode) {
    return static_cast<int>(AfterCreate(::syscall(SYS_mkdirat, dir, path, mode)));
}

int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

int openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return OpenAt(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return OpenAt(dir, path, flags, mode);
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return OpenAt(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return OpenAt(AT_FDCWD, path, flags, mode);
}

int unlinkat(int dirFd, const char* path, int flags) {
    KillIfRemoving(dirFd, path);
    return static_cast<int>(::syscall(SYS_unlinkat, dirFd, path, flags));
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }

int rmdir(const char* path) { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }

int fchmod(int fd, mode_t mode) {
    if (Refuses("modes")) return Fail(EPERM);
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

int futimens(int fd, const struct timespec times[2]) {
    if (Refuses("times")) return Fail(EPERM);
    return static_cast<int>(::syscall(SYS_utimensat, fd, nullptr, times, 0));
}

ssize_t read(int fd, void* buffer, size_t size) {
    GrowIfCopying(fd);
    return static_cast<ssize_t>(::syscall(SYS_read, fd, buffer, size));
}

ssize_t copy_file_range(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t size, unsigned int flags) {
    GrowIfCopying(in);
    const char* shortAt = std::getenv("KAVEL_TEST_COPY_RANGE_SHORT");
    if (shortAt == nullptr || *shortAt == '\0' || inOffset != nullptr || outOffset != nullptr) {
        return static_cast<ssize_t>(::syscall(SYS_copy_file_range, in, inOffset, out, outOffset, size, flags));
    }
    static std::atomic<long> calls{0};
    if (++calls == std::strtol(shortAt, nullptr, 10)) return 0;
    char chunk[64 * 1024];
    const long read = ::syscall(SYS_read, in, chunk, size < sizeof chunk ? size : sizeof chunk);
    if (read <= 0) return static_cast<ssize_t>(read);
    for (long written = 0; written < read;) {
        const long n = ::syscall(SYS_write, out, chunk + written, read - written);
        if (n < 0) return -1;
        written += n;
    }
    return static_cast<ssize_t>(read);
}

int fsync(int fd) {
    const char* prefix = std::getenv("KAVEL_TEST_KILL_AT_FSYNC");
    if (prefix != nullptr && *prefix != '\0' && PathStartsWith(fd, prefix)) ::raise(SIGKILL);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

} // extern "C"
