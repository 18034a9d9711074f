// The logs of the refusal shim (KAVEL_TEST_SYNC_LOG, KAVEL_TEST_FLUSH_LOG; see FsRefusalShim.h): each
// line appended with system calls only, in one write, so that lines of threads do not mix.
#include "tests/shim/FsRefusalShim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kavel::refusal_shim {

// An unset and an empty KAVEL_TEST_SYNC_LOG both mean no log. The environment is read anew at each
// call, nothing is kept.
bool SyncLogged() {
    const char* log = std::getenv("KAVEL_TEST_SYNC_LOG");
    return log != nullptr && *log != '\0';
}

// The log is opened by system call because the shim's own openat would count this open among the
// program's and could fail it. O_APPEND puts each write at the log's end.
void LogCall(const char* call, const char* path) {
    if (!SyncLogged()) return;
    const char* log = std::getenv("KAVEL_TEST_SYNC_LOG");
    // Room for a path from an 8192-byte buffer: "rename", a space, 8191 characters and the newline
    // make 8199 bytes.
    char line[8400];
    const int length = std::snprintf(line, sizeof line, "%s %s\n", call, path);
    if (length <= 0) return;
    const int fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0) return;
    (void)::syscall(SYS_write, fd, line, static_cast<std::size_t>(std::min<int>(length, sizeof line - 1)));
    (void)::syscall(SYS_close, fd);
}

// A descriptor without a path still gets a line, such as "fsync inode 1234".
void LogFdCall(const char* call, int fd) {
    if (!SyncLogged()) return;
    char path[4096];
    if (PathOf(fd, path, sizeof path)) {
        LogCall(call, path);
        return;
    }
    // The kernel names no path longer than it takes: the entry by its inode.
    struct stat status {};
    if (::fstat(fd, &status) != 0) return;
    std::snprintf(path, sizeof path, "inode %llu", static_cast<unsigned long long>(status.st_ino));
    LogCall(call, path);
}

// Tabs part the fields, so paths may hold spaces; a null second leaves out the third field.
void LogFlushEvent(const char* what, const char* path, const char* second) {
    const char* log = std::getenv("KAVEL_TEST_FLUSH_LOG");
    if (log == nullptr || *log == '\0') return;
    char line[16600];
    const int length = second != nullptr ? std::snprintf(line, sizeof line, "%s\t%s\t%s\n", what, path, second)
                                         : std::snprintf(line, sizeof line, "%s\t%s\n", what, path);
    // snprintf returns the length it wanted, so 16600 or more means the text was cut: such a line
    // is dropped whole, where LogCall writes the cut one.
    if (length <= 0 || length >= static_cast<int>(sizeof line)) return;
    const int fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0) return;
    (void)::syscall(SYS_write, fd, line, static_cast<std::size_t>(length));
    (void)::syscall(SYS_close, fd);
}

// Lets callers skip work done only for this log, such as MakesEntry's look at the entry before an
// open.
bool FlushLogged() {
    const char* log = std::getenv("KAVEL_TEST_FLUSH_LOG");
    return log != nullptr && *log != '\0';
}

// Unlike LogFdCall, writes nothing for a descriptor without a path.
void LogFlushEventOf(const char* what, int fd) {
    if (!FlushLogged()) return;
    char path[4096];
    if (PathOf(fd, path, sizeof path)) LogFlushEvent(what, path);
}

// With a null otherName, otherDir is not used and the line has one path.
void LogEntryEvent(const char* what, int dirFd, const char* name, int otherDir,
                   const char* otherName) {
    if (!FlushLogged()) return;
    char path[8192];
    char other[8192];
    if (!EntryPathOf(dirFd, name, path, sizeof path)) return;
    // A "moved" line needs both paths: if either cannot be built, nothing is logged.
    if (otherName != nullptr && !EntryPathOf(otherDir, otherName, other, sizeof other)) return;
    LogFlushEvent(what, path, otherName != nullptr ? other : nullptr);
}

} // namespace kavel::refusal_shim
