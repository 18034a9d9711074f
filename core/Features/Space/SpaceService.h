#pragma once
// Spaces: named, independent timelines of snapshots inside one workspace.
//
// On disk a space is the folder .kavel/snapshots/<name>/ (one sub-folder per snapshot id); the
// folder's existence is what makes the space exist. .kavel/snapshots/current names the current
// space (the name + CR LF, UTF-8 without byte-order mark, replaced through current.tmp). Rows of
// manifest.db carry their space in the column "space" and the snapshot folder relative to the
// workspace root in "snapshot_root_rel".
//
// A rename changes the folder, the manifest rows and the pointer one after the other and keeps a
// journal (.kavel/tmp/space-rename.journal) of how far it got, so that an interrupted rename is
// completed or undone by its own error path or by the next rename, delete or create, once the
// manifest's rows can be read.
//
// The service holds no lock and no state besides its paths; callers run it under the repository
// lock, one call at a time. Space names compare byte-exact on this platform.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Posix/MoveWarnings.h"

namespace kavel {

class SpaceService {
public:
    // Stored on disk: the journal of a pending rename, its file name and the prefix of the
    // temporary folder that holds a space's data while it moves.
    static constexpr const char* kRenameJournalFileName = "space-rename.journal";
    static constexpr const char* kRenameTempPrefix = "__tmp_rename_";
    static constexpr const char* kCurrentPointerName = "current";
    static constexpr const char* kInvalidNameMessage =
        "Invalid space name. Must match: [a-z][a-z0-9_-]{0,63} (e.g., 'main', 'work_a', 'exp-01').";

    struct EffectiveSpace {
        std::string Name;
        std::string Source;  // "cli", "current-file" or "default"
        bool operator==(const EffectiveSpace&) const = default;
    };

    struct RenameJournal {
        std::string OldName;
        std::string NewName;
        std::string TempName;  // a folder name under .kavel/snapshots, not a path
        int Phase = 0;         // 0 checked, 1 old folder moved, 2 manifest updated, 3 new folder in place
        bool operator==(const RenameJournal&) const = default;
    };

    struct ManifestPresence {
        bool Succeeded = false;
        bool Present = false;
    };

    // ArgumentError "Workspace root must not be null or empty." (workspaceRoot) for a blank root.
    // moveWarnings (may be null, else outlives the service): what a move of a space folder that
    // had to copy it (a folder the file system will not rename) could not keep of its entries.
    explicit SpaceService(std::string_view workspaceRoot, posix::MoveWarnings* moveWarnings = nullptr);

    const std::string& WorkspaceRoot() const noexcept { return m_root; }
    const std::string& ManifestDbPath() const noexcept { return m_manifestDbPath; }

    // Equality of space names (ordinal on this platform).
    static bool NameEquals(std::string_view a, std::string_view b) noexcept;

    // The explicit name when not blank ("cli"), else the pointer's name ("current-file"), else
    // "main" ("default").
    EffectiveSpace ResolveEffectiveSpace(const std::optional<std::string>& explicitName) const;

    // The folders directly under .kavel/snapshots whose names satisfy the space-name rule (except
    // "current"), in the order the file system gives them. Empty without a snapshots folder.
    std::vector<std::string> List() const;

    // Runs the pending-rename recovery first and fails when it fails.
    void Create(const std::string& name, const CancellationToken& token) const;
    void Use(const std::string& name, const CancellationToken& token) const;
    // Removes an empty, non-current space folder; the pointer stays untouched. Like Rename, it first
    // runs the pending-rename recovery and then removes the snapshots a killed save or fuse left
    // pending (ManifestDb::CleanupIncompleteSnapshots, ManifestDamagedError when the manifest
    // fails its checks).
    void Delete(const std::string& name, const CancellationToken& token) const;
    // Renames a space (folder, manifest rows, repair sets, pointer) through the journal. A
    // repair.db whose tables disagree with their indexes refuses it first, with nothing moved
    // (InvalidDataError, RepairDbSchema::RequireTablesWhole).
    void Rename(const std::string& oldName, const std::string& newName, const CancellationToken& token) const;

    // InvalidOperationError when .kavel or .kavel/snapshots is missing.
    void EnsureRepoInitializedOrThrow() const;
    // ArgumentError kInvalidNameMessage (name) unless the name satisfies the space-name rule.
    static void ValidateNameOrThrow(const std::string& name);
    std::optional<std::string> FindExistingNameOrNull(const std::string& name) const;
    // The trimmed pointer text; nothing when the file is missing, unreadable or blank (a resource
    // failure is raised).
    std::optional<std::string> ReadCurrentPointerOrNull() const;
    void WriteCurrentPointer(const std::string& name) const;

    void EnsureSpaceHasNoDataOrThrow(const std::string& name, const CancellationToken& token) const;
    // Whether manifest.db holds a live row (status other than 2; any row without a status column).
    bool HasAnyLiveSnapshotsInManifestDb(const std::string& name, const CancellationToken& token) const;
    bool HasAnySnapshotsInManifestDb(const std::string& name, const CancellationToken& token) const;

    // ---- rename journal and recovery ----
    void RecoverPendingSpaceRenameOrThrow(const CancellationToken& token) const;
    void EnsureSpaceNameAvailableOrThrow(const std::string& newName, const CancellationToken& token) const;
    void RenameSpaceInManifestDbIfPresentOrThrow(const std::string& oldName, const std::string& newName,
                                                 const CancellationToken& token) const;
    // Never throws but OperationCanceledError: Succeeded is false when the database is missing or
    // could not be queried.
    ManifestPresence TryGetManifestDbSpacePresence(const std::string& name, const CancellationToken& token) const;
    std::string GetSpaceRenameJournalPath() const;
    static void WriteSpaceRenameJournal(const std::string& path, const RenameJournal& journal);
    static RenameJournal ReadSpaceRenameJournalOrThrow(const std::string& path);
    // Makes an existing file (not a link) writable for its owner; every error is ignored.
    static void ClearReadOnlyAttributesBestEffort(const std::string& path) noexcept;
    // Deletes the file when it exists; every error is ignored.
    static void TryDeleteFile(const std::string& path) noexcept;

private:
    std::string SpacePath(const std::string& name) const;
    // The one live-row query; returns whether a row came back. withStatus false drops the status
    // condition. Throws SqliteError.
    bool QuerySpaceRow(const std::string& name, bool withStatus) const;
    // The query with the status condition, or without it when the manifest has no status column.
    bool QuerySpaceRowAnySchema(const std::string& name) const;
    static bool IsNoSuchColumn(const std::exception& error);
    // Inside a catch handler of error: raises it again, named with the manifest database, when the
    // machine ran out of something (memory, open files, disk, threads): no refusal for safety then.
    void RethrowMachineFailure(const std::exception& error) const;
    // Moves a folder, never replacing an existing target.
    void MoveFolder(const std::string& from, const std::string& to) const;
    void AdvanceJournal(int phase) const;
    void RunRenameSteps(const std::string& oldName, const std::string& newName, const std::string& tempName,
                        const CancellationToken& token) const;

    std::string m_root;
    std::string m_kavelRoot;
    std::string m_snapshotsRoot;
    std::string m_pointerPath;
    std::string m_manifestDbPath;
    posix::MoveWarnings* m_moveWarnings;
};

} // namespace kavel
