/*
 * Moves snapshot folders that the manifest does not name into their space's trash, and clears
 * leftover temporary note files out of the folders it does name. Run first reads the names from
 * the manifest database and closes it, then walks the spaces and their folders against that list.
 * Errors are contained at the level where they occur, a folder, a space or the whole sweep, while
 * cancellation passes through all of them.
 */
#include "core/Features/Gc/GcSnapshotFolderSweep.h"

#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/RandomHex.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/KavelSpaceNameRules.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotNames.h"
#include "core/Features/Notes/NoteService.h"
#include "core/Features/Space/SpaceService.h"

namespace kavel {

namespace {

constexpr std::string_view kNoteFileName = "note.md";

// The names of the real folders (never links) in an open folder.
std::vector<std::string> FolderNames(posix::DirectoryStream& folder, const std::string& path) {
    // The names are gathered in full before the caller acts on them, because it moves folders out
    // of the directory being listed, and a listing that changes midway may or may not show the
    // changed entries.
    std::vector<std::string> names;
    while (auto entry = folder.Next()) {
        // Lstat does not follow links, so a link to a folder is left out, as is an entry without a
        // status.
        const auto status = posix::LstatAt(folder.Fd(), entry->name, path + "/" + entry->name);
        if (status && status->kind == posix::FileKind::Directory) names.push_back(entry->name);
    }
    return names;
}

// Moves the folder id of the open space folder into a new trash root of the space.
void MoveToTrash(const std::string& workspaceRoot, int spaceFd, const std::string& space, const std::string& id) {
    const std::string kavelRoot = KavelPaths::GetKavelRoot(workspaceRoot);
    const std::string trashSpace = std::string(KavelPaths::kTrashBelowKavel) + "/" + space;
    const posix::UniqueFd trash = posix::OpenDirectoryBeneath(kavelRoot, trashSpace, true);
    const std::string trashPath = kavelRoot + "/" + trashSpace;
    std::string rootName = id;
    // An id already present in the trash gets a random suffix, so an earlier trashed folder with
    // the same id is kept apart.
    if (posix::ProbeBeneath(trash.Get(), rootName, trashPath + "/" + rootName).kind != posix::BeneathKind::Missing) {
        rootName += "_" + RandomHex::Create32();
    }
    const std::string rootPath = trashPath + "/" + rootName;
    const posix::UniqueFd root = posix::OpenFolderBeneath(trash.Get(), trashPath, rootName, true);
    // A single rename relative to the two open folders moves the contents as a whole, under the
    // fixed name "snapshot-dir". It fails rather than replace something already there.
    posix::RenameNoReplaceAt(spaceFd, id, root.Get(), "snapshot-dir", rootPath + "/snapshot-dir",
                             KavelPaths::GetSnapshotIdPath(workspaceRoot, space, id));
}

} // namespace

GcSnapshotFolderSweep::Result GcSnapshotFolderSweep::Run(const std::string& workspaceRoot,
                                                         const CancellationToken& token) {
    Result result;
    try {
        token.ThrowIfCancellationRequested();
        const std::string journal = KavelPaths::GetTempRoot(workspaceRoot) + "/" + SpaceService::kRenameJournalFileName;
        // While a rename journal exists, folders and manifest may disagree about a space's name,
        // and snapshots still in use could look unnamed, so nothing is touched.
        if (posix::Lstat(journal)) return result;
        const std::string manifest = KavelPaths::GetManifestDbPath(workspaceRoot);
        // Without a manifest there is nothing to compare with, and every folder would look
        // unnamed.
        if (!posix::Lstat(manifest)) return result;
        SqliteConnection connection = SqliteConnection::Open(manifest, SqliteOpenMode::ReadOnly);
        connection.SetBusyTimeout(5000);
        connection.Execute("PRAGMA query_only=ON;");
        // If opening or reading the database fails, the outer handler ends the sweep before any
        // folder is moved, so an incomplete list of names is never acted on.
        const ManifestSnapshotNames names = ManifestSnapshotNames::Read(connection, token);
        connection.Close();

        const std::string snapshotsRoot = KavelPaths::GetSnapshotsRoot(workspaceRoot);
        const posix::UniqueFd kavel = posix::OpenDirectory(KavelPaths::GetKavelRoot(workspaceRoot));
        auto snapshots = posix::DirectoryStream::OpenAt(kavel.Get(), PathText::GetFileName(snapshotsRoot),
                                                        snapshotsRoot);
        for (const auto& space : FolderNames(snapshots, snapshotsRoot)) {
            token.ThrowIfCancellationRequested();
            // Skips names that are not valid spaces and folders with the temporary prefix of a
            // space rename.
            if (!KavelSpaceNameRules::IsValid(space) || space.starts_with(SpaceService::kRenameTempPrefix)) continue;
            const std::string spacePath = snapshotsRoot + "/" + space;
            try {
                auto spaceFolder = posix::DirectoryStream::OpenAt(snapshots.Fd(), space, spacePath);
                for (const auto& id : FolderNames(spaceFolder, spacePath)) {
                    token.ThrowIfCancellationRequested();
                    try {
                        if (!names.NamesFolder(space, id, true)) {
                            MoveToTrash(workspaceRoot, spaceFolder.Fd(), space, id);
                            // Counted after the move returned, so a folder whose move failed is
                            // not included: of three unnamed folders with one failure, the result
                            // says 2.
                            ++result.FoldersTrashed;
                        } else {
                            const std::string folderPath = spacePath + "/" + id;
                            auto folder = posix::DirectoryStream::OpenAt(spaceFolder.Fd(), id, folderPath);
                            result.NoteTempFilesRemoved +=
                                NoteService::RemoveLeftoverTemporaryFiles(folder.Fd(), folderPath, kNoteFileName);
                        }
                    } catch (const OperationCanceledError&) {
                        // Rethrown ahead of the catch-all, which would otherwise swallow the
                        // cancellation and go on with the next folder.
                        throw;
                    } catch (...) {
                        // This folder stays as it is; the next one is looked at.
                    }
                }
            } catch (const OperationCanceledError&) {
                throw;
            } catch (...) {
                // a space folder that cannot be listed stays as it is; the next space is looked at
            }
        }
    } catch (const OperationCanceledError&) {
        throw;
    } catch (...) {
        // Best effort: what is left stays for the next run.
    }
    // Also reached after a swallowed error, with the counts gathered up to then; a caller can't
    // tell from the result that the sweep stopped early.
    return result;
}

} // namespace kavel
