// Space operations and the journalled rename.
//
// Rename, in order (each journal phase is written after the step before it has finished):
//   1. checks: workspace, both names, pending-rename recovery, old space listed, names differ,
//      new name free (no folder, no live manifest rows), old folder present;
//   2. journal phase 0 (old, new, temporary folder name);
//   3. move the old folder to .kavel/snapshots/__tmp_rename_<hex>          -> phase 1
//   4. move the space's rows in manifest.db (one immediate transaction), then its repair sets in
//      repair.db with their fingerprints recomputed for the new name        -> phase 2
//   5. move the temporary folder to the new name                              -> phase 3
//   6. point "current" at the new name when it named the old one; delete the journal.
// A folder the file system will not rename (an overlay's lower layer) is moved by a copy; a crash
// once the copy is whole leaves the source (whole, or what is left of it while it is removed)
// beside that copy, which the recovery removes first, as it removes a copy cut short.
// Any failure in steps 3 to 6 runs the recovery, which moves the temporary folder forward or back
// depending on which name the manifest holds (or, when it holds neither, on the phase), moves the
// repair sets the same way (back only once phase 1 was reached), then lets
// the original failure escape. A rename interrupted by a crash is recovered the same way by the
// next rename, delete or create (and, through the commands, by space list, history and save). A
// recovery that cannot read the manifest's rows (busy, damaged or missing) changes nothing and
// keeps the journal; only without manifest.db, space folders that hold no snapshot still go by the
// phase. Delete and rename, after the recovery, remove what killed saves and fuses left pending
// (the check of the snapshot tables comes first), so that such leftovers do not block them. A
// rename checks repair.db's tables against their indexes before it moves anything.
#include "core/Features/Space/SpaceService.h"

#include <cerrno>
#include <cstdint>

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Fs/PathProbe.h"
#include "core/Common/Fs/PendingFolderSyncs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/RandomHex.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/KavelSpaceNameRules.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestSpaceRows.h"
#include "core/Features/Repair/RepairSpaceRename.h"

