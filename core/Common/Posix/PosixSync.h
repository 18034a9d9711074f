#pragma once
// Flushing a whole file system at once, one file's data, and starting a file's writeback early.

#include <string>

namespace kavel::posix {

// syncfs(2) on the file system holding path: writes back every dirty file and commits its
// metadata (folder entries included). Throws per ThrowErrno.
void SyncFileSystem(const std::string& path);
// The same for the file system holding the open file or folder fd, named pathForErrors in errors.
void SyncFileSystem(int fd, const std::string& pathForErrors);

// fdatasync(2): the open file's bytes, and the metadata needed to read them back (its size), on
// disk. Throws per ThrowErrno.
void FlushFileData(int fd, const std::string& pathForErrors);

// Starts writing the open file's dirty pages to disk without waiting for them, so that a later
// flush finds less to write. Only a hint: it gives no durability and never fails.
void StartWriteback(int fd) noexcept;

} // namespace kavel::posix
