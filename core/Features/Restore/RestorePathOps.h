#pragma once
// Best-effort deletions and the stash moves of the restore. Links are always handled as links:
// their targets are never entered.

#include <string>

#include "core/Common/Posix/MoveWarnings.h"
#include "core/Features/Restore/RestoreMovedItem.h"

namespace kavel {

class RestorePathOps {
public:
    // A link or file is unlinked; a folder is removed only when empty. Never throws.
    static void TryDeletePathBestEffort(const std::string& path) noexcept;
    // SafeFs::DeleteTreeNoFollowSymlink. Never throws.
    static void TryDeleteDirectoryRecursive(const std::string& path) noexcept;
    // True when anything stands at path, a dangling link included. Never throws.
    static bool ExistsNoFollow(const std::string& path) noexcept;
};

class RestoreStashOps {
public:
    // Moves the item at targetPath (a file, a folder with everything in it, or a link as a link) to
    // stashPath, creating the stash folders above it. Never replaces anything at stashPath: throws
    // IoError when it is taken, and the move's error when it fails. A file or link on another file
    // system than the stash is copied there (and durable) before it leaves targetPath; a folder
    // there throws the "on another file system" IoError before it is touched. What such a copy
    // could not keep goes to warnings (may be null).
    static void MovePathToStash(const std::string& targetPath, const std::string& stashPath,
                                posix::MoveWarnings* warnings = nullptr);
    // Moves the stashed item back to its target path (whose parent the caller created), by a copy
    // where the two lie on different file systems. Throws.
    static void MoveFromStashBack(const RestoreMovedItem& item, posix::MoveWarnings* warnings = nullptr);
};

} // namespace kavel
