// Flushes, for the refusal shim (see FsRefusalShim.h): the kill at a flush (KAVEL_TEST_KILL_AT_FSYNC),
// the flush that fails (KAVEL_TEST_FAULT's "fsync", KAVEL_TEST_FAIL_FLUSH_OF), their lines in the
// sync and flush logs and the power cut at a flush.
#include "tests/shim/FsRefusalShim.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/syscall.h>
#include <unistd.h>

namespace kavel::refusal_shim {

namespace {

// Whether fd's path is one KAVEL_TEST_FAIL_FLUSH_OF matches (see FsRefusalShim.h).
bool FlushRefused(int fd) {
    const char* refused = std::getenv("KAVEL_TEST_FAIL_FLUSH_OF");
    if (refused == nullptr || *refused == '\0') return false;
    char path[4096];
    return PathOf(fd, path, sizeof path) && Matches(refused, path);
}

// A flush the fault fails: logged as failed (KAVEL_TEST_FLUSH_LOG), errno EIO.
int FailFlush(int fd) {
    LogFlushEventOf("failed", fd);
    return Fail(EIO);
}

// Logs the outcome of a flush of fd; returns result.
int AfterFlush(const char* call, int fd, int result) {
    if (result == 0) LogFdCall(call, fd);
    LogFlushEventOf(result == 0 ? "flushed" : "failed", fd);
    return result;
}

} // namespace

} // namespace kavel::refusal_shim

using namespace kavel::refusal_shim;

extern "C" {

static void KillIfFlushing(int fd) {
    const char* prefix = std::getenv("KAVEL_TEST_KILL_AT_FSYNC");
    if (prefix != nullptr && *prefix != '\0' && PathStartsWith(fd, prefix)) ::raise(SIGKILL);
}

int fsync(int fd) {
    KillIfFlushing(fd);
    if (Faulted(kFsyncFault) || FlushRefused(fd)) return FailFlush(fd);
    return AfterFlush("fsync", fd, static_cast<int>(AfterCutCall(kCutFsync, ::syscall(SYS_fsync, fd))));
}

int fdatasync(int fd) {
    KillIfFlushing(fd);
    if (Faulted(kFsyncFault) || FlushRefused(fd)) return FailFlush(fd);
    return AfterFlush("fdatasync", fd, static_cast<int>(AfterCutCall(kCutFsync, ::syscall(SYS_fdatasync, fd))));
}

int syncfs(int fd) {
    if (Faulted(kFsyncFault) || FlushRefused(fd)) return FailFlush(fd);
    return AfterFlush("syncfs", fd, static_cast<int>(::syscall(SYS_syncfs, fd)));
}

} // extern "C"
