#include "core/Features/Restore/RestorePathOps.h"

#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/SafeFs.h"
#include "core/Features/Extract/ExtractExecutor.h"
#include "core/Common/KavelPaths.h"

namespace kavel {

namespace {

posix::RenameResult Move(const std::string& from, const std::string& to, posix::MoveWarnings* warnings) {
    return warnings ? posix::RenameNoReplace(from, to, *warnings) : posix::RenameNoReplace(from, to);
}

} // namespace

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

void RestoreStashOps::MovePathToStash(const std::string& targetPath, const std::string& stashPath,
                                      posix::MoveWarnings* warnings) {
    posix::MakeDirectories(KavelPaths::GetDirectoryName(stashPath));
    // A file or link on another file system is copied into the stash; a folder there is refused by
    // the move itself, which changes nothing then.
    if (Move(targetPath, stashPath, warnings) == posix::RenameResult::TargetExists) {
        throw IoError("Cannot move '" + targetPath + "' to the stash because '" + stashPath + "' already exists.");
    }
}

void RestoreStashOps::MoveFromStashBack(const RestoreMovedItem& item, posix::MoveWarnings* warnings) {
    if (Move(item.StashPath, item.TargetPath, warnings) == posix::RenameResult::TargetExists) {
        throw IoError("Cannot move '" + item.StashPath + "' back because '" + item.TargetPath + "' already exists.");
    }
}

} // namespace kavel
