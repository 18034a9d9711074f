// A library for LD_PRELOAD that records, in one order, every call of the program under test that
// changes persistent state below one folder (the workspace), with the bytes it wrote, so that a test
// can rebuild the state a power loss would leave at any point of the run (tests/support/FsCallLog.h
// reads the log, tests/support/CrashStateModel.h replays it).
// KAVEL_TEST_RECORD_ROOT, an absolute path without links: the folder whose calls are recorded.
// KAVEL_TEST_RECORD_LOG, a file outside it: where the records go (appended).
// Recorded, for entries below the root: opens with O_CREAT or O_TRUNC (open, openat, openat2 through
// syscall, creat), write, pwrite, writev, pwritev (and their 64 forms), ftruncate, truncate,
// fallocate, copy_file_range (the bytes it copied, read back), rename, renameat, renameat2 (with its
// flags), link, linkat, symlink, symlinkat, unlink, unlinkat, rmdir, mkdir, mkdirat, fsync,
// fdatasync, sync_file_range, syncfs and sync; close, dup, dup2, dup3 and fcntl's F_DUPFD keep the
// table of descriptors that refer to the root right. A writable shared mapping of a recorded file
// (mmap) is recorded as such: its bytes change without a call, and a replay must not take its
// content for the file's. Calls it cannot replay (a rename into the root from outside, mknod) are
// recorded as escapes, so that a replay fails instead of passing silently.
// A mutex held across the real call and the append of its record makes the order of the records the
// order in which the calls took effect. Each record is "<op>", then its fields as " <length>:<bytes>",
// then "\n", then the payload (the written bytes) whose length is the last field of a write.
// The wrappers stand in for the C library's own under their own names: no fortified inline versions.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "tests/shim/WrapperArguments.h"