namespace kavel {

namespace {

constexpr int kBusyTimeoutMilliseconds = 5000;

// Whether a file stands at path (the manifest database). Nothing there is false only where its
// folder is a folder too: a FIFO or file in place of the folder, or a folder in place of the
// database, is no missing database, and acting as if it were would move a space's folder away
// from the rows that list its snapshots.
bool IsFile(const std::string& path) {
    const std::string folder = PathText::GetDirectoryName(path);
    if (const auto above = posix::Lstat(folder); above && above->kind != posix::FileKind::Directory) {
        throw IoError(posix::NotFolderMessage(folder), ENOTDIR);
    }
    const auto status = posix::Lstat(path);
    if (status && status->kind == posix::FileKind::Directory) throw IoError(posix::NotRegularFileMessage(path), EISDIR);
    return status.has_value();
}

// True when path is no folder, or a folder without entries (a link is never followed).
bool HoldsNothing(const std::string& path) {
    return !PathProbe::IsDirectoryNoFollow(path) || posix::ListDirectory(path).empty();
}

// Writes bytes to path + ".tmp", flushes it and renames it over path (replacing a file there),
// then flushes the folder. Neither name is followed when it is a link.
void ReplaceFileContents(const std::string& path, std::string_view bytes) {
    posix::WriteFileDurably(path, PathText::GetFileName(path) + ".tmp", bytes, posix::DurablePlacement::Replace);
}

// Lines as .NET's File.ReadAllLines gives them: CR LF, LF and CR end a line; no empty last line
// after a final line end.
std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

SqliteConnection OpenReadOnly(const std::string& dbPath) {
    auto connection = SqliteConnection::Open(dbPath, SqliteOpenMode::ReadOnly);
    connection.SetBusyTimeout(kBusyTimeoutMilliseconds);
    return connection;
}

} // namespace

SpaceService::SpaceService(std::string_view workspaceRoot, posix::MoveWarnings* moveWarnings)
    : m_moveWarnings(moveWarnings) {
    if (TextUtil::IsBlank(workspaceRoot)) {
        throw ArgumentError("Workspace root must not be null or empty.", "workspaceRoot");
    }
    m_root = PathText::NormalizeRoot(workspaceRoot);
    m_kavelRoot = KavelPaths::GetKavelRoot(m_root);
    m_snapshotsRoot = KavelPaths::GetSnapshotsRoot(m_root);
    m_pointerPath = KavelPaths::GetCurrentSpaceFilePath(m_root);
    m_manifestDbPath = KavelPaths::GetManifestDbPath(m_root);
}

bool SpaceService::NameEquals(std::string_view a, std::string_view b) noexcept { return a == b; }

SpaceService::EffectiveSpace SpaceService::ResolveEffectiveSpace(const std::optional<std::string>& explicitName) const {
    if (explicitName && !TextUtil::IsBlank(*explicitName)) return {*explicitName, "cli"};
    if (auto pointer = ReadCurrentPointerOrNull()) return {*pointer, "current-file"};
    return {KavelPaths::kDefaultSpaceName, "default"};
}

std::vector<std::string> SpaceService::List() const {
    std::vector<std::string> names;
    if (!PathProbe::IsDirectoryNoFollow(m_snapshotsRoot)) return names;
    for (auto& entry : posix::ListDirectory(m_snapshotsRoot)) {
        if (entry.kind != posix::FileKind::Directory) {
            if (entry.kind != posix::FileKind::None) continue;
            if (!PathProbe::IsDirectoryNoFollow(m_snapshotsRoot + "/" + entry.name)) continue;
        }
        if (TextUtil::IsBlank(entry.name) || NameEquals(entry.name, kCurrentPointerName)) continue;
        if (!KavelSpaceNameRules::IsValid(entry.name)) continue;
        names.push_back(std::move(entry.name));
    }
    return names;
}

void SpaceService::EnsureRepoInitializedOrThrow() const {
    if (!PathProbe::IsDirectoryNoFollow(m_kavelRoot) || !PathProbe::IsDirectoryNoFollow(m_snapshotsRoot)) {
        throw InvalidOperationError(".kavel is missing or not initialized. Run `kavel init` first: " + m_kavelRoot);
    }
}

void SpaceService::ValidateNameOrThrow(const std::string& name) {
    if (TextUtil::IsBlank(name) || !KavelSpaceNameRules::IsValid(name)) {
        throw ArgumentError(kInvalidNameMessage, "name");
    }
}

std::optional<std::string> SpaceService::FindExistingNameOrNull(const std::string& name) const {
    for (auto& listed : List()) {
        if (NameEquals(listed, name)) return listed;
    }
    return std::nullopt;
}

std::string SpaceService::SpacePath(const std::string& name) const {
    return KavelPaths::GetSnapshotsSpacePath(m_root, name);
}

void SpaceService::Create(const std::string& name, const CancellationToken& token) const {
    EnsureRepoInitializedOrThrow();
    ValidateNameOrThrow(name);
    token.ThrowIfCancellationRequested();
    // A space parked by an interrupted rename is not listed: without the recovery its name would be
    // taken again, and the parked folder could then never move back.
    RecoverPendingSpaceRenameOrThrow(token);
    if (FindExistingNameOrNull(name)) throw InvalidOperationError("space '" + name + "' already exists.");
    const std::string path = SpacePath(name);
    if (!posix::MakeDirectoryDurably(path)) throw InvalidOperationError("space '" + name + "' already exists.");
}

void SpaceService::Use(const std::string& name, const CancellationToken& token) const {
    EnsureRepoInitializedOrThrow();
    ValidateNameOrThrow(name);
    token.ThrowIfCancellationRequested();
    auto listed = FindExistingNameOrNull(name);
    if (!listed) throw InvalidOperationError("space '" + name + "' does not exist.");
    WriteCurrentPointer(*listed);
}

std::optional<std::string> SpaceService::ReadCurrentPointerOrNull() const {
    return KavelPaths::ReadCurrentSpaceName(m_root);
}

void SpaceService::WriteCurrentPointer(const std::string& name) const {
    EnsureRepoInitializedOrThrow();
    const std::string folder = PathText::GetDirectoryName(m_pointerPath);
    if (!PathProbe::IsDirectoryNoFollow(folder)) {
        throw InvalidOperationError("snapshots dir missing: " + folder + ". Run `kavel init`.");
    }
    ReplaceFileContents(m_pointerPath, name + "\r\n");
}

void SpaceService::Delete(const std::string& name, const CancellationToken& token) const {
    EnsureRepoInitializedOrThrow();
    ValidateNameOrThrow(name);
    token.ThrowIfCancellationRequested();
    RecoverPendingSpaceRenameOrThrow(token);
    // What a killed save or fuse left pending would keep the space from counting as empty.
    ManifestDb::CleanupIncompleteSnapshots(m_manifestDbPath, token);
    auto listed = FindExistingNameOrNull(name);
    if (!listed) throw InvalidOperationError("space '" + name + "' does not exist.");
    if (auto pointer = ReadCurrentPointerOrNull(); pointer && NameEquals(*pointer, *listed)) {
        throw InvalidOperationError("space '" + *listed +
                                    "' is current (cannot delete). Switch to another space first.");
    }
    EnsureSpaceHasNoDataOrThrow(*listed, token);
    const std::string path = SpacePath(*listed);
    if (PathProbe::IsDirectoryNoFollow(path)) {
        posix::RemoveDirectory(path);
        posix::FsyncDirectory(m_snapshotsRoot);
    }
}

void SpaceService::EnsureSpaceHasNoDataOrThrow(const std::string& name, const CancellationToken& token) const {
    const std::string path = SpacePath(name);
    if (PathProbe::IsDirectoryNoFollow(path) && !posix::ListDirectory(path).empty()) {
        throw InvalidOperationError("space '" + name + "' has snapshot data under: " + path +
                                    ". Rename/Delete is only allowed for empty spaces.");
    }
    if (HasAnyLiveSnapshotsInManifestDb(name, token)) {
        throw InvalidOperationError("space '" + name + "' has manifest history in: " + m_manifestDbPath +
                                    ". Rename/Delete is only allowed for empty spaces.");
    }
}

bool SpaceService::QuerySpaceRow(const std::string& name, bool withStatus) const {
    // Read from the table, not from an index: the rename recovery decides its direction from it.
    auto connection = OpenReadOnly(m_manifestDbPath);
    return ManifestDbReader::HasSnapshotRowOfSpace(connection, name, withStatus);
}

bool SpaceService::QuerySpaceRowAnySchema(const std::string& name) const {
    try {
        return QuerySpaceRow(name, true);
    } catch (const std::exception& error) {
        if (!IsNoSuchColumn(error)) throw;
    }
    return QuerySpaceRow(name, false);
}

void SpaceService::RethrowMachineFailure(const std::exception& error) const {
    if (ResourceFailure::IsResourceFailure(error)) {
        ResourceFailure::RethrowNamed("reading the manifest database '" + m_manifestDbPath + "'");
    }
}

bool SpaceService::IsNoSuchColumn(const std::exception& error) {
    auto* sqlite = dynamic_cast<const SqliteError*>(&error);
    if (sqlite == nullptr || sqlite->Code() != 1) return false;
    const std::string upper = TextUtil::ToUpperAscii(sqlite->SqliteMessage());
    return upper.find("NO SUCH COLUMN") != std::string::npos;
}

bool SpaceService::HasAnyLiveSnapshotsInManifestDb(const std::string& name, const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    if (!IsFile(m_manifestDbPath)) return false;
    try {
        return QuerySpaceRow(name, true);
    } catch (const std::exception& error) {
        if (IsNoSuchColumn(error)) return HasAnySnapshotsInManifestDb(name, token);
        RethrowMachineFailure(error);
        throw InvalidOperationError("failed to query manifest history for space '" + name + "' in: " +
                                    m_manifestDbPath);
    }
}

bool SpaceService::HasAnySnapshotsInManifestDb(const std::string& name, const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    if (!IsFile(m_manifestDbPath)) return false;
    try {
        return QuerySpaceRowAnySchema(name);
    } catch (const std::exception& error) {
        RethrowMachineFailure(error);
        throw InvalidOperationError("failed to read manifest db: " + m_manifestDbPath +
                                    ". Rename/Delete is blocked for safety.");
    }
}

// ---------------------------------------------------------------------------------------------
// Rename

std::string SpaceService::GetSpaceRenameJournalPath() const {
    return PathText::Combine(KavelPaths::GetTempRoot(m_root), kRenameJournalFileName);
}

void SpaceService::WriteSpaceRenameJournal(const std::string& path, const RenameJournal& journal) {
    // A folder made for the journal is on disk with it, before the move the journal precedes.
    PendingFolderSyncs made;
    posix::MakeDirectories(PathText::GetDirectoryName(path), 0755, made.RecordNewEntries());
    made.Sync();
    ReplaceFileContents(path, journal.OldName + "\n" + journal.NewName + "\n" + journal.TempName + "\n" +
                                  std::to_string(journal.Phase) + "\n");
}

SpaceService::RenameJournal SpaceService::ReadSpaceRenameJournalOrThrow(const std::string& path) {
    const auto lines =
        SplitLines(TextUtil::DecodeText(posix::ReadAllText(path, posix::FollowLinks::No, KavelPaths::kSettingsFileMaxBytes)));
    if (lines.size() < 3 || TextUtil::IsBlank(lines[0]) || TextUtil::IsBlank(lines[1]) ||
        TextUtil::IsBlank(lines[2])) {
        throw InvalidOperationError("invalid space rename journal: " + path);
    }
    RenameJournal journal;
    journal.OldName = TextUtil::Trim(lines[0]);
    journal.NewName = TextUtil::Trim(lines[1]);
    journal.TempName = TextUtil::Trim(lines[2]);
    if (lines.size() >= 4) journal.Phase = TextUtil::TryParseInt32(TextUtil::Trim(lines[3])).value_or(0);
    return journal;
}

void SpaceService::ClearReadOnlyAttributesBestEffort(const std::string& path) noexcept {
    try {
        auto status = posix::Lstat(path);
        if (!status || status->kind != posix::FileKind::Regular) return;
        if ((status->mode & 0200) == 0) posix::ChangeMode(path, (status->mode & 07777) | 0200);
    } catch (...) {
        // a file that stays read-only makes the open below fail with its own error
    }
}

void SpaceService::TryDeleteFile(const std::string& path) noexcept {
    try {
        posix::RemoveFile(path);
    } catch (...) {
        // a journal that stays is of a rename already done: the next recovery finds it done and removes it
    }
}

void SpaceService::MoveFolder(const std::string& from, const std::string& to) const {
    const auto moved =
        m_moveWarnings ? posix::RenameNoReplace(from, to, *m_moveWarnings) : posix::RenameNoReplace(from, to);
    if (moved == posix::RenameResult::TargetExists) {
        throw IoError("Cannot create '" + to + "' because a file or directory with the same name already exists.");
    }
    posix::FsyncDirectory(PathText::GetDirectoryName(to));
}

void SpaceService::EnsureSpaceNameAvailableOrThrow(const std::string& newName, const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    if (posix::Lstat(SpacePath(newName))) throw InvalidOperationError("space '" + newName + "' already exists.");
    if (HasAnyLiveSnapshotsInManifestDb(newName, token)) {
        throw InvalidOperationError("space '" + newName + "' already exists (manifest history found in: " +
                                    m_manifestDbPath + ").");
    }
}

void SpaceService::Rename(const std::string& oldName, const std::string& newName,
                          const CancellationToken& token) const {
    EnsureRepoInitializedOrThrow();
    ValidateNameOrThrow(oldName);
    ValidateNameOrThrow(newName);
    token.ThrowIfCancellationRequested();
    RecoverPendingSpaceRenameOrThrow(token);
    // repair.db's sets follow the rename through its indexes: a damaged one refuses the rename
    // before anything is moved or removed (the move checks again).
    RepairSpaceRename::RequireTablesWhole(m_root, token);
    ManifestDb::CleanupIncompleteSnapshots(m_manifestDbPath, token);

    auto listed = FindExistingNameOrNull(oldName);
    if (!listed) throw InvalidOperationError("space '" + oldName + "' does not exist.");
    if (NameEquals(*listed, newName)) {
        throw InvalidOperationError("rename is not allowed when the new name is effectively the same as the old name: '" +
                                    *listed + "' -> '" + newName + "'.");
    }
    EnsureSpaceNameAvailableOrThrow(newName, token);
    const std::string oldPath = SpacePath(*listed);
    if (!PathProbe::IsDirectoryNoFollow(oldPath)) throw InvalidOperationError("space directory not found: " + oldPath);

    const std::string tempName = std::string(kRenameTempPrefix) + RandomHex::Create32();
    WriteSpaceRenameJournal(GetSpaceRenameJournalPath(), {*listed, newName, tempName, 0});
    try {
        RunRenameSteps(*listed, newName, tempName, token);
    } catch (...) {
        try {
            RecoverPendingSpaceRenameOrThrow(CancellationToken{});
        } catch (...) {
            // the rename's own error is rethrown below; the journal stays for the next recovery
        }
        throw;
    }
}

void SpaceService::AdvanceJournal(int phase) const {
    const std::string path = GetSpaceRenameJournalPath();
    RenameJournal journal = ReadSpaceRenameJournalOrThrow(path);
    journal.Phase = phase;
    WriteSpaceRenameJournal(path, journal);
}

void SpaceService::RunRenameSteps(const std::string& oldName, const std::string& newName, const std::string& tempName,
                                  const CancellationToken& token) const {
    const std::string tempPath = PathText::Combine(m_snapshotsRoot, tempName);
    try {
        MoveFolder(SpacePath(oldName), tempPath);
    } catch (const IoError& error) {
        // A folder the file system cannot rename in place (an overlay's lower layer) is named
        // against the space folder it was to become, not the temporary name on the way there.
        if (!posix::IsOtherFileSystem(error.ErrorNumber())) throw;
        throw IoError(posix::OtherFileSystemMessage(SpacePath(oldName), SpacePath(newName)), error.ErrorNumber());
    }
    AdvanceJournal(1);
    RenameSpaceInManifestDbIfPresentOrThrow(oldName, newName, token);
    RepairSpaceRename::RenameSpace(m_root, oldName, newName);
    AdvanceJournal(2);
    MoveFolder(tempPath, SpacePath(newName));
    AdvanceJournal(3);
    if (auto pointer = ReadCurrentPointerOrNull(); pointer && NameEquals(*pointer, oldName)) {
        WriteCurrentPointer(newName);
    }
    TryDeleteFile(GetSpaceRenameJournalPath());
}

void SpaceService::RenameSpaceInManifestDbIfPresentOrThrow(const std::string& oldName, const std::string& newName,
                                                           const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    if (!IsFile(m_manifestDbPath)) return;
    if (!HasAnySnapshotsInManifestDb(oldName, token)) return;
    if (HasAnySnapshotsInManifestDb(newName, token)) {
        throw InvalidOperationError("space '" + newName + "' already exists (manifest history found in: " +
                                    m_manifestDbPath + ").");
    }
    ClearReadOnlyAttributesBestEffort(m_manifestDbPath);
    ClearReadOnlyAttributesBestEffort(m_manifestDbPath + "-wal");
    ClearReadOnlyAttributesBestEffort(m_manifestDbPath + "-shm");

    try {
        auto connection = SqliteConnection::Open(m_manifestDbPath, SqliteOpenMode::ReadWrite);
        connection.Execute("PRAGMA foreign_keys=ON;");
        connection.Execute("PRAGMA journal_mode=WAL;");
        connection.Execute("PRAGMA busy_timeout=5000;");
        connection.Execute("PRAGMA query_only=OFF;");
        SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);

        const std::int64_t count = ManifestDbReader::CountSnapshotRowsOfSpace(connection, oldName);
        if (count <= 0) {
            transaction.Commit();
            return;
        }
        const std::int64_t changed = ManifestSpaceRows::Rename(connection, oldName, newName);
        if (changed != count) {
            throw InvalidOperationError("manifest db rename failed: expected to update " + std::to_string(count) +
                                        " snapshot rows, but updated " + std::to_string(changed) + ".");
        }
        transaction.Commit();
    } catch (const std::exception& error) {
        throw InvalidOperationError("failed to update manifest db for space rename: '" + oldName + "' -> '" + newName +
                                    "' (db: " + m_manifestDbPath + "). Reason: " + error.what());
    }
}

