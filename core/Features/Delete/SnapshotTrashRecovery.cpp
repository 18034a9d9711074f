#include "core/Features/Delete/SnapshotTrashRecovery.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotKeyLookup.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotNames.h"

namespace kavel {

namespace {

bool IsRealFolder(const std::string& path) {
    const auto status = posix::Lstat(path);
    return status && status->kind == posix::FileKind::Directory;
}

bool IsHex32(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void RemoveIfEmpty(const std::string& path) noexcept {
    try {
        if (IsRealFolder(path) && posix::ListDirectory(path).empty()) posix::RemoveDirectory(path);
    } catch (...) {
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
    const std::string trash = KavelPaths::GetTempRoot(workspaceRoot) + "/trash";
    if (!IsRealFolder(trash)) return found;
    const std::string manifest = KavelPaths::GetManifestDbPath(workspaceRoot);
    if (!posix::Lstat(manifest)) return found;
    SqliteConnection connection = SqliteConnection::Open(manifest, SqliteOpenMode::ReadOnly);
    connection.SetBusyTimeout(5000);
    TrashRootNames names(connection, which);

    for (const auto& spaceEntry : posix::ListDirectory(trash)) {
        const std::string spaceFolder = trash + "/" + spaceEntry.name;
        if (!IsRealFolder(spaceFolder)) continue;
        for (const auto& rootEntry : posix::ListDirectory(spaceFolder)) {
            Interrupted item;
            item.Space = spaceEntry.name;
            item.TrashRoot = spaceFolder + "/" + rootEntry.name;
            if (!IsRealFolder(item.TrashRoot)) continue;
            // The trash root is <id> or <id>_<32 hex> (a second deletion of the same id).
            item.SnapshotId = rootEntry.name;
            if (!names.Names(item.Space, item.SnapshotId)) {
                const auto cut = item.SnapshotId.rfind('_');
                if (cut == std::string::npos || !IsHex32(std::string_view(item.SnapshotId).substr(cut + 1))) continue;
                item.SnapshotId.resize(cut);
                if (!names.Names(item.Space, item.SnapshotId)) continue;
            }
            item.StagedFolder = item.TrashRoot + "/snapshot-dir";
            // Only its own row takes a folder back; one that a row of another space names stays
            // in the trash, kept.
            const bool ownRow = names.HasOwnRow(item.Space, item.SnapshotId);
            try {
                item.Target = KavelPaths::GetSnapshotIdPath(workspaceRoot, item.Space, item.SnapshotId);
                // What a move into the trash that had to copy left of the folder, when it was cut
                // short once its copy was whole here, gives way to that copy.
                item.CanMoveBack =
                    ownRow && IsRealFolder(item.StagedFolder) &&
                    (!posix::Lstat(item.Target) || posix::IsMoveRemainder(item.Target, item.StagedFolder));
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
    std::vector<std::string> spaceFolders;
    for (const Interrupted& item : FindInterruptedDeletes(workspaceRoot, which)) {
        spaceFolders.push_back(PathText::GetDirectoryName(item.TrashRoot));
        bool moved = false;
        try {
            if (item.CanMoveBack) {
                posix::RemoveMoveRemainder(item.Target, item.StagedFolder);
                posix::MakeDirectories(PathText::GetDirectoryName(item.Target));
                moved = posix::RenameNoReplace(item.StagedFolder, item.Target) == posix::RenameResult::Moved;
            }
        } catch (const IoError&) {
            moved = false;
        }
        if (!moved) {
            // A copy into the trash that was cut short holds nothing the folder lacks.
            posix::RemoveInterruptedMoveCopy(item.StagedFolder);
            RemoveIfEmpty(item.TrashRoot);
            if (posix::Lstat(item.TrashRoot)) result.LiveTrashRoots.push_back(item.TrashRoot);
            continue;
        }
        ++result.Restored;
        SafeFs::DeleteTreeNoFollowSymlink(item.TrashRoot);
    }
    for (const auto& folder : spaceFolders) RemoveIfEmpty(folder);
    RemoveIfEmpty(KavelPaths::GetTempRoot(workspaceRoot) + "/trash");
    return result;
}

} // namespace kavel
