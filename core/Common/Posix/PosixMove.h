#pragma once
// The one way the POSIX layer moves an entry: RenameNoReplace, RenameReplace and their *At forms
// all come here, so every file system's refusals are met the same way.
//
// Within one file system:
//   - no-replace moves use renameat2(RENAME_NOREPLACE); where the file system refuses the flag, a
//     file or link is hard-linked to the target and its old name removed; where it refuses hard
//     links too (FAT and exFAT through FUSE, many network file systems), and for folders, the
//     target is tested and then the entry renamed;
//   - replacing moves use renameat.
// Across file systems (EXDEV):
//   - a file or link is copied under a temporary name in the target's folder, flushed, moved to the
//     target name by the rules above (so a no-replace move still never replaces anything), the
//     target folder flushed, and only then is the source removed. Its mode, owner and times are
//     kept where the target file system allows. A crash leaves the source, or the source and the
//     whole copy; a leftover temporary file is named ".kavel-move-<32 hex>.tmp" after its target,
//     and the next move to that target removes it first;
//   - a folder (or another kind of entry) is not moved: IoError OtherFileSystemMessage (errno
//     EXDEV), and nothing has changed.

#include <string>

#include "core/Common/Posix/Posix.h"

namespace kavel::posix::detail {

// One side of a move: name inside the open folder dirFd (AtWorkingDirectory() with a path as the
// name), and the full path that messages name.
struct MoveEnd {
    int dirFd;
    const std::string& name;
    const std::string& path;
};

enum class MoveMode { NoReplace, Replace };

// Returns TargetExists only for MoveMode::NoReplace. Errors name to.path, and from.path for what
// concerns the source alone.
RenameResult Move(const MoveEnd& from, const MoveEnd& to, MoveMode mode);

} // namespace kavel::posix::detail