namespace {

// The C library's syscall, found at the first call (the recorder stands in for it).
using SyscallFunction = long (*)(long, ...);
std::atomic<SyscallFunction> g_syscall{nullptr};

long Raw(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    SyscallFunction call = g_syscall.load();
    if (call == nullptr) {
        call = reinterpret_cast<SyscallFunction>(::dlsym(RTLD_NEXT, "syscall"));
        g_syscall.store(call);
    }
    return call(number, a, b, c, d, e, f);
}

template <typename Pointer>
long P(Pointer pointer) {
    return reinterpret_cast<long>(pointer);
}

char g_root[4096];
std::size_t g_rootLength = 0;
int g_logFd = -1;
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
// Set while the thread records a call: a call made meanwhile (a signal handler's) is not recorded.
__attribute__((tls_model("initial-exec"))) thread_local bool t_recording = false;

// What is known of each descriptor: whether it refers to an entry below the root.
enum : unsigned char { kUnknown = 0, kBelow = 1, kElsewhere = 2 };
constexpr int kTrackedFds = 65536;
std::atomic<unsigned char> g_fds[kTrackedFds];

__attribute__((constructor(101))) void ReadRecordSetting() {
    const char* root = std::getenv("KAVEL_TEST_RECORD_ROOT");
    const char* log = std::getenv("KAVEL_TEST_RECORD_LOG");
    if (root == nullptr || log == nullptr || *root != '/' || *log == '\0') return;
    g_rootLength = std::strlen(root);
    while (g_rootLength > 1 && root[g_rootLength - 1] == '/') --g_rootLength;
    if (g_rootLength >= sizeof g_root) return;
    std::memcpy(g_root, root, g_rootLength);
    g_root[g_rootLength] = '\0';
    g_logFd = static_cast<int>(Raw(SYS_openat, AT_FDCWD, P(log), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    // Far from the program's own descriptors, so that none of its dup2 calls meets it.
    if (g_logFd >= 0) {
        const long moved = Raw(SYS_fcntl, g_logFd, F_DUPFD_CLOEXEC, 900);
        if (moved >= 0) {
            Raw(SYS_close, g_logFd);
            g_logFd = static_cast<int>(moved);
        }
    }
}

bool Recording() { return g_logFd >= 0 && !t_recording; }

// A held mutex and the recording mark, for one call.
class Guard {
public:
    Guard() : m_active(Recording()) {
        if (!m_active) return;
        t_recording = true;
        pthread_mutex_lock(&g_mutex);
    }
    ~Guard() {
        if (!m_active) return;
        pthread_mutex_unlock(&g_mutex);
        t_recording = false;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool Active() const { return m_active; }

private:
    bool m_active;
};

void WriteAll(const char* data, std::size_t size) {
    while (size > 0) {
        const long n = Raw(SYS_write, g_logFd, P(data), static_cast<long>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// One record under construction, in a buffer of its own (the payload goes straight to the log).
class Record {
public:
    explicit Record(char op) { m_text[m_length++] = op; }
    Record& Field(const char* bytes, std::size_t size) {
        char head[32];
        const int headLength = std::snprintf(head, sizeof head, " %zu:", size);
        Append(head, static_cast<std::size_t>(headLength));
        Append(bytes, size);
        return *this;
    }
    Record& Field(const char* text) { return Field(text, std::strlen(text)); }
    Record& Number(long long value) {
        char digits[32];
        const int length = std::snprintf(digits, sizeof digits, "%lld", value);
        return Field(digits, static_cast<std::size_t>(length));
    }
    // Writes the record, then size bytes of payload.
    void Write(const void* payload = nullptr, std::size_t size = 0) {
        Append("\n", 1);
        WriteAll(m_text, m_length);
        if (size > 0) WriteAll(static_cast<const char*>(payload), size);
    }

private:
    void Append(const char* bytes, std::size_t size) {
        if (m_length + size > sizeof m_text) size = sizeof m_text - m_length;
        std::memcpy(m_text + m_length, bytes, size);
        m_length += size;
    }
    char m_text[8700];
    std::size_t m_length = 0;
};

// The path of the descriptor fd as the kernel tells it, in path; false when it has none.
bool FdPath(int fd, char* path, std::size_t size) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const long length = Raw(SYS_readlinkat, AT_FDCWD, P(link), P(path), static_cast<long>(size - 1));
    if (length <= 0) return false;
    path[length] = '\0';
    return true;
}

// The path of the entry name in the folder dir (AT_FDCWD: the current folder), with "." and empty
// components left out.
bool EntryPath(int dir, const char* name, char* path, std::size_t size) {
    char folder[4096];
    if (name[0] == '/') {
        folder[0] = '\0';
    } else if (dir == AT_FDCWD) {
        if (Raw(SYS_getcwd, P(folder), sizeof folder) < 0) return false;
    } else if (!FdPath(dir, folder, sizeof folder)) {
        return false;
    }
    char joined[8300];
    std::snprintf(joined, sizeof joined, "%s/%s", folder, name);
    // Normalised: "//" and "/./" dropped, no "/" at the end.
    std::size_t out = 0;
    for (const char* at = joined; *at != '\0';) {
        while (*at == '/') ++at;
        if (*at == '\0') break;
        const char* end = at;
        while (*end != '\0' && *end != '/') ++end;
        const std::size_t length = static_cast<std::size_t>(end - at);
        if (!(length == 1 && at[0] == '.')) {
            if (out + length + 2 > size) return false;
            path[out++] = '/';
            std::memcpy(path + out, at, length);
            out += length;
        }
        at = end;
    }
    if (out == 0) path[out++] = '/';
    path[out] = '\0';
    return true;
}

// The part of path below the root ("" for the root itself), or null where path is not below it.
const char* BelowRoot(const char* path) {
    if (std::strncmp(path, g_root, g_rootLength) != 0) return nullptr;
    if (path[g_rootLength] == '\0') return path + g_rootLength;
    if (path[g_rootLength] == '/') return path + g_rootLength + 1;
    return nullptr;
}

// The path below the root of the entry name in dir, in path; null where it is elsewhere.
const char* EntryBelow(int dir, const char* name, char* path, std::size_t size) {
    return EntryPath(dir, name, path, size) ? BelowRoot(path) : nullptr;
}

// The path below the root of what fd refers to, in path; null where it is elsewhere, or removed.
const char* FdBelow(int fd, char* path, std::size_t size) {
    if (fd < 0) return nullptr;
    if (fd < kTrackedFds && g_fds[fd].load(std::memory_order_relaxed) == kElsewhere) return nullptr;
    if (!FdPath(fd, path, size)) return nullptr;
    const char* below = BelowRoot(path);
    if (fd < kTrackedFds) g_fds[fd].store(below != nullptr ? kBelow : kElsewhere, std::memory_order_relaxed);
    const std::size_t length = std::strlen(path);
    constexpr char kDeleted[] = " (deleted)";
    if (below != nullptr && length > sizeof kDeleted - 1 &&
        std::strcmp(path + length - (sizeof kDeleted - 1), kDeleted) == 0) {
        return nullptr;
    }
    return below;
}

void Forget(int fd) {
    if (fd >= 0 && fd < kTrackedFds) g_fds[fd].store(kUnknown, std::memory_order_relaxed);
}

void Copy(int from, int to) {
    if (from >= 0 && from < kTrackedFds && to >= 0 && to < kTrackedFds) {
        g_fds[to].store(g_fds[from].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

// Whether the descriptor is known to refer to something elsewhere: its calls need no record.
bool Elsewhere(int fd) {
    return g_logFd < 0 || fd < 0 || (fd < kTrackedFds && g_fds[fd].load(std::memory_order_relaxed) == kElsewhere);
}

// An open that succeeded with fd: its descriptor's place, and a record where it made or emptied a
// file below the root.
void AfterOpen(long fd, int dir, const char* name, long flags, long mode) {
    if (fd < 0 || g_logFd < 0) return;
    char path[8300];
    const char* below = EntryBelow(dir, name, path, sizeof path);
    if (fd < kTrackedFds) g_fds[fd].store(below != nullptr ? kBelow : kElsewhere, std::memory_order_relaxed);
    if (below == nullptr || (flags & (O_CREAT | O_TRUNC)) == 0) return;
    if ((flags & O_TMPFILE) == O_TMPFILE) return;  // no name until linked (linkat from /proc is an escape)
    Record('O').Field(below).Number(flags).Number(mode).Write();
}

long Open(int dir, const char* name, long flags, long mode) {
    Guard guard;
    const long fd = Raw(SYS_openat, dir, P(name), flags, mode);
    if (guard.Active()) AfterOpen(fd, dir, name, flags, mode);
    return fd;
}

// A write of size bytes (data) at offset (or, where offset is negative, at the descriptor's place
// before the call) that wrote result bytes.
void AfterWrite(int fd, long result, long long offset, const void* data) {
    if (result <= 0) return;
    char path[4200];
    const char* below = FdBelow(fd, path, sizeof path);
    if (below == nullptr) return;
    if (offset < 0) offset = Raw(SYS_lseek, fd, 0, SEEK_CUR) - result;
    Record('W').Field(below).Number(offset).Number(result).Write(data, static_cast<std::size_t>(result));
}

// The same for a vector: the first result bytes of its buffers.
void AfterWriteVector(int fd, long result, long long offset, const iovec* vector, int count) {
    if (result <= 0) return;
    char path[4200];
    const char* below = FdBelow(fd, path, sizeof path);
    if (below == nullptr) return;
    if (offset < 0) offset = Raw(SYS_lseek, fd, 0, SEEK_CUR) - result;
    Record('W').Field(below).Number(offset).Number(result).Write();
    long left = result;
    for (int each = 0; each < count && left > 0; ++each) {
        const long part = static_cast<long>(vector[each].iov_len) < left ? static_cast<long>(vector[each].iov_len) : left;
        WriteAll(static_cast<const char*>(vector[each].iov_base), static_cast<std::size_t>(part));
        left -= part;
    }
}

void RecordFd(char op, int fd) {
    char path[4200];
    if (const char* below = FdBelow(fd, path, sizeof path)) Record(op).Field(below).Write();
}

void RecordEntry(char op, int dir, const char* name) {
    char path[8300];
    if (const char* below = EntryBelow(dir, name, path, sizeof path)) Record(op).Field(below).Write();
}

// A name change from (oldDir, oldName) to (newDir, newName): op 'R' (a rename, with its flags) or 'L'
// (a link). One end below the root and the other elsewhere is an escape.
void RecordMove(char op, int oldDir, const char* oldName, int newDir, const char* newName, long flags) {
    char oldPath[8300];
    char newPath[8300];
    const char* from = EntryBelow(oldDir, oldName, oldPath, sizeof oldPath);
    const char* to = EntryBelow(newDir, newName, newPath, sizeof newPath);
    if (from == nullptr && to == nullptr) return;
    if (from == nullptr || to == nullptr) {
        Record('X').Field(op == 'R' ? "rename across the root" : "link across the root").Field(to ? to : from).Write();
        return;
    }
    Record record(op);
    record.Field(from).Field(to);
    if (op == 'R') record.Number(flags);
    record.Write();
}

} // namespace

extern "C" {

long syscall(long number, ...) {
    long a[6];
    KAVEL_SYSCALL_ARGUMENTS(number, a);
    if (number != SYS_openat2 || g_logFd < 0) return Raw(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    Guard guard;
    const long fd = Raw(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (guard.Active()) {
        const auto* how = reinterpret_cast<const open_how*>(a[2]);
        AfterOpen(fd, static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]), static_cast<long>(how->flags),
                  static_cast<long>(how->mode));
    }
    return fd;
}

int open(const char* path, int flags, ...) {
    long mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return static_cast<int>(Open(AT_FDCWD, path, flags, mode));
}

int open64(const char* path, int flags, ...) {
    long mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return static_cast<int>(Open(AT_FDCWD, path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...) {
    long mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return static_cast<int>(Open(dir, path, flags, mode));
}

int openat64(int dir, const char* path, int flags, ...) {
    long mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return static_cast<int>(Open(dir, path, flags, mode));
}

int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

int close(int fd) {
    Guard guard;
    Forget(fd);
    return static_cast<int>(Raw(SYS_close, fd));
}

int dup(int fd) {
    Guard guard;
    const long result = Raw(SYS_dup, fd);
    if (result >= 0) Copy(fd, static_cast<int>(result));
    return static_cast<int>(result);
}

int dup3(int fd, int to, int flags) {
    Guard guard;
    const long result = Raw(SYS_dup3, fd, to, flags);
    if (result >= 0) Copy(fd, to);
    return static_cast<int>(result);
}

int dup2(int fd, int to) {
    if (fd == to) return static_cast<int>(Raw(SYS_fcntl, fd, F_GETFD)) < 0 ? -1 : to;
    return dup3(fd, to, 0);
}

int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const long argument = va_arg(arguments, long);
    va_end(arguments);
    if (command != F_DUPFD && command != F_DUPFD_CLOEXEC) return static_cast<int>(Raw(SYS_fcntl, fd, command, argument));
    Guard guard;
    const long result = Raw(SYS_fcntl, fd, command, argument);
    if (result >= 0) Copy(fd, static_cast<int>(result));
    return static_cast<int>(result);
}

int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const long argument = va_arg(arguments, long);
    va_end(arguments);
    return fcntl(fd, command, argument);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    if (Elsewhere(fd)) return Raw(SYS_write, fd, P(buffer), static_cast<long>(size));
    Guard guard;
    const long result = Raw(SYS_write, fd, P(buffer), static_cast<long>(size));
    if (guard.Active()) AfterWrite(fd, result, -1, buffer);
    return result;
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    Guard guard;
    const long result = Raw(SYS_pwrite64, fd, P(buffer), static_cast<long>(size), offset);
    if (guard.Active()) AfterWrite(fd, result, offset, buffer);
    return result;
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
    return pwrite(fd, buffer, size, static_cast<off_t>(offset));
}

ssize_t writev(int fd, const struct iovec* vector, int count) {
    if (Elsewhere(fd)) return Raw(SYS_writev, fd, P(vector), count);
    Guard guard;
    const long result = Raw(SYS_writev, fd, P(vector), count);
    if (guard.Active()) AfterWriteVector(fd, result, -1, vector, count);
    return result;
}

ssize_t pwritev(int fd, const struct iovec* vector, int count, off_t offset) {
    Guard guard;
    const long result = Raw(SYS_pwritev, fd, P(vector), count, offset, 0);
    if (guard.Active()) AfterWriteVector(fd, result, offset, vector, count);
    return result;
}

ssize_t pwritev64(int fd, const struct iovec* vector, int count, off64_t offset) {
    return pwritev(fd, vector, count, static_cast<off_t>(offset));
}

ssize_t pwritev2(int fd, const struct iovec* vector, int count, off_t offset, int flags) {
    Guard guard;
    const long result = Raw(SYS_pwritev2, fd, P(vector), count, offset, 0, flags);
    if (guard.Active()) AfterWriteVector(fd, result, offset, vector, count);
    return result;
}

ssize_t pwritev64v2(int fd, const struct iovec* vector, int count, off64_t offset, int flags) {
    return pwritev2(fd, vector, count, static_cast<off_t>(offset), flags);
}

ssize_t copy_file_range(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t size, unsigned int flags) {
    Guard guard;
    const long start = outOffset != nullptr ? *outOffset : Raw(SYS_lseek, out, 0, SEEK_CUR);
    const long result = Raw(SYS_copy_file_range, in, P(inOffset), out, P(outOffset), static_cast<long>(size), flags);
    if (!guard.Active() || result <= 0) return result;
    char path[4200];
    const char* below = FdBelow(out, path, sizeof path);
    if (below == nullptr) return result;
    // The bytes it copied, read back from where they went.
    Record('W').Field(below).Number(start).Number(result).Write();
    char chunk[65536];
    for (long done = 0; done < result;) {
        const long want = result - done < static_cast<long>(sizeof chunk) ? result - done : static_cast<long>(sizeof chunk);
        long got = Raw(SYS_pread64, out, P(chunk), want, start + done);
        if (got <= 0) {
            // Unreadable (a descriptor opened for writing only): the record is an escape.
            got = want;
            std::memset(chunk, 0, sizeof chunk);
            Record('X').Field("copy_file_range to a file that cannot be read back").Field(below).Write();
        }
        WriteAll(chunk, static_cast<std::size_t>(got));
        done += got;
    }
    return result;
}

int ftruncate(int fd, off_t length) {
    Guard guard;
    const long result = Raw(SYS_ftruncate, fd, length);
    char path[4200];
    if (guard.Active() && result == 0) {
        if (const char* below = FdBelow(fd, path, sizeof path)) Record('T').Field(below).Number(length).Write();
    }
    return static_cast<int>(result);
}

int ftruncate64(int fd, off64_t length) { return ftruncate(fd, static_cast<off_t>(length)); }

int truncate(const char* name, off_t length) {
    Guard guard;
    const long result = Raw(SYS_truncate, P(name), length);
    char path[8300];
    if (guard.Active() && result == 0) {
        if (const char* below = EntryBelow(AT_FDCWD, name, path, sizeof path)) {
            Record('T').Field(below).Number(length).Write();
        }
    }
    return static_cast<int>(result);
}

int truncate64(const char* name, off64_t length) { return truncate(name, static_cast<off_t>(length)); }

int fallocate(int fd, int mode, off_t offset, off_t length) {
    Guard guard;
    const long result = Raw(SYS_fallocate, fd, mode, offset, length);
    char path[4200];
    if (guard.Active() && result == 0) {
        if (const char* below = FdBelow(fd, path, sizeof path)) {
            Record('F').Field(below).Number(mode).Number(offset).Number(length).Write();
        }
    }
    return static_cast<int>(result);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    return fallocate(fd, mode, static_cast<off_t>(offset), static_cast<off_t>(length));
}

int posix_fallocate(int fd, off_t offset, off_t length) {
    const int result = fallocate(fd, 0, offset, length);
    return result == 0 ? 0 : errno;
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
    return posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
}

int renameat2(int oldDir, const char* oldName, int newDir, const char* newName, unsigned int flags) {
    Guard guard;
    const long result = Raw(SYS_renameat2, oldDir, P(oldName), newDir, P(newName), flags);
    if (guard.Active() && result == 0) RecordMove('R', oldDir, oldName, newDir, newName, flags);
    return static_cast<int>(result);
}

int renameat(int oldDir, const char* oldName, int newDir, const char* newName) {
    return renameat2(oldDir, oldName, newDir, newName, 0);
}

int rename(const char* oldName, const char* newName) { return renameat2(AT_FDCWD, oldName, AT_FDCWD, newName, 0); }

int linkat(int oldDir, const char* oldName, int newDir, const char* newName, int flags) {
    Guard guard;
    const long result = Raw(SYS_linkat, oldDir, P(oldName), newDir, P(newName), flags);
    if (guard.Active() && result == 0) {
        if ((flags & AT_EMPTY_PATH) != 0 || (oldName[0] == '/' && std::strncmp(oldName, "/proc/", 6) == 0)) {
            char path[8300];
            if (const char* below = EntryBelow(newDir, newName, path, sizeof path)) {
                Record('X').Field("link of a descriptor").Field(below).Write();
            }
        } else {
            RecordMove('L', oldDir, oldName, newDir, newName, 0);
        }
    }
    return static_cast<int>(result);
}

int link(const char* oldName, const char* newName) { return linkat(AT_FDCWD, oldName, AT_FDCWD, newName, 0); }

int symlinkat(const char* target, int dir, const char* name) {
    Guard guard;
    const long result = Raw(SYS_symlinkat, P(target), dir, P(name));
    char path[8300];
    if (guard.Active() && result == 0) {
        if (const char* below = EntryBelow(dir, name, path, sizeof path)) Record('S').Field(below).Field(target).Write();
    }
    return static_cast<int>(result);
}

int symlink(const char* target, const char* name) { return symlinkat(target, AT_FDCWD, name); }

int unlinkat(int dir, const char* name, int flags) {
    Guard guard;
    const long result = Raw(SYS_unlinkat, dir, P(name), flags);
    if (guard.Active() && result == 0) RecordEntry((flags & AT_REMOVEDIR) != 0 ? 'D' : 'U', dir, name);
    return static_cast<int>(result);
}

int unlink(const char* name) { return unlinkat(AT_FDCWD, name, 0); }
int rmdir(const char* name) { return unlinkat(AT_FDCWD, name, AT_REMOVEDIR); }

int mkdirat(int dir, const char* name, mode_t mode) {
    Guard guard;
    const long result = Raw(SYS_mkdirat, dir, P(name), mode);
    char path[8300];
    if (guard.Active() && result == 0) {
        if (const char* below = EntryBelow(dir, name, path, sizeof path)) Record('M').Field(below).Number(mode).Write();
    }
    return static_cast<int>(result);
}

int mkdir(const char* name, mode_t mode) { return mkdirat(AT_FDCWD, name, mode); }

int mknodat(int dir, const char* name, mode_t mode, dev_t device) {
    Guard guard;
    const long result = Raw(SYS_mknodat, dir, P(name), mode, static_cast<long>(device));
    char path[8300];
    if (guard.Active() && result == 0) {
        if (const char* below = EntryBelow(dir, name, path, sizeof path)) Record('X').Field("mknod").Field(below).Write();
    }
    return static_cast<int>(result);
}

int mknod(const char* name, mode_t mode, dev_t device) { return mknodat(AT_FDCWD, name, mode, device); }
int mkfifoat(int dir, const char* name, mode_t mode) { return mknodat(dir, name, mode | S_IFIFO, 0); }
int mkfifo(const char* name, mode_t mode) { return mknodat(AT_FDCWD, name, mode | S_IFIFO, 0); }

int fsync(int fd) {
    Guard guard;
    const long result = Raw(SYS_fsync, fd);
    if (guard.Active() && result == 0) RecordFd('Y', fd);
    return static_cast<int>(result);
}

int fdatasync(int fd) {
    Guard guard;
    const long result = Raw(SYS_fdatasync, fd);
    if (guard.Active() && result == 0) RecordFd('Z', fd);
    return static_cast<int>(result);
}

int sync_file_range(int fd, off64_t offset, off64_t size, unsigned int flags) {
    Guard guard;
    const long result = Raw(SYS_sync_file_range, fd, offset, size, flags);
    if (guard.Active() && result == 0) RecordFd('H', fd);
    return static_cast<int>(result);
}

int syncfs(int fd) {
    Guard guard;
    const long result = Raw(SYS_syncfs, fd);
    char path[4200];
    if (guard.Active() && result == 0 && FdBelow(fd, path, sizeof path) != nullptr) Record('A').Write();
    return static_cast<int>(result);
}

void sync() {
    Guard guard;
    Raw(SYS_sync);
    if (guard.Active()) Record('A').Write();
}

void* mmap(void* address, size_t size, int protection, int flags, int fd, off_t offset) {
    Guard guard;
    void* result = reinterpret_cast<void*>(Raw(SYS_mmap, P(address), static_cast<long>(size), protection, flags, fd, offset));
    if (guard.Active() && result != MAP_FAILED && (flags & MAP_SHARED) != 0 && (protection & PROT_WRITE) != 0 &&
        (flags & MAP_ANONYMOUS) == 0) {
        RecordFd('P', fd);
    }
    return result;
}

void* mmap64(void* address, size_t size, int protection, int flags, int fd, off64_t offset) {
    return mmap(address, size, protection, flags, fd, static_cast<off_t>(offset));
}

} // extern "C"
