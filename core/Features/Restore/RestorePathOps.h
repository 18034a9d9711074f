#pragma once
// Best-effort deletions and the stash moves of the restore. Links are always handled as links:
// their targets are never entered.

#include <string>
#include <string_view>

#include "core/Common/Fs/PendingFolderSyncs.h"
#include "core/Common/Posix/MoveWarnings.h"
#include "core/Common/Posix/Posix.h"

namespace kavel {

// The two folders a run's moves work below, open: the workspace root and the run's stash folder.
// Entries are named relative to them and reached without following a link at any name, so nothing
// lands outside either, and no path the system is given is longer than the user's own.
struct RestoreFolders {
    std::string Root;         // the workspace root, a full path
    posix::UniqueFd RootFd;
    std::string Stash;        // the run's stash folder, a full path
    posix::UniqueFd StashFd;  // not valid when the stash folder does not exist

    std::string TargetPath(std::string_view relative) const;
    std::string StashPath(std::string_view relative) const;
};

// The folders whose entries a run (or its rollback) changed, made durable before it relies on
// them: before the journal is marked finished, and so before the stash goes. Those of the run's own
// folders (the journal's, the stash's) are flushed before those of the working folder, so that no
// power loss finds an item gone from the working folder and not yet in the stash.
struct RestoreTouchedFolders {
    // Each folder flushed on its own: every change is made before the flush, so on a journalling
    // file system the first fsync commits them all (a syncfs would also wait for other programs).
    // Below .kavel/tmp: the journal's and the stash's.
    PendingFolderSyncs RunFolders{PendingFolderSyncs::Strategy::EachFolder};
    // The working folder's.
    PendingFolderSyncs Working{PendingFolderSyncs::Strategy::EachFolder};

    void Sync() {
        RunFolders.Sync();
        Working.Sync();
    }
};

class RestorePathOps {
public:
    // The entry name in the open folder dirFd: a link or file is unlinked; a folder is removed only
    // when empty. Never throws.
    static void TryDeleteAtBestEffort(int dirFd, const std::string& name) noexcept;
    // What stands at relative below the open folder dirFd, no link followed (posix::ProbeBeneath):
    // true for anything, a dangling link included; a link on the way counts as nothing there.
    // Throws for errors other than "not there".
    static bool ExistsBeneath(int dirFd, std::string_view relative, const std::string& pathForErrors);
};

class RestoreStashOps {
public:
    // Moves the item at target (a file, a folder with everything in it, or a link as a link; relative
    // to the root, its folder a real one) to stash (relative to the stash folder), creating the stash
    // folders above it. Never replaces anything there: throws IoError when it is taken, and the
    // move's error when it fails. A file or link on another file system than the stash is copied
    // there (and durable) before it leaves target; a folder there throws the "on another file system"
    // IoError before it is touched. What such a copy could not keep goes to warnings (may be null).
    // touched (may be null): the folder left, the stash folder entered and the stash folders made
    // are recorded there.
    static void MovePathToStash(const RestoreFolders& folders, std::string_view target, std::string_view stash,
                                posix::MoveWarnings* warnings = nullptr, RestoreTouchedFolders* touched = nullptr);
    // Moves the stashed item back to target, creating the folders above it that are missing (a link
    // or file on the way: IoError posix::UnsafeLinkMessage), by a copy where the two lie on different
    // file systems (what it could not keep goes to warnings, which may be null). Throws. working
    // (may be null): the folder entered and the folders made on the way are recorded there.
    static void MoveFromStashBack(const RestoreFolders& folders, std::string_view stash, std::string_view target,
                                  posix::MoveWarnings* warnings = nullptr, PendingFolderSyncs* working = nullptr);
};

} // namespace kavel
