// Reads, writes and changes of length, for the refusal shim (see FsRefusalShim.h): the disk full at
// a write (KAVEL_TEST_FAULT's "write", KAVEL_TEST_FULL_AT_WRITE), the short copy
// (KAVEL_TEST_COPY_RANGE_SHORT), the file that grows or gets a neighbour while it is copied
// (KAVEL_TEST_GROW_WHILE_COPYING, KAVEL_TEST_ADD_WHILE_COPYING), the "wrote" lines of the flush log
// and the power cut at a write.
#include "tests/shim/FsRefusalShim.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kavel::refusal_shim {

namespace {

// AfterCutCall for a write to fd: standard output and error are not counted.
long AfterWrite(int fd, long result) { return fd > 2 ? AfterCutCall(kCutWrite, result) : result; }

// KAVEL_TEST_FULL_AT_WRITE, or null.
const char* g_fullAtWrite = nullptr;

__attribute__((constructor(101))) void ReadFullAtWrite() {
    g_fullAtWrite = std::getenv("KAVEL_TEST_FULL_AT_WRITE");
    if (g_fullAtWrite != nullptr && *g_fullAtWrite == '\0') g_fullAtWrite = nullptr;
}

// Counts one write to fd, where fd is above standard error; true (errno ENOSPC) when it is to fail.
bool FaultedWrite(int fd) {
    if (fd <= 2) return false;
    if (Faulted(kWriteFault) || (g_fullAtWrite != nullptr && PathStartsWith(fd, g_fullAtWrite))) {
        errno = ENOSPC;
        return true;
    }
    return false;
}

// LogFlushEvent("wrote") for a write of result bytes (or a change of length) to fd; returns result.
long AfterChange(int fd, long result) {
    if (result >= 0 && fd > 2) LogFlushEventOf("wrote", fd);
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
    if (!PathOf(fd, path, sizeof path - 32)) return;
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

} // namespace

} // namespace kavel::refusal_shim

using namespace kavel::refusal_shim;

extern "C" {

ssize_t read(int fd, void* buffer, size_t size) {
    GrowIfCopying(fd);
    return static_cast<ssize_t>(::syscall(SYS_read, fd, buffer, size));
}

ssize_t write(int fd, const void* buffer, size_t size) {
    if (FaultedWrite(fd)) return -1;
    return static_cast<ssize_t>(AfterChange(fd, AfterWrite(fd, ::syscall(SYS_write, fd, buffer, size))));
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    if (FaultedWrite(fd)) return -1;
    return static_cast<ssize_t>(AfterChange(fd, AfterWrite(fd, ::syscall(SYS_pwrite64, fd, buffer, size, offset))));
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
    if (FaultedWrite(fd)) return -1;
    return static_cast<ssize_t>(AfterChange(fd, AfterWrite(fd, ::syscall(SYS_pwrite64, fd, buffer, size, offset))));
}

ssize_t writev(int fd, const struct iovec* vector, int count) {
    if (FaultedWrite(fd)) return -1;
    return static_cast<ssize_t>(AfterChange(fd, AfterWrite(fd, ::syscall(SYS_writev, fd, vector, count))));
}

ssize_t pwritev(int fd, const struct iovec* vector, int count, off_t offset) {
    if (FaultedWrite(fd)) return -1;
    return static_cast<ssize_t>(AfterChange(fd, AfterWrite(fd, ::syscall(SYS_pwritev, fd, vector, count, offset, 0))));
}

ssize_t pwritev64(int fd, const struct iovec* vector, int count, off64_t offset) {
    if (FaultedWrite(fd)) return -1;
    return static_cast<ssize_t>(AfterChange(fd, AfterWrite(fd, ::syscall(SYS_pwritev, fd, vector, count, offset, 0))));
}

static ssize_t CopyFileRange(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t size, unsigned int flags) {
    if (FaultedWrite(out)) return -1;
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

ssize_t copy_file_range(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t size, unsigned int flags) {
    return static_cast<ssize_t>(AfterChange(out, AfterWrite(out, CopyFileRange(in, inOffset, out, outOffset, size, flags))));
}

int ftruncate(int fd, off_t length) { return static_cast<int>(AfterChange(fd, ::syscall(SYS_ftruncate, fd, length))); }

int ftruncate64(int fd, off64_t length) {
    return static_cast<int>(AfterChange(fd, ::syscall(SYS_ftruncate, fd, length)));
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    return static_cast<int>(AfterChange(fd, ::syscall(SYS_fallocate, fd, mode, offset, length)));
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    return static_cast<int>(AfterChange(fd, ::syscall(SYS_fallocate, fd, mode, offset, length)));
}

} // extern "C"
