#include "core/Features/Gc/GcSnapshotFolderSweep.h"

#include <optional>
#include <vector>

#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/KavelSpaceNameRules.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/RandomHex.h"
#include "core/Common/Sqlite.h"
#include "core/Features/Notes/NoteService.h"
#include "core/Features/Space/SpaceService.h"

namespace kavel {

namespace {

constexpr std::string_view kNoteFileName = "note.md";

// Whether the manifest names a snapshot, as a row of any status or as a tombstone.
class SnapshotRows {
public:
    explicit SnapshotRows(const std::string& manifestDbPath)
        : m_connection(SqliteConnection::Open(manifestDbPath, SqliteOpenMode::ReadOnly)) {
        m_connection.SetBusyTimeout(5000);
        m_connection.Execute("PRAGMA query_only=ON;");
        m_rows = m_connection.Prepare("SELECT 1 FROM snapshots WHERE space = $space AND snapshot_id = $id LIMIT 1;");
        if (m_connection.TableExists("snapshot_tombstones")) {
            m_tombstones = m_connection.Prepare(
                "SELECT 1 FROM snapshot_tombstones WHERE space = $space AND snapshot_id = $id LIMIT 1;");
        }
    }

    bool Named(const std::string& space, const std::string& id) {
        return Hit(m_rows, space, id) || (m_tombstones && Hit(*m_tombstones, space, id));
    }

private:
    static bool Hit(SqliteStatement& statement, const std::string& space, const std::string& id) {
        statement.Reset();
        statement.Bind("$space", space).Bind("$id", id);
        const bool hit = statement.Step();
        statement.Reset();
        return hit;
    }

    SqliteConnection m_connection;
    SqliteStatement m_rows;
    std::optional<SqliteStatement> m_tombstones;
};

// The names of the real folders (never links) in an open folder.
std::vector<std::string> FolderNames(posix::DirectoryStream& folder, const std::string& path) {
    std::vector<std::string> names;
    while (auto entry = folder.Next()) {
        const auto status = posix::LstatAt(folder.Fd(), entry->name, path + "/" + entry->name);
        if (status && status->kind == posix::FileKind::Directory) names.push_back(entry->name);
    }
    return names;
}

// Moves the folder id of the open space folder into a new trash root of the space.
void MoveToTrash(const std::string& workspaceRoot, int spaceFd, const std::string& space, const std::string& id) {
    const std::string kavelRoot = KavelPaths::GetKavelRoot(workspaceRoot);
    const std::string trashSpace = "tmp/trash/" + space;
    const posix::UniqueFd trash = posix::OpenDirectoryBeneath(kavelRoot, trashSpace, true);
    const std::string trashPath = kavelRoot + "/" + trashSpace;
    std::string rootName = id;
    if (posix::ProbeBeneath(trash.Get(), rootName, trashPath + "/" + rootName).kind != posix::BeneathKind::Missing) {
        rootName += "_" + RandomHex::Create32();
    }
    const std::string rootPath = trashPath + "/" + rootName;
    const posix::UniqueFd root = posix::OpenFolderBeneath(trash.Get(), trashPath, rootName, true);
    posix::RenameNoReplaceAt(spaceFd, id, root.Get(), "snapshot-dir", rootPath + "/snapshot-dir");
}

} // namespace

GcSnapshotFolderSweep::Result GcSnapshotFolderSweep::Run(const std::string& workspaceRoot,
                                                         const CancellationToken& token) {
    Result result;
    try {
        token.ThrowIfCancellationRequested();
        const std::string journal = KavelPaths::GetTempRoot(workspaceRoot) + "/" + SpaceService::kRenameJournalFileName;
        if (posix::Lstat(journal)) return result;
        const std::string manifest = KavelPaths::GetManifestDbPath(workspaceRoot);
        if (!posix::Lstat(manifest)) return result;
        SnapshotRows rows(manifest);

        const std::string snapshotsRoot = KavelPaths::GetSnapshotsRoot(workspaceRoot);
        const posix::UniqueFd kavel = posix::OpenDirectory(KavelPaths::GetKavelRoot(workspaceRoot));
        auto snapshots = posix::DirectoryStream::OpenAt(kavel.Get(), KavelPaths::GetFileName(snapshotsRoot),
                                                        snapshotsRoot);
        for (const auto& space : FolderNames(snapshots, snapshotsRoot)) {
            token.ThrowIfCancellationRequested();
            if (!KavelSpaceNameRules::IsValid(space) || space.starts_with(SpaceService::kRenameTempPrefix)) continue;
            const std::string spacePath = snapshotsRoot + "/" + space;
            try {
                auto spaceFolder = posix::DirectoryStream::OpenAt(snapshots.Fd(), space, spacePath);
                for (const auto& id : FolderNames(spaceFolder, spacePath)) {
                    token.ThrowIfCancellationRequested();
                    try {
                        if (!rows.Named(space, id)) {
                            MoveToTrash(workspaceRoot, spaceFolder.Fd(), space, id);
                            ++result.FoldersTrashed;
                        } else {
                            const std::string folderPath = spacePath + "/" + id;
                            auto folder = posix::DirectoryStream::OpenAt(spaceFolder.Fd(), id, folderPath);
                            result.NoteTempFilesRemoved +=
                                NoteService::RemoveLeftoverTemporaryFiles(folder.Fd(), folderPath, kNoteFileName);
                        }
                    } catch (const OperationCanceledError&) {
                        throw;
                    } catch (...) {
                        // This folder stays as it is; the next one is looked at.
                    }
                }
            } catch (const OperationCanceledError&) {
                throw;
            } catch (...) {
            }
        }
    } catch (const OperationCanceledError&) {
        throw;
    } catch (...) {
        // Best effort: what is left stays for the next run.
    }
    return result;
}

} // namespace kavel
