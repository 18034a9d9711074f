#include "core/Features/Restore/RestorePathOps.h"

#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/SafeFs.h"
#include "core/Features/Extract/ExtractExecutor.h"
#include "core/Features/Restore/RestoreMovedStore.h"

namespace kavel {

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

void RestorePathOps::TryDeleteDirectoryRecursive(const std::string& path) noexcept {
    SafeFs::DeleteTreeNoFollowSymlink(path);
}

bool RestorePathOps::ExistsNoFollow(const std::string& path) noexcept {
    return ExtractExecutor::PathLexistsBestEffort(path);
}

bool RestoreStashOps::TryMovePathToStash(const std::string& targetPath, const std::string& stashPath,
                                         RestoreMovedStore& journal) {
    auto status = posix::Lstat(targetPath);
    if (!status) posix::ThrowErrno(2, targetPath);
    if (posix::RenameNoReplace(targetPath, stashPath) == posix::RenameResult::TargetExists) return false;
    // Recorded only once moved: a record whose move failed would make the rollback move someone
    // else's item to this target.
    journal.Add(RestoreMovedItem{targetPath, stashPath, status->kind == posix::FileKind::Directory});
    return true;
}

void RestoreStashOps::MovePathToStash(const std::string& targetPath, const std::string& stashPath,
                                      RestoreMovedStore& journal) {
    if (!TryMovePathToStash(targetPath, stashPath, journal)) {
        throw IoError("Cannot move '" + targetPath + "' to the stash because '" + stashPath + "' already exists.");
    }
}

void RestoreStashOps::MoveFromStashBack(const RestoreMovedItem& item) {
    if (posix::RenameNoReplace(item.StashPath, item.TargetPath) == posix::RenameResult::TargetExists) {
        throw IoError("Cannot move '" + item.StashPath + "' back because '" + item.TargetPath + "' already exists.");
    }
}

} // namespace kavel
