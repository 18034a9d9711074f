#pragma once
// Entries below an open folder reached without following a symbolic link at any component: the
// object files of the store and their fan-out folders, where a planted link must never lead a read
// or a write out of the workspace. Relative paths are names joined by '/', without "." or "..".
//
// Lookups use openat2 with RESOLVE_NO_SYMLINKS, so a link swapped in meanwhile is met, not
// followed; where the kernel lacks openat2, each component is tested and opened in turn.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/Common/Posix/Posix.h"

namespace kavel::posix {

enum class BeneathKind {
    Missing,    // nothing there, or a component on the way is not a folder
    Regular,
    Directory,
    Link,       // a symbolic link at the entry or at a folder on the way
    Other,      // a FIFO, socket or device
};

struct BeneathEntry {
    BeneathKind kind = BeneathKind::Missing;
    std::uint64_t size = 0;  // Regular only
    // Link: the relative path of the first component that is a link. Other: the entry itself.
    std::string offending;
};

// Opens dirFd/relative with flags (O_CLOEXEC and O_NOFOLLOW added), following no link at any
// component. Returns the descriptor, or -1 with errno set (ELOOP for a link on the way; a final link
// gives ELOOP too, unless flags hold O_PATH: then the link itself is opened).
int OpenNoLinksRaw(int dirFd, std::string_view relative, int flags, unsigned permissions = 0);

// Opens the folder at path (O_PATH) without following a link at its last component (links above it
// are followed: only what lies below a store folder is guarded here). Sets kind to Directory when it
// opened, Missing when nothing is there, Link or Other when a link or another entry stands there;
// nothing unless it opened. Throws per ThrowErrno for other errors.
std::optional<UniqueFd> OpenFolderPathNoFollow(const std::string& path, BeneathKind& kind);

// What stands at relative below dirFd (any open folder descriptor, O_PATH included). Throws per
// ThrowErrno for errors other than "not there", naming pathForErrors.
BeneathEntry ProbeBeneath(int dirFd, std::string_view relative, const std::string& pathForErrors);

// Opens the regular file at relative below dirFd for reading. Nothing when it is missing; a link at
// it or on the way, or an entry that is not a regular file: IoError NotRegularFileMessage(pathForErrors).
std::optional<UniqueFd> TryOpenRegularBeneath(int dirFd, std::string_view relative, const std::string& pathForErrors);

// Opens the folder relative below dirFd (dirFd's own folder when relative is empty) for *at calls,
// following no link at any component (one openat2 call where the kernel has it). Nothing when it is
// missing; a link or an entry that is no folder at a component: IoError UnsafeLinkMessage(pathForErrors);
// other errors per ThrowErrno, naming pathForErrors.
std::optional<UniqueFd> TryOpenFolderNoLinks(int dirFd, std::string_view relative, const std::string& pathForErrors);

// The folder that holds path, opened below the folder root (which is opened as its path names it)
// without following a link at any name between the two, and path's last name. Both are absolute
// paths without "." or ".." names and without a '/' at their end. Nothing when path does not lie
// strictly below root or that folder is missing; a link or an entry that is no folder on the way:
// IoError UnsafeLinkMessage (see TryOpenFolderNoLinks); other errors per ThrowErrno.
std::optional<std::pair<UniqueFd, std::string>> TryOpenParentBeneath(const std::string& root, const std::string& path);

// Opens the folder relative below dirFd (dirFd's own folder when relative is empty), one component at
// a time without following links. With create, a missing component is made (mode 0755) and
// onCreated is called with the path of the folder that received the new entry. A component that is
// a link or not a folder: IoError UnsafeLinkMessage(<its path>). dirPath names dirFd's folder.
UniqueFd OpenFolderBeneath(int dirFd, const std::string& dirPath, std::string_view relative, bool create,
                           const std::function<void(const std::string&)>& onCreated = {});

// As OpenFolderBeneath; onCreated also receives the open folder that got the new entry (for a flush).
UniqueFd OpenFolderBeneathTelling(int dirFd, const std::string& dirPath, std::string_view relative, bool create,
                                  const std::function<void(int, const std::string&)>& onCreated);

// Moves fromName in fromDir to toName in toDir without replacing an existing target, with the
// fallbacks and the moves across file systems of RenameNoReplace. Throws for other failures, naming
// pathForErrors (the target), and fromPathForErrors (fromName when empty) for the source. warnings
// (may be null) as for RenameNoReplace.
RenameResult RenameNoReplaceAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                               const std::string& pathForErrors, const std::string& fromPathForErrors = {},
                               MoveWarnings* warnings = nullptr);
// Moves fromName in fromDir to toName in toDir, replacing a file target (renameat); across file
// systems as RenameReplace.
void RenameReplaceAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                     const std::string& pathForErrors, const std::string& fromPathForErrors = {},
                     MoveWarnings* warnings = nullptr);

} // namespace kavel::posix
