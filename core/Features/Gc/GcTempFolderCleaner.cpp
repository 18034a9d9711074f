#include "core/Features/Gc/GcTempFolderCleaner.h"

#include <algorithm>

#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Space/SpaceService.h"

namespace kavel {

namespace {

// Every folder below .kavel/tmp is opened below its parent's descriptor, without following a link,
// and everything in it is listed, judged and removed through its own descriptor: a folder swapped
// for a link after it was listed is never entered, and no path is named again through it.

std::optional<posix::FileKind> KindAt(int dirFd, const std::string& name) {
    try {
        const auto status = posix::LstatAt(dirFd, name, name);
        if (!status) return std::nullopt;
        return status->kind;
    } catch (...) {
        return std::nullopt;
    }
}

// The folder name of the open folder dirFd; nothing when it is missing, a link, no folder or cannot
// be opened.
std::optional<posix::UniqueFd> OpenFolderAt(int dirFd, const std::string& name) {
    try {
        return posix::TryOpenFolderNoLinks(dirFd, name, name);
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<posix::DirEntry> ListBestEffort(int folderFd) {
    try {
        return posix::ListDirectoryAt(folderFd, ".");
    } catch (...) {
        return {};
    }
}

// Removes the empty folders below the open folder folderFd (never following links); it stays.
void PruneEmptyFolders(int folderFd, const CancellationToken& token) {
    for (const auto& entry : ListBestEffort(folderFd)) {
        token.ThrowIfCancellationRequested();
        const auto child = OpenFolderAt(folderFd, entry.name);
        if (!child) continue;
        PruneEmptyFolders(child->Get(), token);
        SafeFs::RemoveEmptyFolderAt(folderFd, entry.name);
    }
}

// A repair run folder keeps everything while its write phase may be unfinished (the next run needs
// it); once that phase is over only its quarantine (the replaced originals) stays.
void ClearRepairRuns(int runsFd, const std::optional<SafeFs::FolderId>& keep, const CancellationToken& token) {
    for (const auto& runEntry : ListBestEffort(runsFd)) {
        token.ThrowIfCancellationRequested();
        const auto run = OpenFolderAt(runsFd, runEntry.name);
        if (!run) {
            if (KindAt(runsFd, runEntry.name) != posix::FileKind::Directory) {
                SafeFs::DeleteTreeAt(runsFd, runEntry.name);  // a link goes as a link
            }
            continue;
        }
        if (KindAt(run->Get(), KavelPaths::kRepairRunWritePhaseMarker) == posix::FileKind::Regular) {
            PruneEmptyFolders(run->Get(), token);
            continue;
        }
        for (const auto& entry : ListBestEffort(run->Get())) {
            const auto quarantine =
                entry.name == KavelPaths::kRepairRunQuarantineFolder ? OpenFolderAt(run->Get(), entry.name) : std::nullopt;
            if (quarantine) {
                PruneEmptyFolders(quarantine->Get(), token);
                SafeFs::RemoveEmptyFolderAt(run->Get(), entry.name);
            } else {
                SafeFs::DeleteTreeAtKeeping(run->Get(), entry.name, keep);
            }
        }
        SafeFs::RemoveEmptyFolderAt(runsFd, runEntry.name);
    }
}

// trashPath: the path of the trash folder open at trashFd, as the live roots name what is in it.
void ClearTrash(int trashFd, const std::string& trashPath, const std::vector<std::string>& live,
                const std::optional<SafeFs::FolderId>& keep, const CancellationToken& token) {
    for (const auto& spaceEntry : ListBestEffort(trashFd)) {
        token.ThrowIfCancellationRequested();
        const auto space = OpenFolderAt(trashFd, spaceEntry.name);
        if (!space) {
            if (KindAt(trashFd, spaceEntry.name) != posix::FileKind::Directory) {
                SafeFs::DeleteTreeAt(trashFd, spaceEntry.name);
            }
            continue;
        }
        for (const auto& rootEntry : ListBestEffort(space->Get())) {
            token.ThrowIfCancellationRequested();
            const std::string trashRoot = trashPath + "/" + spaceEntry.name + "/" + rootEntry.name;
            if (std::find(live.begin(), live.end(), trashRoot) != live.end()) continue;
            SafeFs::DeleteTreeAtKeeping(space->Get(), rootEntry.name, keep);
        }
        SafeFs::RemoveEmptyFolderAt(trashFd, spaceEntry.name);
    }
}

} // namespace

void GcTempFolderCleaner::Clear(const std::string& workspaceRoot, const std::optional<SafeFs::FolderId>& keep,
                                const std::vector<std::string>& liveTrashRoots, const CancellationToken& token) {
    try {
        token.ThrowIfCancellationRequested();
        const std::string tempRoot = KavelPaths::GetTempRoot(workspaceRoot);
        const std::string root = PathText::NormalizeRoot(workspaceRoot);
        const posix::UniqueFd rootFd = posix::OpenDirectory(root);
        const auto temp = OpenFolderAt(rootFd.Get(), PathText::RelativeBelow(root, tempRoot));
        if (!temp) return;
        for (const auto& entry : ListBestEffort(temp->Get())) {
            token.ThrowIfCancellationRequested();
            const auto kind = KindAt(temp->Get(), entry.name);
            if (!kind) continue;
            const auto folder = *kind == posix::FileKind::Directory ? OpenFolderAt(temp->Get(), entry.name) : std::nullopt;
            if (!folder) {
                if (entry.name == SpaceService::kRenameJournalFileName && *kind == posix::FileKind::Regular) continue;
                if (*kind != posix::FileKind::Directory) SafeFs::DeleteTreeAt(temp->Get(), entry.name);  // a link goes as a link
                continue;
            }
            if (entry.name == KavelPaths::kTempRestoreStashFolder || entry.name == KavelPaths::kTempRestoreJournalFolder) {
                PruneEmptyFolders(folder->Get(), token);
            } else if (entry.name == KavelPaths::kTempRepairRunFolder) {
                ClearRepairRuns(folder->Get(), keep, token);
            } else if (entry.name == KavelPaths::kTempRepairFolder) {
                for (const auto& child : ListBestEffort(folder->Get())) {
                    const auto rollback = child.name == KavelPaths::kRepairRollbackFolder
                                              ? OpenFolderAt(folder->Get(), child.name)
                                              : std::nullopt;
                    if (rollback) {
                        PruneEmptyFolders(rollback->Get(), token);
                    } else {
                        SafeFs::DeleteTreeAtKeeping(folder->Get(), child.name, keep);
                    }
                }
            } else if (entry.name == KavelPaths::kTempGcFolder) {
                for (const auto& child : ListBestEffort(folder->Get())) {
                    SafeFs::DeleteTreeAtKeeping(folder->Get(), child.name, keep);
                }
            } else if (entry.name == KavelPaths::kTempTrashFolder) {
                ClearTrash(folder->Get(), tempRoot + "/" + entry.name, liveTrashRoots, keep, token);
                SafeFs::RemoveEmptyFolderAt(temp->Get(), entry.name);
            } else {
                SafeFs::DeleteTreeAtKeeping(temp->Get(), entry.name, keep);
            }
        }
    } catch (...) {
        // Best effort: a failure or a cancellation ends the clean-up; the run checks its token next.
    }
}

} // namespace kavel
