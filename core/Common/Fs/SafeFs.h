#pragma once
// File-system removal that never follows a symbolic link out of the tree it removes, and best
// effort file deletion. Used to roll back snapshot and output folders and by restore. None of these
// raise: what cannot be removed stays, and callers that need to know test for the path afterwards.
// Thread-safe; overlapping removals each ignore what the other already removed.

#include <string_view>

namespace kavel {

class SafeFs {
public:
    // Removes the file, link or folder tree at path, depth-first and post-order, deleting every
    // link as a link (its target is never touched). Entries that cannot be removed stay, and so do
    // the folders above them. A blank or missing path does nothing.
    static void DeleteTreeNoFollowSymlink(std::string_view path) noexcept;
    // Removes one file (or link) if it exists; a folder is left alone.
    static void TryDeleteFile(std::string_view path) noexcept;
};

} // namespace kavel
