#include "core/Features/Restore/RestorePathOps.h"

#include <cerrno>

#include "core/Common/Errors.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/SafeFs.h"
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
// are missing. Mostly it is there already, and one call opens it.
posix::UniqueFd OpenOrMakeFolder(int dirFd, const std::string& dirPath, std::string_view relative) {
    if (auto folder = posix::TryOpenFolderNoLinks(dirFd, relative, Below(dirPath, relative))) return std::move(*folder);
    return posix::OpenFolderBeneath(dirFd, dirPath, relative, true);
}

} // namespace

std::string RestoreFolders::TargetPath(std::string_view relative) const { return Below(Root, relative); }
std::string RestoreFolders::StashPath(std::string_view relative) const { return Below(Stash, relative); }

void RestorePathOps::TryDeletePathBestEffort(const std::string& path) noexcept {
    try {
        auto status = posix::Lstat(path);
        if (!status) return;
        if (status->kind == posix::FileKind::Directory) {
            posix::RemoveDirectory(path);
        } else {
            posix::RemoveFile(path);
        }
    } catch (...) {
    }
}

void RestorePathOps::TryDeleteAtBestEffort(int dirFd, const std::string& name) noexcept {
    try {
        auto status = posix::LstatAt(dirFd, name, name);
        if (!status) return;
        posix::UnlinkAt(dirFd, name, status->kind == posix::FileKind::Directory, name);
    } catch (...) {
    }
}

void RestorePathOps::TryDeleteDirectoryRecursive(const std::string& path) noexcept {
    SafeFs::DeleteTreeNoFollowSymlink(path);
}

bool RestorePathOps::ExistsBeneath(int dirFd, std::string_view relative, const std::string& pathForErrors) {
    const posix::BeneathEntry entry = posix::ProbeBeneath(dirFd, relative, pathForErrors);
    if (entry.kind == posix::BeneathKind::Link) return entry.offending == relative;
    return entry.kind != posix::BeneathKind::Missing;
}

void RestoreStashOps::MovePathToStash(const RestoreFolders& folders, std::string_view target, std::string_view stash) {
    const auto [targetFolder, targetName] = RestoreRecordRules::SplitParent(target);
    const auto [stashFolder, stashName] = RestoreRecordRules::SplitParent(stash);
    const std::string targetPath = folders.TargetPath(target);
    const std::string stashPath = folders.StashPath(stash);
    const posix::UniqueFd from =
        OpenExistingFolder(folders.RootFd.Get(), targetFolder, folders.TargetPath(targetFolder));
    const posix::UniqueFd to = OpenOrMakeFolder(folders.StashFd.Get(), folders.Stash, stashFolder);
    // A file or link on another file system is copied into the stash; a folder there is refused by
    // the move itself, which changes nothing then.
    if (posix::RenameNoReplaceAt(from.Get(), std::string(targetName), to.Get(), std::string(stashName), stashPath,
                                 targetPath) == posix::RenameResult::TargetExists) {
        throw IoError("Cannot move '" + targetPath + "' to the stash because '" + stashPath + "' already exists.");
    }
}

void RestoreStashOps::MoveFromStashBack(const RestoreFolders& folders, std::string_view stash,
                                        std::string_view target) {
    const auto [targetFolder, targetName] = RestoreRecordRules::SplitParent(target);
    const auto [stashFolder, stashName] = RestoreRecordRules::SplitParent(stash);
    const std::string targetPath = folders.TargetPath(target);
    const std::string stashPath = folders.StashPath(stash);
    const posix::UniqueFd from =
        OpenExistingFolder(folders.StashFd.Get(), stashFolder, folders.StashPath(stashFolder));
    const posix::UniqueFd to = OpenOrMakeFolder(folders.RootFd.Get(), folders.Root, targetFolder);
    if (posix::RenameNoReplaceAt(from.Get(), std::string(stashName), to.Get(), std::string(targetName), targetPath,
                                 stashPath) == posix::RenameResult::TargetExists) {
        throw IoError("Cannot move '" + stashPath + "' back because '" + targetPath + "' already exists.");
    }
}

} // namespace kavel
