#pragma once
// The one way the POSIX layer moves an entry: RenameNoReplace, RenameReplace and their *At forms
// all come here, so every file system's refusals are met the same way.
//
// Within one file system:
//   - no-replace moves use renameat2(RENAME_NOREPLACE); where the file system refuses the flag, a
//     file or link is hard-linked to the target and its old name removed (when that removal fails,
//     the new name is removed again and the source's error thrown: the entry stays where it was);
//     where it refuses hard links too (FAT and exFAT through FUSE, many network file systems), and
//     for folders, the target is tested and then the entry renamed;
//   - replacing moves use renameat.
// Across file systems (EXDEV):
//   - a file or link is copied under a temporary name in the target's folder (PosixCopy.h: its
//     holes, extended attributes, owner, mode and times kept where the target takes them), flushed,
//     moved to the target name by the rules above (so a no-replace move still never replaces
//     anything), the target folder flushed, and only then is the source removed. When the source
//     cannot be removed, a no-replace move removes its copy again (the target did not exist before)
//     and throws the source's error; a replacing move keeps the copy (the old target is gone) and
//     throws IoError "'<to>' holds a copy of '<from>', which could not be removed: <the source's
//     error>". A crash leaves the source, or the source and the whole copy; a leftover temporary
//     file is named ".kavel-move-<32 hex>.tmp" after its target, and the next move to that target
//     removes it first;
//   - a folder that the kernel refuses to rename although both names lie in one mount (overlayfs
//     will not rename a folder of its lower layer) is copied as a tree under the temporary name
//     beside its target (never entering a mount inside it), every entry flushed, moved to the
//     target name, and the target folder flushed; then the mark file ".kavel-moved" is written
//     into the source and flushed, and the source is removed depth first, the mark last. When
//     nothing of the source could be removed, a no-replace move takes its copy away again (back
//     under the temporary name, then removed) and throws the source's error; otherwise both stay
//     and the IoError above is thrown. What stands at the target is always a whole copy. A crash
//     leaves the source whole (perhaps with a partial copy under the temporary name, which the
//     next move to that target or RemoveInterruptedMoveCopy removes), or the whole copy at the
//     target beside the source, still whole and not yet marked, or what is left of it holding the
//     mark, or, once the mark is gone, the empty source (IsMoveRemainder), which the caller's
//     recovery removes with RemoveMoveRemainder once it has found the copy;
//   - a folder on another file system or mount, and any other kind of entry, is not moved: IoError
//     OtherFileSystemMessage (errno EXDEV), and nothing has changed.
// Metadata the target refuses is reported to the MoveWarnings given (PosixCopy.h) once the copy
// stays at the target (a copy taken again reports nothing); without one the lines are dropped.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Common/Posix/Posix.h"

namespace kavel::posix::detail {

// The mark that a folder move which copied writes into its source before removing it (stored on
// disk, for the recovery of a move cut short).
inline constexpr const char* kMoveRemainderMark = ".kavel-moved";

// One side of a move: name inside the open folder dirFd (AtWorkingDirectory() with a path as the
// name), and the full path that messages name.
struct MoveEnd {
    int dirFd;
    const std::string& name;
    const std::string& path;
};

enum class MoveMode { NoReplace, Replace };

// Returns TargetExists only for MoveMode::NoReplace. Errors name to.path, and from.path for what
// concerns the source alone. warnings may be null.
RenameResult Move(const MoveEnd& from, const MoveEnd& to, MoveMode mode, MoveWarnings* warnings = nullptr);

// Writes the mark into the open folder folderFd (named path), the source of a folder move whose
// whole copy lies at copyPath, and flushes it. Throws per ThrowErrno.
void MarkAsMoveRemainder(int folderFd, const std::string& path, const std::string& copyPath);

// The folder part of name ("." when it has none, "/" for a name right below the root).
std::string FolderOf(const std::string& name);
// The name a move to target copies under (beside target; see above).
std::string TemporaryCopyName(const std::string& target);

// The id of the mount that name in dirFd lies on (statx STATX_MNT_ID; a final link followed only
// with FollowLinks::Yes); nothing where the system does not tell it.
std::optional<std::uint64_t> MountIdAt(int dirFd, const std::string& name, FollowLinks follow);

} // namespace kavel::posix::detail
