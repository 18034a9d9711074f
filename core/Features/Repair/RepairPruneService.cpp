// A prune, in order:
//   1. the request; "starting repair prune[ dry-run]"; with repair.db and manifest.db, the checks
//      garbage collection makes of the manifest, and with repair.db its tables against their
//      indexes (a damaged database ends the prune before anything is touched); a real prune puts
//      back what an interrupted prune or clear left staged;
//   2. without repair.db: every shard file on disk is an orphan (nothing with a space);
//   3. the sets: considered (the space's, or all), incomplete (status not "complete"), vanished
//      (snapshot not among the completed snapshots of manifest.db; none without manifest.db);
//   4. the live graph: complete, existing, kept sets of every space, their groups and those
//      groups' shard hashes;
//   5. orphan groups: the deleted sets' groups (with a space) or every group (without) that no
//      live set uses; orphan shards: their shards (with a space) or every shard file on disk
//      (without) that no live group names;
//   6. unless a dry run, the two-phase deletion; then the final report.
#include "core/Features/Repair/RepairPruneService.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Repair/RawRepairShardStore.h"
#include "core/Features/Repair/RepairDb.h"
#include "core/Features/Repair/RepairShardDeletion.h"

namespace kavel {

namespace {

using ShardHashSet = std::set<std::string, TextUtil::OrdinalIgnoreCaseLess>;
using D = RepairShardDeletion;

constexpr char kKeySeparator = '\x1f';
constexpr const char* kStagingMessage = "staging orphan repair shards";

std::string SnapshotKey(const std::string& space, const std::string& snapshotId) {
    return space + kKeySeparator + snapshotId;
}

struct ExistingSnapshots {
    std::unordered_set<std::string> Keys;
    bool ManifestFound = false;
};

ExistingSnapshots LoadExistingSnapshotKeys(const std::string& workspaceRoot, const RepairProgressSink& progress,
                                           const CancellationToken& token) {
    ExistingSnapshots existing;
    const std::string path = KavelPaths::GetManifestDbPath(workspaceRoot);
    if (!posix::Lstat(path)) return existing;
    existing.ManifestFound = true;
    ManifestDbReader reader(path);
    const auto rows = reader.ListSnapshotsLite(std::nullopt, true, std::nullopt, token);
    const auto total = static_cast<std::int64_t>(rows.size());
    std::int64_t done = 0;
    for (const auto& row : rows) {
        existing.Keys.insert(SnapshotKey(row.Space, row.SnapshotId));
        D::ReportProgress(progress, ++done, total, 0, 0, "loading existing snapshots", 128);
    }
    return existing;
}

std::vector<std::string> SortedIgnoringCase(std::vector<std::string> hashes) {
    std::stable_sort(hashes.begin(), hashes.end(), TextUtil::OrdinalIgnoreCaseLess{});
    return hashes;
}

void FinalReport(const RepairProgressSink& progress, bool dryRun, std::int64_t shards) {
    D::Report(progress, RepairProgressStage::Completed,
              dryRun ? "repair prune dry-run complete" : "repair prune complete", shards, shards);
}

} // namespace

RepairPruneResult RepairPruneService::Prune(const RepairPruneRequest& request, const RepairProgressSink& progress,
                                            const CancellationToken& token) const {
    if (TextUtil::IsBlank(request.WorkspaceRoot)) {
        throw ArgumentError("Workspace root must not be null or empty.", "request");
    }
    token.ThrowIfCancellationRequested();
    const std::string& root = request.WorkspaceRoot;
    const bool spaceMode = !TextUtil::IsBlank(request.Space);
    D::Report(progress, RepairProgressStage::Pruning,
              request.DryRun ? "starting repair prune dry-run" : "starting repair prune");
    // Which sets lost their snapshot is read from manifest.db, and which groups and shards they
    // hold from repair.db: neither decides when damaged.
    std::optional<RepairDb> opened;
    if (RepairDb::Exists(root)) {
        if (posix::Lstat(KavelPaths::GetManifestDbPath(root))) {
            m_checkManifests(root, token);
        }
        opened.emplace(root, request.DryRun ? RepairDbOpenMode::ReadOnly : RepairDbOpenMode::ReadWrite);
        opened->RequireTablesWhole(token);
    }
    std::vector<std::string> stagedShardsLeft;
    if (!request.DryRun) {
        stagedShardsLeft = D::HealInterrupted(root).Mismatched;
        // Temporary shard files of a prepare that was killed; the repository lock keeps any other
        // writer away.
        RawRepairShardStore(root).RemoveLeftoverTemporaryFiles();
    }

    if (!opened) {
        RepairPruneResult result = PruneWithoutRepairDb(request, progress, token);
        result.StagedShardsLeft = std::move(stagedShardsLeft);
        return result;
    }
    const RepairDb& db = *opened;

    D::Report(progress, RepairProgressStage::Pruning, "loading RepairSets");
    const auto allSets = db.ListRepairSetSummaries({}, token);
    RepairPruneResult result;
    result.DryRun = request.DryRun;
    result.StagedShardsLeft = std::move(stagedShardsLeft);

    D::Report(progress, RepairProgressStage::Pruning, "checking snapshot existence");
    const ExistingSnapshots existing = LoadExistingSnapshotKeys(root, progress, token);
    auto exists = [&](const RepairSetSummary& set) {
        return !existing.ManifestFound || existing.Keys.count(SnapshotKey(set.Space, set.SourceSnapshotId)) != 0;
    };

    std::set<std::int64_t> toDelete;
    for (const auto& set : allSets) {
        if (spaceMode && set.Space != request.Space) continue;
        if (!exists(set)) {
            result.DeletedSnapshotSets.push_back(set);
            toDelete.insert(set.Id);
        }
        if (set.Status != "complete") {
            result.IncompleteSets.push_back(set);
            toDelete.insert(set.Id);
        }
    }
    std::vector<const RepairSetSummary*> liveSets;
    for (const auto& set : allSets) {
        if (set.Status == "complete" && exists(set) && toDelete.count(set.Id) == 0) liveSets.push_back(&set);
    }

    D::Report(progress, RepairProgressStage::Pruning, "building live repair reference graph");
    std::set<std::int64_t> liveGroups;
    std::int64_t done = 0;
    for (const auto* set : liveSets) {
        token.ThrowIfCancellationRequested();
        for (const auto& link : db.ListRepairSetGroups(set->Id, token)) liveGroups.insert(link.GroupId);
        D::ReportProgress(progress, ++done, static_cast<std::int64_t>(liveSets.size()), 0, 0,
                          "loading live RepairSet groups", 128);
    }
    ShardHashSet liveShards;
    done = 0;
    for (std::int64_t groupId : liveGroups) {
        token.ThrowIfCancellationRequested();
        for (const auto& shard : db.ListRepairShardsByGroup(groupId, token)) {
            if (!TextUtil::IsBlank(shard.ShardHash)) liveShards.insert(shard.ShardHash);
        }
        D::ReportProgress(progress, ++done, static_cast<std::int64_t>(liveGroups.size()), 0, 0,
                          "loading live repair shard references", 128);
    }

    std::set<std::int64_t> candidates;
    if (spaceMode) {
        done = 0;
        for (std::int64_t setId : toDelete) {
            token.ThrowIfCancellationRequested();
            for (const auto& link : db.ListRepairSetGroups(setId, token)) candidates.insert(link.GroupId);
            D::ReportProgress(progress, ++done, static_cast<std::int64_t>(toDelete.size()), 0, 0,
                              "loading candidate RepairGroups", 128);
        }
    } else {
        for (std::int64_t id : db.ListAllRdpGroupIds(token)) candidates.insert(id);
    }
    for (std::int64_t id : candidates) {
        if (liveGroups.count(id) == 0) result.OrphanRepairGroupIds.push_back(id);
    }

    D::Report(progress, RepairProgressStage::Pruning, "scanning repair shard files");
    const RawRepairShardStore store(root);
    ShardHashSet listed;
    auto addOrphan = [&](const std::string& hash) {
        if (liveShards.count(hash) != 0 || !listed.insert(hash).second) return;
        result.OrphanRepairChunks.push_back(hash);
        try {
            result.OrphanRepairBytes += store.GetShardLength(hash);
        } catch (const std::exception&) {
            // A shard whose file is gone stays listed; its bytes are unknown.
        }
    };
    if (spaceMode) {
        done = 0;
        for (std::int64_t groupId : result.OrphanRepairGroupIds) {
            token.ThrowIfCancellationRequested();
            for (const auto& shard : db.ListRepairShardsByGroup(groupId, token)) addOrphan(shard.ShardHash);
            D::ReportProgress(progress, ++done, static_cast<std::int64_t>(result.OrphanRepairGroupIds.size()),
                              result.OrphanRepairBytes, 0, "loading orphan repair shards", 128);
        }
    } else {
        const auto hashes = store.ListShardHashes();
        done = 0;
        for (const auto& hash : hashes) {
            token.ThrowIfCancellationRequested();
            addOrphan(hash);
            ++done;
            if (done % 256 == 0 || done == static_cast<std::int64_t>(hashes.size())) {
                D::Report(progress, RepairProgressStage::Pruning, "scanning repair shard files", done,
                          static_cast<std::int64_t>(hashes.size()));
            }
        }
    }
    result.OrphanRepairChunks = SortedIgnoringCase(std::move(result.OrphanRepairChunks));

    if (!request.DryRun) {
        const auto deleted = D::Run(root, "prune", kStagingMessage, result.OrphanRepairChunks, &db,
                                    {toDelete.begin(), toDelete.end()}, result.OrphanRepairGroupIds, progress, token);
        result.DeletedRepairSetRows = deleted.DeletedRepairSetRows;
        result.DeletedRepairGroupRows = deleted.DeletedRepairGroupRows;
        result.DeletedRepairShardFiles = deleted.DeletedRepairShardFiles;
    }
    FinalReport(progress, request.DryRun, static_cast<std::int64_t>(result.OrphanRepairChunks.size()));
    return result;
}

RepairPruneResult RepairPruneService::PruneWithoutRepairDb(const RepairPruneRequest& request,
                                                           const RepairProgressSink& progress,
                                                           const CancellationToken& token) {
    RepairPruneResult result;
    result.DryRun = request.DryRun;
    if (!TextUtil::IsBlank(request.Space)) {
        FinalReport(progress, request.DryRun, 0);
        return result;
    }
    const RawRepairShardStore store(request.WorkspaceRoot);
    result.OrphanRepairChunks = SortedIgnoringCase(store.ListShardHashes());
    const auto total = static_cast<std::int64_t>(result.OrphanRepairChunks.size());
    std::int64_t done = 0;
    for (const auto& hash : result.OrphanRepairChunks) {
        token.ThrowIfCancellationRequested();
        try {
            result.OrphanRepairBytes += store.GetShardLength(hash);
        } catch (const std::exception&) {
        }
        D::ReportProgress(progress, ++done, total, result.OrphanRepairBytes, 0, "checking orphan repair shard files",
                          256);
    }
    if (!request.DryRun) {
        result.DeletedRepairShardFiles = D::Run(request.WorkspaceRoot, "prune-no-db", kStagingMessage,
                                                result.OrphanRepairChunks, nullptr, {}, {}, progress, token)
                                             .DeletedRepairShardFiles;
    }
    FinalReport(progress, request.DryRun, total);
    return result;
}

} // namespace kavel