SpaceService::ManifestPresence SpaceService::TryGetManifestDbSpacePresence(const std::string& name,
                                                                           const CancellationToken& token) const {
    ManifestPresence result;
    token.ThrowIfCancellationRequested();
    // Without manifest.db no row can be read (the database may only be away for a while).
    if (!IsFile(m_manifestDbPath)) return result;
    try {
        result.Present = QuerySpaceRowAnySchema(name);
        result.Succeeded = true;
    } catch (const std::exception&) {
        result = {};
    }
    return result;
}

void SpaceService::RecoverPendingSpaceRenameOrThrow(const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    const std::string journalPath = GetSpaceRenameJournalPath();
    if (!posix::Lstat(journalPath)) return;

    const RenameJournal journal = ReadSpaceRenameJournalOrThrow(journalPath);
    const std::string oldPath = SpacePath(journal.OldName);
    const std::string newPath = SpacePath(journal.NewName);
    const std::string tempPath = SpacePath(journal.TempName);
    bool oldExists = PathProbe::IsDirectoryNoFollow(oldPath);
    bool newExists = PathProbe::IsDirectoryNoFollow(newPath);
    bool tempExists = PathProbe::IsDirectoryNoFollow(tempPath);
    // A move that had to copy the space folder (one the file system will not rename) and was cut
    // short once its copy was whole leaves the source, or what is left of it, beside that copy:
    // the source gives way.
    if (tempExists && (oldExists || newExists)) {
        if ((newExists && posix::RemoveMoveRemainder(tempPath, newPath)) ||
            (oldExists && posix::RemoveMoveRemainder(tempPath, oldPath))) {
            tempExists = false;
        } else {
            if (oldExists && posix::RemoveMoveRemainder(oldPath, tempPath)) oldExists = false;
            if (newExists && posix::RemoveMoveRemainder(newPath, tempPath)) newExists = false;
        }
    }

    if (tempExists && (oldExists || newExists)) {
        throw InvalidOperationError("space rename recovery failed due to inconsistent directory state. old='" + oldPath +
                                    "', new='" + newPath + "', tmp='" + tempPath + "'.");
    }

    const ManifestPresence oldProbe = TryGetManifestDbSpacePresence(journal.OldName, token);
    const ManifestPresence newProbe = TryGetManifestDbSpacePresence(journal.NewName, token);
    // The rows name the direction; a guess from the journal alone could move the folder away from
    // its rows. Nothing changes, and the journal (which keeps garbage collection off the snapshot
    // folders) stays, until they can be read. Only a workspace without manifest.db whose space
    // folder holds no snapshot (a rename before the first save) goes by the phase: no row can
    // disagree with it.
    const bool nothingToDisagree = !IsFile(m_manifestDbPath) && HoldsNothing(tempPath) && HoldsNothing(oldPath) &&
                                   HoldsNothing(newPath);
    if ((!oldProbe.Succeeded || !newProbe.Succeeded) && !nothingToDisagree) {
        throw InvalidOperationError("space rename recovery failed: the rows of manifest db cannot be read ('" +
                                    m_manifestDbPath + "'); the pending rename of '" + journal.OldName + "' to '" +
                                    journal.NewName + "' was left as it is.");
    }
    if (oldProbe.Present && newProbe.Present) {
        throw InvalidOperationError("space rename recovery failed: manifest db contains both old and new spaces ('" +
                                    journal.OldName + "', '" + journal.NewName + "').");
    }
    bool forward = journal.Phase >= 2;
    if (!oldProbe.Present && newProbe.Present) forward = true;
    if (oldProbe.Present && !newProbe.Present) forward = false;

    if (tempExists) {
        MoveFolder(tempPath, forward ? newPath : oldPath);
    } else if (!oldExists && !newExists) {
        throw InvalidOperationError("space rename recovery failed: none of old/new/tmp directories exist. old='" +
                                    oldPath + "', new='" + newPath + "', tmp='" + tempPath + "'.");
    }
    // repair.db follows the manifest in the step of phase 1; a failure here keeps the journal, so
    // the next recovery tries again.
    if (forward) {
        RepairSpaceRename::RenameSpace(m_root, journal.OldName, journal.NewName);
    } else if (journal.Phase >= 1) {
        RepairSpaceRename::RenameSpace(m_root, journal.NewName, journal.OldName);
    }

    if (PathProbe::IsDirectoryNoFollow(newPath)) {
        try {
            if (auto pointer = ReadCurrentPointerOrNull(); pointer && NameEquals(*pointer, journal.OldName)) {
                WriteCurrentPointer(journal.NewName);
            }
        } catch (const std::exception&) {
        }
    }
    // A copy that a move of the rename was killed making.
    for (const std::string* target : {&tempPath, &newPath, &oldPath}) posix::RemoveInterruptedMoveCopy(*target);
    TryDeleteFile(journalPath);
}

} // namespace kavel
