#pragma once
// Writes and folders that survive a power loss once the call has returned: a small file written
// whole under a temporary name, flushed and moved into place, with its folder flushed after it; a
// folder made and its parent flushed, so that its entry is on disk before anything relies on it.

#include <functional>
#include <string>
#include <string_view>

#include "core/Common/Posix/Posix.h"

namespace kavel::posix {

// Where WriteFileDurably puts the new file.
enum class DurablePlacement {
    Replace,     // over a file that stands at the name, or where nothing does (rename(2))
    CreateOnly,  // only where nothing stands at the name (RENAME_NOREPLACE)
};

// Writes bytes as the file name in the open folder dirFd (dirPath names the folder in errors), whole
// or not at all: into a new file tempName beside it (a regular file an earlier run left under that
// name is removed first; a link or anything else there is the "blocked for safety" IoError
// UnsafeLinkMessage), flushed (fsync), moved to name as placement says, then the
// folder flushed. Until the move name holds what it held; once the call returns, name holds bytes
// after a power loss too. checkpoint (may be empty) runs after the bytes are written and before the
// move, and may throw to stop the write. The temporary file is removed however the call ends (at
// best effort after a failure). False, with nothing changed but the temporary file gone, when
// placement is CreateOnly and something stands at name. Throws per ThrowErrno.
bool WriteFileDurablyAt(int dirFd, const std::string& dirPath, const std::string& name, const std::string& tempName,
                        std::string_view bytes, DurablePlacement placement,
                        const std::function<void()>& checkpoint = {});
// The same for the file at path, in its folder as OpenDirectory opens it; tempName is a name in that
// folder.
bool WriteFileDurably(const std::string& path, const std::string& tempName, std::string_view bytes,
                      DurablePlacement placement, const std::function<void()>& checkpoint = {});

// Makes the folder at path (mkdir(2)) and flushes its parent. False, with nothing flushed, when
// something already stands there. Throws per ThrowErrno.
bool MakeDirectoryDurably(const std::string& path, unsigned permissions = 0755);
// Flushes folder (FsyncDirectory), the folder that has just got a new entry: for MakeDirectories'
// onCreated, so that each folder made is on disk before the call returns.
void FlushNewEntry(const std::string& folder);
// As OpenDirectoryBeneath with create (no link followed at any component), and flushes each folder
// that got a new entry before the call returns.
UniqueFd OpenDirectoryBeneathDurably(const std::string& root, std::string_view relative);

} // namespace kavel::posix
