/*
 * Wraps the Linux calls syncfs, fdatasync and sync_file_range, turning failures of the first two
 * into exceptions.
 */
#include "core/Common/Posix/PosixSync.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/Common/Posix/Posix.h"

namespace kavel::posix {

void SyncFileSystem(const std::string& path) {
    UniqueFd fd = OpenDirectory(path);
    if (::syncfs(fd.Get()) != 0) ThrowErrno(errno, path, true);
}

void SyncFileSystem(int fd, const std::string& pathForErrors) {
    if (::syncfs(fd) != 0) ThrowErrno(errno, pathForErrors, true);
}

void FlushFileData(int fd, const std::string& pathForErrors) {
    // A signal can interrupt the flush, so EINTR starts it again.
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) ThrowErrno(errno, pathForErrors);
    }
}

void StartWriteback(int fd) noexcept {
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

} // namespace kavel::posix
