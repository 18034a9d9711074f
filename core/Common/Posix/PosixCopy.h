#pragma once
// Internal to the POSIX layer: the copies that stand in for a move the file system refuses
// (PosixMove.h), and the removal of the folder trees such a move leaves. Nothing here follows a
// symbolic link.
//
// A copy keeps what a rename would have kept: the bytes with their holes (only the data the source
// holds is written, found with SEEK_DATA and SEEK_HOLE), every extended attribute (POSIX ACLs are
// extended attributes too), the owner, the mode and the times. An item of metadata the target
// refuses is passed over and named in one line per entry (MoveWarnings); the owner of an entry that
// a user who is not root may not give away (EPERM) is passed over without a word, as mv does, and
// then its set-user-id and set-group-id bits are dropped. Everything copied is flushed to disk
// before the copy returns.

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Posix/PosixMove.h"

namespace kavel::posix {
class MoveWarnings;
}

namespace kavel::posix::detail {

// Copies the regular file from (lstat: source) to the new file to (created, never replacing).
// Errors name from.path for what concerns reading, to.path for writing. warnings may be null.
void CopyFileTo(const MoveEnd& from, const MoveEnd& to, const struct stat& source, MoveWarnings* warnings);
// Copies the symbolic link from (lstat: source) to the new link to.
void CopyLinkTo(const MoveEnd& from, const MoveEnd& to, const struct stat& source, MoveWarnings* warnings);
// One entry a folder copy took, as it stood when it was copied; a folder with the entries it took
// from it.
struct CopiedEntry {
    std::string name;
    struct stat status {};
    std::vector<CopiedEntry> entries;
};

// Copies the folder from (lstat: source) with everything in it to the new folder to: files, links,
// folders, and FIFOs, sockets and devices (mknod). The entry named skipTopName directly in from (if
// any) is left out. The folder's own metadata is set once its entries are in, then it is flushed.
// Hard links inside the tree become separate files. A folder inside that is another mount is not
// entered: IoError OtherFileSystemMessage (errno EXDEV) naming it. A file written while it is
// copied: IoError ChangedWhileCopiedMessage. copied (may be null) receives what was copied.
void CopyFolderTo(const MoveEnd& from, const MoveEnd& to, const struct stat& source, std::string_view skipTopName,
                  MoveWarnings* warnings, std::vector<CopiedEntry>* copied = nullptr);

// Whether the folder open at folderFd still holds exactly what copied records (the entry named keep
// left out): the same names, each the same entry (inode and kind; for all but folders also length,
// modification and change time), and so on below. What cannot be read gives false.
bool StillHoldsCopied(int folderFd, std::string_view keep, const std::vector<CopiedEntry>& copied) noexcept;

// Removes from the open folder folderFd (named path) only the entries copied records, each while it
// is still the entry recorded (its change time aside, which the removal of another hard link of it
// changes), and a recorded folder once it is empty: an entry made or changed since
// it was copied stays (a folder that still holds one stays too). removed counts what went. Throws
// per ThrowErrno at the first entry that cannot be removed; returns false when something stayed
// because it is new or changed.
bool RemoveCopiedEntriesAt(int folderFd, const std::string& path, const std::vector<CopiedEntry>& copied,
                           std::size_t& removed);

// Whether the open folder a holds what the open folder b holds: the same names (the entry named
// skipTopName directly in a left out), each of the same kind with the same bytes, link target or
// device, and so on in every folder below. Never follows a link or enters another mount; what
// cannot be read gives false.
bool HoldsSameEntries(int a, int b, std::string_view skipTopName) noexcept;

// Removes every entry of the open folder folderFd (named path) but the one named keep, depth first.
// Throws per ThrowErrno at the first entry that cannot be removed (EBUSY for a folder that is
// another mount, which is never entered); removed counts what was.
void RemoveEntriesAt(int folderFd, const std::string& path, std::string_view keep, std::size_t& removed);
// Removes name in dirFd with everything in it; what cannot be removed stays, and so does a folder
// that is another mount. Never throws.
void RemoveTreeQuietly(int dirFd, const std::string& name) noexcept;
// Opens the folder name in dirFd without following a link (O_RDONLY | O_DIRECTORY | O_NOFOLLOW).
// Throws per ThrowErrno naming path.
UniqueFd OpenFolderAt(int dirFd, const std::string& name, const std::string& path);

} // namespace kavel::posix::detail
