/*
 * Removes repair shard files and their rows as one undoable step, and recovers files that a killed
 * run left in staging. The files go first because a move can be undone by moving back, while the
 * row delete is a single transaction that comes last. Run keeps its undo list only in memory, so
 * HealInterrupted has to rebuild the same facts from the staging tree, where a file's name carries
 * its hash. Both end in the shard store's RestoreStagedShard, and both pass through the layout
 * checks before touching the tree.
 */
#include "core/Features/Repair/RepairShardDeletion.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/RandomHex.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/FileReadStream.h"
#include "core/Features/Repair/RawRepairShardStore.h"
#include "core/Features/Repair/RepairHashText.h"
#include "core/Features/Repair/RepairLayout.h"
#include "core/Features/Repair/RepairMutationRollbackScope.h"
#include "core/Features/Repair/RepairServiceSupport.h"

namespace kavel {

namespace {

// "<64 hex>.<32 hex>.rshard": the hash of a staged shard file, or nothing.
std::optional<std::string> StagedShardHash(const std::string& name) {
    // A dot, 32 characters and ".rshard" make 1 + 32 + 7 = 40, so a staged name is 64 + 40 = 104
    // characters long.
    constexpr std::size_t kSuffix = 1 + 32 + RawRepairShardStore::kShardExtension.size();
    // The length test must come first: it keeps the index here and the subtraction below within
    // the name.
    if (name.size() != RepairHashText::kLength + kSuffix || name[RepairHashText::kLength] != '.') return std::nullopt;
    if (name.compare(name.size() - RawRepairShardStore::kShardExtension.size(), std::string::npos,
                     RawRepairShardStore::kShardExtension) != 0) {
        return std::nullopt;
    }
    std::string hash = name.substr(0, RepairHashText::kLength);
    if (!RepairHashText::IsValid(hash)) return std::nullopt;
    return hash;
}

// The path of an entry below the rollback staging root, relative to the workspace root.
std::string RollbackRelative(std::string_view below) {
    // The calls that open beneath a folder descriptor need a relative path. An empty argument
    // gives the rollback folder itself, with no trailing slash.
    std::string relative = std::string(KavelPaths::kKavelFolderName) + "/tmp/" + KavelPaths::kTempRepairFolder + "/" +
                           KavelPaths::kRepairRollbackFolder;
    if (!below.empty()) relative.append("/").append(below);
    return relative;
}

// True when the file open at fd holds exactly the bytes whose BLAKE3 hash is hash.
bool HoldsBytesOf(posix::UniqueFd fd, std::string_view hash, const std::string& path) {
    // The stream takes over the descriptor, so the caller's is spent. Both hashes are lowered
    // before comparing, so the case of the hex digits in a file name cannot cause a mismatch.
    FileReadStream stream(std::move(fd), path);
    return TextUtil::ToLowerAscii(Blake3HashCalculator().ComputeHash(stream)) == TextUtil::ToLowerAscii(hash);
}

// One staged shard file the heal found: its hash and where it lies below the rollback root.
struct StagedShardFile {
    std::string Hash;
    std::string Relative;  // <operation folder>/<h[0..2)>/<name>
};

// Lists every staged shard file below the rollback root (<operation>/<h[0..2)>/<name>), opened
// beneath the workspace. A link anywhere in it throws the "blocked for safety" IoError before
// anything is changed; other entries that are no staged shard file are left alone.
std::vector<StagedShardFile> ListStagedShards(const std::string& workspaceRoot, int rollbackFd) {
    constexpr int kFileDepth = 2;
    std::vector<StagedShardFile> files;
    const std::string rollbackRoot = KavelPaths::GetRepairRollbackRoot(workspaceRoot);
    // The walk goes level by level, starting from the empty path, which stands for the rollback
    // folder itself. Depth 0 lists the operation folders, depth 1 the two-character folders and
    // depth 2 the files.
    std::vector<std::string> folders{""};
    for (int depth = 0; depth <= kFileDepth; ++depth) {
        std::vector<std::string> next;
        for (const auto& folder : folders) {
            const std::string folderPath = PathText::Combine(rollbackRoot, folder);
            auto fd = posix::TryOpenFolderNoLinks(rollbackFd, folder, folderPath);
            if (!fd) continue;  // gone meanwhile
            for (const auto& entry : posix::ListDirectoryAt(fd->Get(), folderPath)) {
                // Paths grow by one component per level: "prune-<32 hex>", then "prune-<32
                // hex>/ab", then the file below it. The root level adds no slash, since a leading
                // one would make the path absolute.
                const std::string relative = folder.empty() ? entry.name : folder + "/" + entry.name;
                const std::string path = PathText::Combine(rollbackRoot, relative);
                const auto found = posix::ProbeBeneath(rollbackFd, relative, path);
                // Tested before depth and name, so a link is refused even where an ordinary entry
                // of that name would be ignored.
                if (found.kind == posix::BeneathKind::Link) throw IoError(posix::UnsafeLinkMessage(path));
                if (depth < kFileDepth) {
                    if (found.kind == posix::BeneathKind::Directory) next.push_back(relative);
                } else if (const auto hash = StagedShardHash(entry.name);
                           hash && found.kind == posix::BeneathKind::Regular) {
                    files.push_back({*hash, relative});
                }
            }
        }
        folders = std::move(next);
    }
    return files;
}

} // namespace

std::string RepairShardDeletion::CreateRollbackStagingRoot(const std::string& workspaceRoot,
                                                           std::string_view operation) {
    // The random part of the name gives each run its own folder, so leftovers of an earlier run
    // never mix with its files. The descriptor is dropped at once, as only the folder's existence
    // matters here.
    RepairLayout::Ensure(workspaceRoot);
    const std::string name = std::string(operation) + "-" + RandomHex::Create32();
    posix::OpenDirectoryBeneath(PathText::NormalizeRoot(workspaceRoot), RollbackRelative(name), /*create=*/true);
    return PathText::Combine(KavelPaths::GetRepairRollbackRoot(workspaceRoot), name);
}

RepairShardDeletionResult RepairShardDeletion::Run(const std::string& workspaceRoot, std::string_view operation,
                                                   const std::string& stagingMessage,
                                                   const std::vector<std::string>& shardHashes, const RepairDb* db,
                                                   const std::vector<std::int64_t>& repairSetIds,
                                                   const std::vector<std::int64_t>& groupIds,
                                                   const RepairProgressSink& progress, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    // A database the delete would refuse is refused before any shard file moves.
    if (db != nullptr) db->RequireDeletable(token);
    // Created after the database check, so a refused database leaves no empty staging folder
    // behind.
    const std::string stagingRoot = CreateRollbackStagingRoot(workspaceRoot, operation);
    // Must be declared before the scope: the undos hold a reference to the store, and locals are
    // destroyed in reverse order.
    RawRepairShardStore store(workspaceRoot);
    RepairMutationRollbackScope scope;
    RepairShardDeletionResult result;
    std::vector<RepairShardStagedDelete> staged;
    try {
        const auto total = static_cast<std::int64_t>(shardHashes.size());
        Report(progress, RepairProgressStage::Pruning, stagingMessage, 0, total);
        std::int64_t done = 0;
        for (const auto& hash : shardHashes) {
            token.ThrowIfCancellationRequested();
            // An empty result means there was no file to move. The hash still counts as done
            // below, so progress reaches the total.
            if (auto record = store.StageDeleteShard(hash, stagingRoot)) {
                staged.push_back(*record);
                // Registered straight after the move, so a failure on a later hash undoes this one
                // too. The undo holds its own copy of the record and does not depend on the
                // vector, which may reallocate.
                scope.RegisterRollback([&store, record = *record] { store.RestoreStagedShard(record); });
                ++result.DeletedRepairShardFiles;
            }
            ReportProgress(progress, ++done, total, 0, 0, stagingMessage, 256);
        }
        // Without a database only the files go, and both row counts stay 0.
        if (db != nullptr) {
            Report(progress, RepairProgressStage::Pruning, "deleting repair metadata");
            const auto deleted = db->DeleteRepairSetsAndGroupsAtomic(repairSetIds, groupIds, true);
            result.DeletedRepairSetRows = deleted.DeletedSets;
            result.DeletedRepairGroupRows = deleted.DeletedGroups;
        }
        // From here on the rows are gone, so the files must no longer be put back.
        scope.Commit();
    } catch (...) {
        scope.Abort();  // its own error, when putting back fails, replaces the first one
        throw;
    }
    // Kept outside the try block: an error here must not reach Abort once the deletion has been
    // committed.
    for (const auto& record : staged) store.PurgeStagedShard(record);
    return result;
}

RepairStagedShardHeal RepairShardDeletion::HealInterrupted(const std::string& workspaceRoot) {
    RepairLayout::EnsureNoLinkedFolders(workspaceRoot);
    const std::string root = PathText::NormalizeRoot(workspaceRoot);
    // The workspace root itself may be reached through a link; the folders below it are opened
    // without following links.
    const posix::UniqueFd top = posix::OpenDirectory(root, posix::FollowLinks::Yes);
    const auto rollbackFd =
        posix::TryOpenFolderNoLinks(top.Get(), RollbackRelative(""), KavelPaths::GetRepairRollbackRoot(root));
    RepairStagedShardHeal heal;
    // With no rollback folder there is nothing to heal, and the empty result says so.
    if (!rollbackFd) return heal;
    const std::string rollbackRoot = KavelPaths::GetRepairRollbackRoot(root);
    RawRepairShardStore store(root);
    // Every folder is checked before the first file moves: a link anywhere changes nothing.
    for (const auto& file : ListStagedShards(root, rollbackFd->Get())) {
        const std::string path = PathText::Combine(rollbackRoot, file.Relative);
        // The listing kept only names, so the file is opened again, and the bytes hashed are those
        // of this descriptor.
        auto fd = posix::TryOpenRegularBeneath(rollbackFd->Get(), file.Relative, path);
        if (!fd) continue;  // gone meanwhile
        if (!HoldsBytesOf(std::move(*fd), file.Hash, path)) {
            heal.Mismatched.push_back(path);  // never enters the shard store
            continue;
        }
        // Rebuilds the record the interrupted run held in memory: the hash, the file's place in
        // the shard store and its staged path.
        store.RestoreStagedShard({file.Hash, KavelPaths::GetRepairShardPath(root, file.Hash), path});
        ++heal.Handled;
    }
    return heal;
}

void RepairShardDeletion::ReportProgress(const RepairProgressSink& progress, std::int64_t current,
                                         std::int64_t total, std::int64_t currentBytes, std::int64_t totalBytes,
                                         const std::string& message, std::int64_t interval) {
    // Run's opening report calls Report directly, because this test would drop it for an empty
    // hash list.
    if (!progress || total <= 0) return;
    // The interval is a divisor and must not be 0. With interval 256 and total 600, reports come
    // at 256, 512 and 600.
    if (current % interval != 0 && current != total) return;
    Report(progress, RepairProgressStage::Pruning, message, current, total, currentBytes, totalBytes);
}

void RepairShardDeletion::Report(const RepairProgressSink& progress, RepairProgressStage stage,
                                 const std::string& message, std::int64_t current, std::int64_t total,
                                 std::int64_t currentBytes, std::int64_t totalBytes) {
    // Finality follows from the stage alone, so a Pruning report can never be marked final.
    RepairServiceSupport::Report(progress, stage, message, current, total, currentBytes, totalBytes,
                                 stage == RepairProgressStage::Completed);
}

} // namespace kavel
