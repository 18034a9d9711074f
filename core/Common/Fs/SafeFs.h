#pragma once
// File-system removal that never follows a symbolic link out of the tree it removes, and best
// effort file deletion. Used to roll back snapshot and output folders and by restore. None of these
// raise: what cannot be removed stays, and callers that need to know test for the path afterwards.
// Thread-safe; overlapping removals each ignore what the other already removed.
//
// Once a folder is open, everything below it is reached through its descriptor (*at calls, each
// name opened without following a link): a folder swapped for a link meanwhile, by another program,
// is met as a link and removed as one, never entered. A removal anchored at a folder (RemoveBelow,
// the *At forms) also follows no link on the way down to the tree it removes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavel {

class SafeFs {
public:
    // Removes the file, link or folder tree at path, depth-first and post-order, deleting every
    // link as a link (its target is never touched). The folder holding path is opened by its path
    // (links on the way to it are followed, as its caller named it); everything from there on is
    // reached below that folder's descriptor. Entries that cannot be removed stay, and so do the
    // folders above them. A blank or missing path does nothing.
    static void DeleteTreeNoFollowSymlink(std::string_view path) noexcept;
    // As DeleteTreeNoFollowSymlink for path below anchor (a folder, opened as its caller named it):
    // no link is followed at any name between anchor and path (a link there: nothing is removed).
    // A path that does not lie strictly below anchor does nothing. For what lies in a workspace's
    // .kavel, anchored at the workspace root.
    static void DeleteTreeBelow(const std::string& anchor, std::string_view path) noexcept;
    // A folder by its device and inode number, wherever it stands.
    struct FolderId {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };

    // Removes the entry name of the open folder dirFd with everything in it, as
    // DeleteTreeNoFollowSymlink does below its folder.
    static void DeleteTreeAt(int dirFd, const std::string& name) noexcept;
    // The same, but the folder keep, wherever it is met in the tree (at name too), stays with all
    // it holds, and with it the folders above it: for a folder still in use that another program
    // may have moved into the tree.
    static void DeleteTreeAtKeeping(int dirFd, const std::string& name, const std::optional<FolderId>& keep) noexcept;
    // Removes every entry of the open folder folderFd, which itself stays.
    static void EmptyFolderAt(int folderFd) noexcept;
    // Removes the folder name of the open folder dirFd when it is empty (never a link or a file);
    // true when it went or was not there.
    static bool RemoveEmptyFolderAt(int dirFd, const std::string& name) noexcept;
    // As RemoveEmptyFolderAt for the folder at path below anchor, reached as DeleteTreeBelow
    // reaches it (false when a link stands on the way).
    static bool RemoveEmptyFolderBelow(const std::string& anchor, std::string_view path) noexcept;
    // Removes one file (or link) if it exists; a folder is left alone.
    static void TryDeleteFile(std::string_view path) noexcept;
};

} // namespace kavel
