#include "core/Features/Delete/SnapshotTrashRecovery.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotKeyLookup.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotNames.h"

namespace kavel {

namespace {

constexpr const char* kStagedName = "snapshot-dir";

bool IsHex32(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Every listing, look, removal and move of the recovery reaches its folders below the workspace root
// without following a link at any name: the trash's folders, and the snapshot folders the staged
// ones go back to, may have been swapped for links by another program.
void RemoveIfEmpty(const std::string& root, const std::string& path) noexcept { SafeFs::RemoveEmptyFolderBelow(root, path); }

// The folder at path below root; nothing where it is missing, or where it or a folder on the way is
// a link or no folder.
std::optional<posix::UniqueFd> OpenFolderBelow(const std::string& root, const std::string& path) {
    try {
        const posix::UniqueFd top = posix::OpenDirectory(root);
        return posix::TryOpenFolderNoLinks(top.Get(), PathText::RelativeBelow(root, path), path);
    } catch (const IoError&) {
        return std::nullopt;
    }
}

// The folder name of the open folder dirFd, opened without following a link; nothing for anything
// else.
std::optional<posix::UniqueFd> OpenChild(int dirFd, const std::string& name, const std::string& path) {
    try {
        return posix::TryOpenFolderNoLinks(dirFd, name, path);
    } catch (const IoError&) {
        return std::nullopt;
    }
}

// Whether target, reached below root, is free for the folder staged (name in the open trash root
// trashRootFd), or holds only what a move into the trash that copied left of it. A link on the way
// throws IoError.
bool TargetGivesWay(const std::string& root, const std::string& target, int trashRootFd, const std::string& staged) {
    const auto parent = posix::TryOpenParentBeneath(root, target);
    if (!parent) return true;
    return !posix::LstatAt(parent->first.Get(), parent->second, target) ||
           posix::IsMoveRemainderAt(parent->first.Get(), parent->second, trashRootFd, staged);
}

// Removes what a move into the trash that copied left at target, both reached below root.
void RemoveMoveRemainder(const std::string& root, const std::string& target, const std::string& staged) {
    const auto parent = posix::TryOpenParentBeneath(root, target);
    const auto copy = posix::TryOpenParentBeneath(root, staged);
    if (!parent || !copy) return;
    posix::RemoveMoveRemainderAt(parent->first.Get(), parent->second, target, copy->first.Get(), copy->second, staged);
}

// Moves the staged folder back to target (whose folders are made where missing), never replacing.
bool MoveBack(const std::string& root, const std::string& staged, const std::string& target) {
    const posix::UniqueFd to =
        posix::OpenDirectoryBeneath(root, PathText::RelativeBelow(root, PathText::GetDirectoryName(target)), true);
    const auto from = posix::TryOpenParentBeneath(root, staged);
    if (!from) return false;
    return posix::RenameNoReplaceAt(from->first.Get(), from->second, to.Get(), PathText::GetFileName(target), target,
                                    staged) == posix::RenameResult::Moved;
}

// Whether anything stands at path below root; true where a link on the way keeps it from being
// looked at (what stands there is kept).
bool StandsBelow(const std::string& root, const std::string& path) noexcept {
    try {
        const auto parent = posix::TryOpenParentBeneath(root, path);
        return parent && posix::LstatAt(parent->first.Get(), parent->second, path).has_value();
    } catch (...) {
        return true;
    }
}

// Removes what a copy into the trash that was cut short left beside staged.
void RemoveInterruptedCopy(const std::string& root, const std::string& staged) noexcept {
    try {
        if (const auto folder = posix::TryOpenParentBeneath(root, staged)) {
            posix::RemoveInterruptedMoveCopyAt(folder->first.Get(), folder->second);
        }
    } catch (...) {
        // a link on the way: nothing is removed through it
    }
}

// What the recovery asks of manifest.db about one trash root's (space, id).
class TrashRootNames {
public:
    TrashRootNames(SqliteConnection& connection, SnapshotTrashRecovery::Names names)
        : m_connection(connection), m_names(names) {
        if (names == SnapshotTrashRecovery::Names::All) {
            m_all = ManifestSnapshotNames::Read(connection, CancellationToken::None());
        }
    }

    // Whether the root belongs to the recovery: anything names its folder (All), or its own row,
    // found through the key and backed by the table, still exists (OwnRows).
    bool Names(const std::string& space, const std::string& id) {
        return m_names == SnapshotTrashRecovery::Names::All ? m_all.NamesFolder(space, id, false) : HasOwnRow(space, id);
    }

    bool HasOwnRow(const std::string& space, const std::string& id) {
        if (m_names == SnapshotTrashRecovery::Names::All) return m_all.HasRow(space, id);
        return ManifestSnapshotKeyLookup::Find(m_connection, "snapshots", space, id).Outcome ==
               ManifestSnapshotKeyLookup::Answer::Found;
    }

private:
    SqliteConnection& m_connection;
    SnapshotTrashRecovery::Names m_names;
    ManifestSnapshotNames m_all;
};

} // namespace

std::vector<SnapshotTrashRecovery::Interrupted> SnapshotTrashRecovery::FindInterruptedDeletes(
    const std::string& workspaceRoot, Names which) {
    std::vector<Interrupted> found;
    const std::string root = PathText::NormalizeRoot(workspaceRoot);
    const std::string trash = KavelPaths::GetTempRoot(workspaceRoot) + "/trash";
    const auto trashFd = OpenFolderBelow(root, trash);
    if (!trashFd) return found;
    const std::string manifest = KavelPaths::GetManifestDbPath(workspaceRoot);
    if (!posix::Lstat(manifest)) return found;
    SqliteConnection connection = SqliteConnection::Open(manifest, SqliteOpenMode::ReadOnly);
    connection.SetBusyTimeout(5000);
    TrashRootNames names(connection, which);

    for (const auto& spaceEntry : posix::ListDirectoryAt(trashFd->Get(), trash)) {
        const std::string spaceFolder = trash + "/" + spaceEntry.name;
        const auto spaceFd = OpenChild(trashFd->Get(), spaceEntry.name, spaceFolder);
        if (!spaceFd) continue;
        for (const auto& rootEntry : posix::ListDirectoryAt(spaceFd->Get(), spaceFolder)) {
            Interrupted item;
            item.Space = spaceEntry.name;
            item.TrashRoot = spaceFolder + "/" + rootEntry.name;
            const auto trashRootFd = OpenChild(spaceFd->Get(), rootEntry.name, item.TrashRoot);
            if (!trashRootFd) continue;
            // The trash root is <id> or <id>_<32 hex> (a second deletion of the same id).
            item.SnapshotId = rootEntry.name;
            if (!names.Names(item.Space, item.SnapshotId)) {
                const auto cut = item.SnapshotId.rfind('_');
                if (cut == std::string::npos || !IsHex32(std::string_view(item.SnapshotId).substr(cut + 1))) continue;
                item.SnapshotId.resize(cut);
                if (!names.Names(item.Space, item.SnapshotId)) continue;
            }
            item.StagedFolder = item.TrashRoot + "/" + kStagedName;
            // Only its own row takes a folder back; one that a row of another space names stays
            // in the trash, kept.
            const bool ownRow = names.HasOwnRow(item.Space, item.SnapshotId);
            try {
                item.Target = KavelPaths::GetSnapshotIdPath(workspaceRoot, item.Space, item.SnapshotId);
                // What a move into the trash that had to copy left of the folder, when it was cut
                // short once its copy was whole here, gives way to that copy.
                item.CanMoveBack = ownRow && OpenChild(trashRootFd->Get(), kStagedName, item.StagedFolder) &&
                                   TargetGivesWay(root, item.Target, trashRootFd->Get(), kStagedName);
            } catch (const ArgumentError&) {
                item.Target.clear();
            } catch (const IoError&) {
                item.CanMoveBack = false;
            }
            found.push_back(std::move(item));
        }
    }
    return found;
}

SnapshotTrashRecovery::Result SnapshotTrashRecovery::HealInterruptedDeletes(const std::string& workspaceRoot,
                                                                             Names which) {
    Result result;
    const std::string root = PathText::NormalizeRoot(workspaceRoot);
    std::vector<std::string> spaceFolders;
    for (const Interrupted& item : FindInterruptedDeletes(workspaceRoot, which)) {
        spaceFolders.push_back(PathText::GetDirectoryName(item.TrashRoot));
        bool moved = false;
        try {
            if (item.CanMoveBack) {
                RemoveMoveRemainder(root, item.Target, item.StagedFolder);
                moved = MoveBack(root, item.StagedFolder, item.Target);
            }
        } catch (const IoError&) {
            moved = false;
        }
        if (!moved) {
            // A copy into the trash that was cut short holds nothing the folder lacks.
            RemoveInterruptedCopy(root, item.StagedFolder);
            RemoveIfEmpty(root, item.TrashRoot);
            if (StandsBelow(root, item.TrashRoot)) result.LiveTrashRoots.push_back(item.TrashRoot);
            continue;
        }
        ++result.Restored;
        SafeFs::DeleteTreeBelow(root, item.TrashRoot);
    }
    for (const auto& folder : spaceFolders) RemoveIfEmpty(root, folder);
    RemoveIfEmpty(root, KavelPaths::GetTempRoot(workspaceRoot) + "/trash");
    return result;
}

} // namespace kavel
