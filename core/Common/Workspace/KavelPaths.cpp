/*
 * Maps a workspace root to the paths of the files and folders kept for it, and object ids to paths
 * below a store. The path functions build on each other, so changing the folder name in one of
 * them moves everything beneath it. Space names and snapshot ids are checked before they are
 * joined to a path. The space in use is the name given by the caller, else the one stored in the
 * "current" file, else the default.
 */
#include "core/Common/Workspace/KavelPaths.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

constexpr const char* kWorkspaceRootParam = "workspaceRoot";

std::string Join(std::string_view a, std::string_view b) { return PathText::Combine(a, b); }

// Checks the root is not blank and makes it absolute.
std::string Root(std::string_view root) { return PathText::NormalizeRoot(root); }

// Puts id under two folder levels taken from its first four bytes: base "/s", id "abcdef" and
// ".zst" give "/s/ab/cd/abcdef.zst". Callers make sure of at least four bytes, so both folder
// names are full; with fewer than two, the second substr would throw. The result always holds a
// value.
std::optional<std::string> FanOutPath(std::string_view base, std::string_view id, std::string_view extension) {
    std::string path(base);
    // An empty base gets no '/', otherwise the relative form would start at the file system root.
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(id.substr(0, 2));
    path.push_back('/');
    path.append(id.substr(2, 2));
    path.push_back('/');
    path.append(id);
    path.append(extension);
    return path;
}

bool IsInvalidNameChar(char c) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would fall
    // below 0x20 and every non-ASCII UTF-8 name would be refused.
    const auto u = static_cast<unsigned char>(c);
    // Stricter than POSIX, which bars only '/' and the zero byte from a name.
    return u < 0x20 || c == '"' || c == '<' || c == '>' || c == '|' || c == ':' || c == '*' || c == '?' ||
           c == '\\' || c == '/';
}

} // namespace

// The paths built on this one pass the root on as given, so it is checked and made absolute once,
// here.
std::string KavelPaths::GetKavelRoot(std::string_view root) { return Join(Root(root), kKavelFolderName); }
std::string KavelPaths::GetLockPath(std::string_view root) { return Join(GetKavelRoot(root), ".lock"); }
std::string KavelPaths::GetConfigFilePath(std::string_view root) { return Join(GetKavelRoot(root), "config.json"); }
std::string KavelPaths::GetActivityRoot(std::string_view root) { return Join(GetKavelRoot(root), "activity"); }
std::string KavelPaths::GetActivityDbPath(std::string_view root) { return Join(GetActivityRoot(root), "activity.db"); }
std::string KavelPaths::GetActivitySettingsPath(std::string_view root) {
    return Join(GetActivityRoot(root), "settings.json");
}
std::string KavelPaths::GetStoreRoot(std::string_view root) { return Join(GetKavelRoot(root), "store"); }
std::string KavelPaths::GetManifestsRoot(std::string_view root) { return Join(GetStoreRoot(root), "manifests"); }
std::string KavelPaths::GetManifestDbPath(std::string_view root) { return Join(GetManifestsRoot(root), "manifest.db"); }
std::string KavelPaths::GetCasStoreRoot(std::string_view root) { return Join(GetStoreRoot(root), "cas"); }
std::string KavelPaths::GetTreeStoreRoot(std::string_view root) { return Join(GetStoreRoot(root), "trees"); }
std::string KavelPaths::GetFileMetaDbPath(std::string_view root) { return Join(GetStoreRoot(root), "filemeta.db"); }
std::string KavelPaths::GetRepairRoot(std::string_view root) { return Join(GetStoreRoot(root), "repair"); }
std::string KavelPaths::GetRepairDbPath(std::string_view root) { return Join(GetRepairRoot(root), "repair.db"); }
std::string KavelPaths::GetRepairCasRoot(std::string_view root) { return Join(GetRepairRoot(root), "cas"); }
std::string KavelPaths::GetRepairShardRoot(std::string_view root) { return Join(GetRepairRoot(root), "shards"); }
std::string KavelPaths::GetTempRoot(std::string_view root) { return Join(GetKavelRoot(root), "tmp"); }
std::string KavelPaths::GetRepairTempRoot(std::string_view root) { return Join(GetTempRoot(root), kTempRepairFolder); }
std::string KavelPaths::GetRepairRunTempRoot(std::string_view root) {
    return Join(GetTempRoot(root), kTempRepairRunFolder);
}
std::string KavelPaths::GetRepairRollbackRoot(std::string_view root) {
    return Join(GetRepairTempRoot(root), kRepairRollbackFolder);
}
std::string KavelPaths::GetSnapshotsRoot(std::string_view root) { return Join(GetKavelRoot(root), "snapshots"); }
std::string KavelPaths::GetCurrentSpaceFilePath(std::string_view root) { return Join(GetSnapshotsRoot(root), "current"); }

std::string KavelPaths::GetSnapshotsSpacePath(std::string_view root, std::string_view spaceName) {
    // Comes before the name check, so a blank root is reported ahead of an invalid name.
    const std::string snapshots = GetSnapshotsRoot(root);
    EnsureValidName(spaceName, "spaceName");
    return Join(snapshots, spaceName);
}

