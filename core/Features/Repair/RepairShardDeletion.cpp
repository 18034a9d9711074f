#include "core/Features/Repair/RepairShardDeletion.h"

#include "core/Common/KavelPaths.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/RandomHex.h"
#include "core/Features/Repair/RawRepairShardStore.h"
#include "core/Features/Repair/RepairHashText.h"
#include "core/Features/Repair/RepairLayout.h"
#include "core/Features/Repair/RepairMutationRollbackScope.h"
#include "core/Features/Repair/RepairServiceSupport.h"

namespace kavel {

namespace {

bool IsRealDirectory(const std::string& path) {
    auto status = posix::Lstat(path);
    return status && status->kind == posix::FileKind::Directory;
}

// "<64 hex>.<32 hex>.rshard": the hash of a staged shard file, or nothing.
std::optional<std::string> StagedShardHash(const std::string& name) {
    constexpr std::size_t kSuffix = 1 + 32 + RawRepairShardStore::kShardExtension.size();
    if (name.size() != RepairHashText::kLength + kSuffix || name[RepairHashText::kLength] != '.') return std::nullopt;
    if (name.compare(name.size() - RawRepairShardStore::kShardExtension.size(), std::string::npos,
                     RawRepairShardStore::kShardExtension) != 0) {
        return std::nullopt;
    }
    std::string hash = name.substr(0, RepairHashText::kLength);
    if (!RepairHashText::IsValid(hash)) return std::nullopt;
    return hash;
}

} // namespace

std::string RepairShardDeletion::CreateRollbackStagingRoot(const std::string& workspaceRoot,
                                                           std::string_view operation) {
    RepairLayout::Ensure(workspaceRoot);
    const std::string path =
        KavelPaths::Combine(KavelPaths::Combine(KavelPaths::GetRepairTempRoot(workspaceRoot), kRollbackFolder),
                            std::string(operation) + "-" + RandomHex::Create32());
    posix::MakeDirectories(path);
    return path;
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
    const std::string stagingRoot = CreateRollbackStagingRoot(workspaceRoot, operation);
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
            if (auto record = store.StageDeleteShard(hash, stagingRoot)) {
                staged.push_back(*record);
                scope.RegisterRollback([&store, record = *record] { store.RestoreStagedShard(record); });
                ++result.DeletedRepairShardFiles;
            }
            ReportProgress(progress, ++done, total, 0, 0, stagingMessage, 256);
        }
        if (db != nullptr) {
            Report(progress, RepairProgressStage::Pruning, "deleting repair metadata");
            const auto deleted = db->DeleteRepairSetsAndGroupsAtomic(repairSetIds, groupIds, true);
            result.DeletedRepairSetRows = deleted.DeletedSets;
            result.DeletedRepairGroupRows = deleted.DeletedGroups;
        }
        scope.Commit();
    } catch (...) {
        scope.Abort();  // its own error, when putting back fails, replaces the first one
        throw;
    }
    for (const auto& record : staged) RawRepairShardStore::PurgeStagedShard(record);
    return result;
}

std::int64_t RepairShardDeletion::HealInterrupted(const std::string& workspaceRoot) {
    const std::string rollbackRoot =
        KavelPaths::Combine(KavelPaths::GetRepairTempRoot(workspaceRoot), kRollbackFolder);
    RepairLayout::EnsureNoLinkedFolders(workspaceRoot);
    if (!IsRealDirectory(rollbackRoot)) return 0;
    RawRepairShardStore store(workspaceRoot);
    std::int64_t handled = 0;
    for (const auto& operation : posix::ListDirectory(rollbackRoot)) {
        const std::string operationFolder = KavelPaths::Combine(rollbackRoot, operation.name);
        if (!IsRealDirectory(operationFolder)) continue;
        for (const auto& prefix : posix::ListDirectory(operationFolder)) {
            const std::string prefixFolder = KavelPaths::Combine(operationFolder, prefix.name);
            if (!IsRealDirectory(prefixFolder)) continue;
            for (const auto& file : posix::ListDirectory(prefixFolder)) {
                const auto hash = StagedShardHash(file.name);
                const std::string path = KavelPaths::Combine(prefixFolder, file.name);
                auto status = posix::Lstat(path);
                if (!hash || !status || status->kind != posix::FileKind::Regular) continue;
                store.RestoreStagedShard({*hash, KavelPaths::GetRepairShardPath(workspaceRoot, *hash), path});
                ++handled;
            }
        }
    }
    return handled;
}

void RepairShardDeletion::ReportProgress(const RepairProgressSink& progress, std::int64_t current,
                                         std::int64_t total, std::int64_t currentBytes, std::int64_t totalBytes,
                                         const std::string& message, std::int64_t interval) {
    if (!progress || total <= 0) return;
    if (current % interval != 0 && current != total) return;
    Report(progress, RepairProgressStage::Pruning, message, current, total, currentBytes, totalBytes);
}

void RepairShardDeletion::Report(const RepairProgressSink& progress, RepairProgressStage stage,
                                 const std::string& message, std::int64_t current, std::int64_t total,
                                 std::int64_t currentBytes, std::int64_t totalBytes) {
    RepairServiceSupport::Report(progress, stage, message, current, total, currentBytes, totalBytes,
                                 stage == RepairProgressStage::Completed);
}

} // namespace kavel
