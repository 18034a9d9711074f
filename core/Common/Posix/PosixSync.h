#pragma once
// Flushing a whole file system at once.

#include <string>

namespace kavel::posix {

// syncfs(2) on the file system holding path: writes back every dirty file and commits its
// metadata (folder entries included). Throws per ThrowErrno.
void SyncFileSystem(const std::string& path);

} // namespace kavel::posix