std::string KavelPaths::GetSnapshotIdPath(std::string_view root, std::string_view spaceName, std::string_view snapshotId) {
    // Also checks spaceName, so errors come in the order root, space name, snapshot id.
    const std::string space = GetSnapshotsSpacePath(root, spaceName);
    EnsureValidName(snapshotId, "snapshotId");
    return Join(space, snapshotId);
}

// Takes the folder that holds the note, not the workspace root as the functions above do.
std::string KavelPaths::GetNotePath(std::string_view snapshotIdRoot) {
    if (TextUtil::IsBlank(snapshotIdRoot)) {
        throw ArgumentError("snapshotIdRoot must not be null or empty.", "snapshotIdRoot");
    }
    return Join(PathText::GetFullPath(snapshotIdRoot), "note.md");
}

std::string KavelPaths::GetIgnoreFilePath(std::string_view root) {
    // The ignore file lies directly in the workspace root, beside the folder of GetKavelRoot. This
    // path does not pass through Root: the blank check is made here, and the root is joined as
    // given.
    if (TextUtil::IsBlank(root)) throw ArgumentNullError(kWorkspaceRootParam);
    return Join(root, kIgnoreFileName);
}

std::optional<std::string> KavelPaths::TryGetCasChunkPath(std::string_view casRoot, std::string_view chunkId) {
    // Four bytes are the least that fill both folder levels of FanOutPath. Size counts bytes, and
    // the characters of the id are not examined.
    if (TextUtil::IsBlank(casRoot) || TextUtil::IsBlank(chunkId) || chunkId.size() < 4) return std::nullopt;
    return FanOutPath(casRoot, chunkId, ".zst");
}

std::optional<std::string> KavelPaths::TryGetCasChunkRelativePath(std::string_view chunkId) {
    if (TextUtil::IsBlank(chunkId) || chunkId.size() < 4) return std::nullopt;
    // With the empty base, "abcdef" gives "ab/cd/abcdef.zst".
    return FanOutPath("", chunkId, ".zst");
}

std::optional<std::string> KavelPaths::TryGetTreeObjectPath(std::string_view treeRoot, std::string_view treeHash) {
    if (TextUtil::IsBlank(treeRoot) || TextUtil::IsBlank(treeHash) || treeHash.size() < 4) return std::nullopt;
    return FanOutPath(treeRoot, treeHash, ".ktree.zst");
}

std::optional<std::string> KavelPaths::TryGetRepairShardPath(std::string_view root, std::string_view shardHash) {
    // The hash is tested before the root is used: a short hash gives nothing, while a usable hash
    // with a blank root throws.
    if (TextUtil::IsBlank(shardHash) || shardHash.size() < 4) return std::nullopt;
    return FanOutPath(GetRepairShardRoot(root), shardHash, kRepairShardExtension);
}

std::string KavelPaths::GetRepairShardPath(std::string_view root, std::string_view shardHash) {
    auto path = TryGetRepairShardPath(root, shardHash);
    if (!path) throw ArgumentError("Invalid repair shard hash.", "shardHash");
    return *path;
}

void KavelPaths::EnsureValidName(std::string_view name, std::string_view paramName) {
    const std::string param(paramName);
    if (TextUtil::IsBlank(name)) throw ArgumentError("Name must not be null or empty.", param);
    for (char c : name) {
        if (IsInvalidNameChar(c)) throw ArgumentError("Name contains invalid characters for a file/folder name.", param);
    }
    // "." and ".." would name the parent folders themselves, not a new folder.
    if (name == "." || name == "..") throw ArgumentError("Name must not be '.' or '..'.", param);
}

std::optional<std::string> KavelPaths::ReadCurrentSpaceName(std::string_view root) {
    // Outside the try, so a blank root raises its error and is not taken for a missing file.
    const std::string path = GetCurrentSpaceFilePath(root);
    try {
        if (auto bytes = posix::TryReadAllText(path, posix::FollowLinks::No, kSettingsFileMaxBytes)) {
            // Trimming lets a file that ends in a line break name the same space as one without; a
            // file with only white space counts as no name.
            std::string text = TextUtil::Trim(TextUtil::DecodeText(*bytes));
            if (!text.empty()) return text;
        }
    } catch (const std::exception& error) {
        // An unreadable file counts as no file; a machine that ran out (memory, descriptors) is no
        // answer: "main" in its place would act on another space.
        if (ResourceFailure::IsResourceFailure(error)) throw;
    }
    return std::nullopt;
}

std::string KavelPaths::ResolveSpaceName(std::string_view root, std::optional<std::string_view> spaceName) {
    // A given name is returned as it is, untrimmed, and the disk is read only without one. Neither
    // this name nor the stored one is checked here; GetSnapshotsSpacePath does that when it builds
    // the path.
    if (spaceName && !TextUtil::IsBlank(*spaceName)) return std::string(*spaceName);
    if (auto current = ReadCurrentSpaceName(root)) return *current;
    return kDefaultSpaceName;
}

} // namespace kavel
