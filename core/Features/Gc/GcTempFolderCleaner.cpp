#include "core/Features/Gc/GcTempFolderCleaner.h"

#include <algorithm>

#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Space/SpaceService.h"

namespace kavel {

namespace {

std::optional<posix::FileKind> KindOf(const std::string& path) {
    try {
        const auto status = posix::Lstat(path);
        if (!status) return std::nullopt;
        return status->kind;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<posix::DirEntry> ListBestEffort(const std::string& path) {
    try {
        return posix::ListDirectory(path);
    } catch (...) {
        return {};
    }
}

void RemoveDirectoryIfEmpty(const std::string& path) noexcept {
    try {
        if (posix::ListDirectory(path).empty()) posix::RemoveDirectory(path);
    } catch (...) {
    }
}

// Removes the empty folders below path (never following links); path itself stays.
void PruneEmptyFolders(const std::string& path, const CancellationToken& token) {
    for (const auto& entry : ListBestEffort(path)) {
        token.ThrowIfCancellationRequested();
        const std::string child = path + "/" + entry.name;
        if (KindOf(child) != posix::FileKind::Directory) continue;
        PruneEmptyFolders(child, token);
        RemoveDirectoryIfEmpty(child);
    }
}

// A repair run folder keeps everything while its write phase may be unfinished (the next run needs
// it); once that phase is over only its quarantine (the replaced originals) stays.
void ClearRepairRuns(const std::string& runs, const CancellationToken& token) {
    for (const auto& runEntry : ListBestEffort(runs)) {
        token.ThrowIfCancellationRequested();
        const std::string run = runs + "/" + runEntry.name;
        if (KindOf(run) != posix::FileKind::Directory) {
            SafeFs::TryDeleteFile(run);  // a link goes as a link
            continue;
        }
        if (KindOf(run + "/" + KavelPaths::kRepairRunWritePhaseMarker) == posix::FileKind::Regular) {
            PruneEmptyFolders(run, token);
            continue;
        }
        for (const auto& entry : ListBestEffort(run)) {
            const std::string path = run + "/" + entry.name;
            if (entry.name == KavelPaths::kRepairRunQuarantineFolder && KindOf(path) == posix::FileKind::Directory) {
                PruneEmptyFolders(path, token);
                RemoveDirectoryIfEmpty(path);
            } else {
                SafeFs::DeleteTreeNoFollowSymlink(path);
            }
        }
        RemoveDirectoryIfEmpty(run);
    }
}

void ClearTrash(const std::string& trash, const std::vector<std::string>& live, const CancellationToken& token) {
    for (const auto& spaceEntry : ListBestEffort(trash)) {
        token.ThrowIfCancellationRequested();
        const std::string spaceFolder = trash + "/" + spaceEntry.name;
        if (KindOf(spaceFolder) != posix::FileKind::Directory) {
            SafeFs::DeleteTreeNoFollowSymlink(spaceFolder);
            continue;
        }
        for (const auto& rootEntry : ListBestEffort(spaceFolder)) {
            token.ThrowIfCancellationRequested();
            const std::string trashRoot = spaceFolder + "/" + rootEntry.name;
            if (std::find(live.begin(), live.end(), trashRoot) != live.end()) continue;
            SafeFs::DeleteTreeNoFollowSymlink(trashRoot);
        }
        RemoveDirectoryIfEmpty(spaceFolder);
    }
}

} // namespace

void GcTempFolderCleaner::Clear(const std::string& workspaceRoot, const std::string& keepRunFolder,
                                const std::vector<std::string>& liveTrashRoots, const CancellationToken& token) {
    try {
        token.ThrowIfCancellationRequested();
        const std::string tempRoot = KavelPaths::GetTempRoot(workspaceRoot);
        if (KindOf(tempRoot) != posix::FileKind::Directory) return;
        for (const auto& entry : ListBestEffort(tempRoot)) {
            token.ThrowIfCancellationRequested();
            const std::string path = tempRoot + "/" + entry.name;
            const auto kind = KindOf(path);
            if (!kind) continue;
            if (*kind != posix::FileKind::Directory) {
                if (entry.name == SpaceService::kRenameJournalFileName && *kind == posix::FileKind::Regular) continue;
                SafeFs::TryDeleteFile(path);  // a link goes as a link
                continue;
            }
            if (entry.name == KavelPaths::kTempRestoreStashFolder || entry.name == KavelPaths::kTempRestoreJournalFolder) {
                PruneEmptyFolders(path, token);
            } else if (entry.name == KavelPaths::kTempRepairRunFolder) {
                ClearRepairRuns(path, token);
            } else if (entry.name == KavelPaths::kTempRepairFolder) {
                for (const auto& child : ListBestEffort(path)) {
                    const std::string childPath = path + "/" + child.name;
                    if (child.name == KavelPaths::kRepairRollbackFolder && KindOf(childPath) == posix::FileKind::Directory) {
                        PruneEmptyFolders(childPath, token);
                    } else {
                        SafeFs::DeleteTreeNoFollowSymlink(childPath);
                    }
                }
            } else if (entry.name == KavelPaths::kTempGcFolder) {
                for (const auto& child : ListBestEffort(path)) {
                    const std::string childPath = path + "/" + child.name;
                    if (childPath != keepRunFolder) SafeFs::DeleteTreeNoFollowSymlink(childPath);
                }
            } else if (entry.name == KavelPaths::kTempTrashFolder) {
                ClearTrash(path, liveTrashRoots, token);
                RemoveDirectoryIfEmpty(path);
            } else {
                SafeFs::DeleteTreeNoFollowSymlink(path);
            }
        }
    } catch (...) {
        // Best effort: a failure or a cancellation ends the clean-up; the run checks its token next.
    }
}

} // namespace kavel
