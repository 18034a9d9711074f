#include "core/Features/Delete/SnapshotTrashRecovery.h"

#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/SafeFs.h"
#include "core/Common/Sqlite.h"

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

} // namespace

SnapshotTrashRecovery::Result SnapshotTrashRecovery::HealInterruptedDeletes(const std::string& workspaceRoot) {
    Result result;
    const std::string trash = KavelPaths::GetTempRoot(workspaceRoot) + "/trash";
    if (!IsRealFolder(trash)) return result;
    const std::string manifest = KavelPaths::GetManifestDbPath(workspaceRoot);
    if (!posix::Lstat(manifest)) return result;
    SqliteConnection connection = SqliteConnection::Open(manifest, SqliteOpenMode::ReadOnly);
    connection.SetBusyTimeout(5000);
    auto rowExists = connection.Prepare("SELECT 1 FROM snapshots WHERE space = $space AND snapshot_id = $id LIMIT 1;");
    auto exists = [&](const std::string& space, const std::string& id) {
        rowExists.Reset();
        rowExists.Bind("$space", space).Bind("$id", id);
        const bool found = rowExists.Step();
        rowExists.Reset();
        return found;
    };

    for (const auto& spaceEntry : posix::ListDirectory(trash)) {
        const std::string spaceFolder = trash + "/" + spaceEntry.name;
        if (!IsRealFolder(spaceFolder)) continue;
        for (const auto& rootEntry : posix::ListDirectory(spaceFolder)) {
            const std::string trashRoot = spaceFolder + "/" + rootEntry.name;
            if (!IsRealFolder(trashRoot)) continue;
            // The trash root is <id> or <id>_<32 hex> (a second deletion of the same id).
            std::string id = rootEntry.name;
            if (!exists(spaceEntry.name, id)) {
                const auto cut = id.rfind('_');
                if (cut == std::string::npos || !IsHex32(std::string_view(id).substr(cut + 1))) continue;
                id.resize(cut);
                if (!exists(spaceEntry.name, id)) continue;
            }
            const std::string staged = trashRoot + "/snapshot-dir";
            std::string target;
            try {
                target = KavelPaths::GetSnapshotIdPath(workspaceRoot, spaceEntry.name, id);
            } catch (const ArgumentError&) {
                result.LiveTrashRoots.push_back(trashRoot);
                continue;
            }
            bool moved = false;
            try {
                if (IsRealFolder(staged) && !posix::Lstat(target)) {
                    posix::MakeDirectories(KavelPaths::GetDirectoryName(target));
                    moved = posix::RenameNoReplace(staged, target) == posix::RenameResult::Moved;
                }
            } catch (const IoError&) {
                moved = false;
            }
            if (!moved) {
                result.LiveTrashRoots.push_back(trashRoot);
                continue;
            }
            ++result.Restored;
            SafeFs::DeleteTreeNoFollowSymlink(trashRoot);
        }
        RemoveIfEmpty(spaceFolder);
    }
    RemoveIfEmpty(trash);
    return result;
}

} // namespace kavel
