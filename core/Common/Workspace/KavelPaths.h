#pragma once
// Every path of a workspace's metadata folder has its one builder here; no other code joins these
// names by hand. Layout below the workspace root:
//
//   kavelignore.json                        ignore rules
//   .kavel/.lock                            repository lock
//   .kavel/config.json                      workspace configuration
//   .kavel/activity/{activity.db,settings.json}
//   .kavel/store/manifests/manifest.db
//   .kavel/store/cas/<id[0..2)>/<id[2..4)>/<id>.zst
//   .kavel/store/trees/<h[0..2)>/<h[2..4)>/<h>.ktree.zst
//   .kavel/store/filemeta.db
//   .kavel/store/repair/{repair.db,cas/,shards/<h[0..2)>/<h[2..4)>/<h>.rshard}
//   .kavel/snapshots/current                names the current space
//   .kavel/snapshots/<space>/<snapshot id>/note.md
//   .kavel/tmp/repair/rollback/<operation>-<32 hex>/   staged parity shard files of repair prune and clear
//   .kavel/tmp/repair-run/<run id>/{quarantine/,write-phase.pending}
//   .kavel/tmp/{restore-stash/,restore-moved/}   a restore's stash and journal
//   .kavel/tmp/trash/<space>/<id>[_<32 hex>]/    snapshot folders of deletes
//   .kavel/tmp/gc/<run>/                         gc's spill files
//
// The builders join with PathText (core/Common/Text/), which holds the path arithmetic itself.
// Nothing here is created, checked or locked; only ResolveSpaceName and ReadCurrentSpaceName read
// one small file. All functions are thread-safe.
//
// A blank workspace root (empty or only white space) is an ArgumentError "Workspace root must not
// be null or empty." naming workspaceRoot, for every builder that takes one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavel {

class KavelPaths {
public:
    static constexpr const char* kKavelFolderName = ".kavel";
    static constexpr const char* kIgnoreFileName = "kavelignore.json";
    static constexpr const char* kDefaultSpaceName = "main";
    // The most bytes read of a settings file (kavelignore.json, .kavel/config.json,
    // .kavel/snapshots/current); a larger one counts as unreadable.
    static constexpr std::size_t kSettingsFileMaxBytes = 4 * 1024 * 1024;

    // The names below .kavel/tmp that commands keep their recovery data in (stored on disk): the
    // one list every feature that writes, heals or sweeps them reads.
    static constexpr const char* kTempRepairFolder = "repair";
    static constexpr const char* kTempRepairRunFolder = "repair-run";
    static constexpr const char* kRepairRollbackFolder = "rollback";       // in kTempRepairFolder
    static constexpr const char* kRepairRunQuarantineFolder = "quarantine";  // in a repair run's folder
    static constexpr const char* kRepairRunWritePhaseMarker = "write-phase.pending";  // in a repair run's folder
    static constexpr const char* kTempRestoreStashFolder = "restore-stash";
    static constexpr const char* kTempRestoreJournalFolder = "restore-moved";
    static constexpr const char* kTempTrashFolder = "trash";
    // The trash below a metadata folder (.kavel): "tmp/trash".
    static constexpr const char* kTrashBelowKavel = "tmp/trash";
    static constexpr const char* kTempGcFolder = "gc";
    // Parity shard files, and the temporary names their writer gives them (stored on disk).
    static constexpr const char* kRepairShardExtension = ".rshard";
    static constexpr const char* kRepairShardTempMarker = ".tmp_";

    // The builders below make the root absolute as PathText::NormalizeRoot does, where they do not
    // say otherwise.
    static std::string GetKavelRoot(std::string_view root);
    static std::string GetLockPath(std::string_view root);
    static std::string GetConfigFilePath(std::string_view root);
    static std::string GetActivityRoot(std::string_view root);
    static std::string GetActivityDbPath(std::string_view root);
    static std::string GetActivitySettingsPath(std::string_view root);
    static std::string GetStoreRoot(std::string_view root);
    static std::string GetManifestsRoot(std::string_view root);
    static std::string GetManifestDbPath(std::string_view root);
    static std::string GetCasStoreRoot(std::string_view root);
    static std::string GetTreeStoreRoot(std::string_view root);
    static std::string GetFileMetaDbPath(std::string_view root);
    static std::string GetRepairRoot(std::string_view root);
    static std::string GetRepairDbPath(std::string_view root);
    static std::string GetRepairCasRoot(std::string_view root);
    static std::string GetRepairShardRoot(std::string_view root);
    static std::string GetTempRoot(std::string_view root);
    static std::string GetRepairTempRoot(std::string_view root);
    static std::string GetRepairRunTempRoot(std::string_view root);
    // .kavel/tmp/repair/rollback
    static std::string GetRepairRollbackRoot(std::string_view root);
    static std::string GetSnapshotsRoot(std::string_view root);
    static std::string GetCurrentSpaceFilePath(std::string_view root);
    // snapshots/<space>; the space passes EnsureValidName as "spaceName".
    static std::string GetSnapshotsSpacePath(std::string_view root, std::string_view spaceName);
    // snapshots/<space>/<id>; the space is checked as "spaceName", then the id as "snapshotId".
    static std::string GetSnapshotIdPath(std::string_view root, std::string_view spaceName, std::string_view snapshotId);
    // <absolute folder>/note.md. A blank folder: ArgumentError "snapshotIdRoot must not be null or
    // empty." naming snapshotIdRoot.
    static std::string GetNotePath(std::string_view snapshotIdRoot);
    // The workspace's ignore file: root (unchanged) + "/kavelignore.json".
    static std::string GetIgnoreFilePath(std::string_view root);

    // chunk store root/id[0..2)/id[2..4)/id.zst (the root used unchanged); nothing when either
    // argument is blank or the id is shorter than 4 characters. Never throws.
    static std::optional<std::string> TryGetCasChunkPath(std::string_view casRoot, std::string_view chunkId);
    // The same path below the chunk store root: "<id 0..1>/<id 2..3>/<id>.zst".
    static std::optional<std::string> TryGetCasChunkRelativePath(std::string_view chunkId);
    // tree store root/h[0..2)/h[2..4)/h.ktree.zst under the same conditions.
    static std::optional<std::string> TryGetTreeObjectPath(std::string_view treeRoot, std::string_view treeHash);
    // repair shard root/h[0..2)/h[2..4)/h.rshard; nothing for a blank or short hash.
    static std::optional<std::string> TryGetRepairShardPath(std::string_view root, std::string_view shardHash);
    // As TryGetRepairShardPath; ArgumentError "Invalid repair shard hash." naming shardHash where
    // that gives nothing.
    static std::string GetRepairShardPath(std::string_view root, std::string_view shardHash);

    // Checks a name that becomes one folder name, each failure an ArgumentError naming paramName:
    //   blank -> "Name must not be null or empty."
    //   "." or ".." -> "Name must not be '.' or '..'."
    //   U+0000..U+001F, '"', '<', '>', '|', ':', '*', '?', '\', '/' -> "Name contains invalid
    //   characters for a file/folder name."
    static void EnsureValidName(std::string_view name, std::string_view paramName);

    // The effective space: the given one when not blank (unchanged); else the trimmed text of
    // snapshots/current when that is readable and not blank; else "main".
    static std::string ResolveSpaceName(std::string_view root, std::optional<std::string_view> spaceName);
    // The trimmed text of snapshots/current; nothing when it is missing, unreadable or blank. Raises
    // a resource failure (ResourceFailure) that met the read: it is no answer.
    static std::optional<std::string> ReadCurrentSpaceName(std::string_view root);
};

} // namespace kavel
