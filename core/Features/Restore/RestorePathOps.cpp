#include "core/Features/Restore/RestorePathOps.h"

#include <cerrno>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Features/Restore/RestoreRecordRules.h"

namespace kavel {

namespace {

std::string Below(const std::string& folder, std::string_view relative) {
    std::string path = folder;
    if (relative.empty()) return path;
    if (path.empty() || path.back() != '/') path += '/';
    path += relative;
    return path;
}

// The folder of relative below dirFd, which must exist as a real folder.
posix::UniqueFd OpenExistingFolder(int dirFd, std::string_view relative, const std::string& pathForErrors) {
    auto folder = posix::TryOpenFolderNoLinks(dirFd, relative, pathForErrors);
    if (!folder) posix::ThrowErrno(ENOENT, pathForErrors, true);
    return std::move(*folder);
}

// The folder of relative below dirFd (whose path is dirPath), made with the folders above it that
// are missing (each folder that got a new entry is recorded in made, when given). Mostly it is
// there already, and one call opens it.
posix::UniqueFd OpenOrMakeFolder(int dirFd, const std::string& dirPath, std::string_view relative,
                                 PendingFolderSyncs* made) {
    if (auto folder = posix::TryOpenFolderNoLinks(dirFd, relative, Below(dirPath, relative))) return std::move(*folder);
    if (!made) return posix::OpenFolderBeneath(dirFd, dirPath, relative, true);
    return posix::OpenFolderBeneath(dirFd, dirPath, relative, true,
                                    [made](const std::string& folder) { made->Add(folder); });
}

// Moves the entry from (relative below the open folder fromFd, whose path is fromRoot; the folder
// that holds it must exist) to to (relative below toFd, at toRoot; missing folders above it are
// made), never replacing anything there, and following no link on either side. The folder left is
// recorded in fromTouched, the folder entered and the folders made in toTouched (either may be null).
posix::RenameResult MoveBelow(int fromFd, const std::string& fromRoot, std::string_view from, int toFd,
                              const std::string& toRoot, std::string_view to, posix::MoveWarnings* warnings,
                              PendingFolderSyncs* fromTouched, PendingFolderSyncs* toTouched) {
    const auto [fromFolder, fromName] = RestoreRecordRules::SplitParent(from);
    const auto [toFolder, toName] = RestoreRecordRules::SplitParent(to);
    const posix::UniqueFd source = OpenExistingFolder(fromFd, fromFolder, Below(fromRoot, fromFolder));
    const posix::UniqueFd destination = OpenOrMakeFolder(toFd, toRoot, toFolder, toTouched);
    // Recorded before the move: a move that fails half way (a copy across file systems) may have
    // changed both folders.
    if (fromTouched) fromTouched->Add(Below(fromRoot, fromFolder));
    if (toTouched) toTouched->Add(Below(toRoot, toFolder));
    return posix::RenameNoReplaceAt(source.Get(), std::string(fromName), destination.Get(), std::string(toName),
                                    Below(toRoot, to), Below(fromRoot, from), warnings);
}

} // namespace

std::string RestoreFolders::TargetPath(std::string_view relative) const { return Below(Root, relative); }
std::string RestoreFolders::StashPath(std::string_view relative) const { return Below(Stash, relative); }

void RestorePathOps::TryDeleteAtBestEffort(int dirFd, const std::string& name) noexcept {
    try {
        auto status = posix::LstatAt(dirFd, name, name);
        if (!status) return;
        posix::UnlinkAt(dirFd, name, status->kind == posix::FileKind::Directory, name);
    } catch (...) {
        // noexcept by contract: what cannot be removed stays, and the undo goes on with its next step
    }
}

bool RestorePathOps::ExistsBeneath(int dirFd, std::string_view relative, const std::string& pathForErrors) {
    const posix::BeneathEntry entry = posix::ProbeBeneath(dirFd, relative, pathForErrors);
    if (entry.kind == posix::BeneathKind::Link) return entry.offending == relative;
    return entry.kind != posix::BeneathKind::Missing;
}

void RestoreStashOps::MovePathToStash(const RestoreFolders& folders, std::string_view target, std::string_view stash,
                                      posix::MoveWarnings* warnings, RestoreTouchedFolders* touched) {
    // A file or link on another file system is copied into the stash; a folder there is refused by
    // the move itself, which changes nothing then.
    if (MoveBelow(folders.RootFd.Get(), folders.Root, target, folders.StashFd.Get(), folders.Stash, stash, warnings,
                  touched ? &touched->Working : nullptr, touched ? &touched->RunFolders : nullptr) ==
        posix::RenameResult::TargetExists) {
        throw IoError("Cannot move '" + folders.TargetPath(target) + "' to the stash because '" +
                      folders.StashPath(stash) + "' already exists.");
    }
}

void RestoreStashOps::MoveFromStashBack(const RestoreFolders& folders, std::string_view stash,
                                        std::string_view target, posix::MoveWarnings* warnings,
                                        PendingFolderSyncs* working) {
    if (MoveBelow(folders.StashFd.Get(), folders.Stash, stash, folders.RootFd.Get(), folders.Root, target, warnings,
                  nullptr, working) ==
        posix::RenameResult::TargetExists) {
        throw IoError("Cannot move '" + folders.StashPath(stash) + "' back because '" + folders.TargetPath(target) +
                      "' already exists.");
    }
}

} // namespace kavel
