// A clear, in order:
//   1. the request; "starting repair clear[ dry-run]"; a forced clear puts back what an interrupted
//      prune or clear left staged;
//   2. without repair.db: nothing for one space; for all spaces every shard file on disk;
//   3. target sets (the space's, or all) and their groups; for one space the groups other sets
//      still use, and those groups' shard hashes, are kept; for all spaces every group goes;
//   4. the shard hashes of the groups that go (and, for all spaces, every shard file on disk),
//      counted with the lengths of the files that exist;
//   5. with force, the two-phase deletion; then the final report.
#include "core/Features/Repair/RepairClearService.h"

#include <set>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Repair/RawRepairShardStore.h"
#include "core/Features/Repair/RepairDb.h"
#include "core/Features/Repair/RepairFiles.h"
#include "core/Features/Repair/RepairShardDeletion.h"

namespace kavel {

namespace {

using ShardHashSet = std::set<std::string, TextUtil::OrdinalIgnoreCaseLess>;
using D = RepairShardDeletion;

constexpr const char* kStagingMessage = "staging repair shards";

// Counts the shard files that exist and their bytes, in the hashes' order.
void CountShardFiles(const std::string& root, const ShardHashSet& hashes, RepairClearResult& result,
                     const RepairProgressSink& progress, const CancellationToken& token) {
    const RawRepairShardStore store(root);
    const auto total = static_cast<std::int64_t>(hashes.size());
    std::int64_t done = 0;
    for (const auto& hash : hashes) {
        token.ThrowIfCancellationRequested();
        // A hash taken from a database row may have no file on disk, so the file count can be
        // lower than the number of hashes.
        if (store.ShardExists(hash)) {
            ++result.RepairShardFiles;
            // A file whose length cannot be read still counts as a file but adds no bytes; the
            // failure does not stop the clear.
            try {
                result.RepairShardBytes += store.GetShardLength(hash);
            } catch (const std::exception&) {
            }
        }
        D::ReportProgress(progress, ++done, total, result.RepairShardBytes, 0, "checking repair shard files", 256);
    }
}

} // namespace

// A dry run and a forced clear share the selection and counting code, so both report their figures
// by the same rules. They differ in three places: the healing step, the mode in which the database
// is opened, and the calls to D::Run.
RepairClearResult RepairClearService::Clear(const RepairClearRequest& request, const RepairProgressSink& progress,
                                            const CancellationToken& token) const {
    if (TextUtil::IsBlank(request.WorkspaceRoot)) {
        throw ArgumentError("Workspace root must not be null or empty.", "request");
    }
    const bool hasSpace = !TextUtil::IsBlank(request.Space);
    // Equal flags mean that both scopes were given or neither was; either way the request is
    // refused before anything on disk is touched.
    if (hasSpace == request.AllSpaces) {
        throw ArgumentError("repair clear requires exactly one scope: --space <space> or --all-spaces.");
    }
    // The same test for the action: a request must say outright whether it deletes, so there is no
    // default.
    if (request.DryRun == request.Force) {
        throw ArgumentError("repair clear requires exactly one action: --dry-run or --force.");
    }
    token.ThrowIfCancellationRequested();
    const std::string& root = request.WorkspaceRoot;
    RepairClearResult result;
    result.Scope = request.AllSpaces ? "all spaces" : "space '" + request.Space + "'";
    result.DryRun = request.DryRun;
    D::Report(progress, RepairProgressStage::Pruning,
              request.DryRun ? "starting repair clear dry-run" : "starting repair clear");
    // This has to come before the shard files are listed and counted, so that files put back are
    // found and cleared with the others. A dry run skips it because it would move files.
    if (request.Force) result.StagedShardsLeft = D::HealInterrupted(root).Mismatched;
    // The lambda captures result by reference, so it returns the counts as they stand when it is
    // called, and every successful path ends with the Completed report.
    auto finish = [&] {
        D::Report(progress, RepairProgressStage::Completed,
                  request.DryRun ? "repair clear dry-run complete" : "repair clear complete");
        return result;
    };

    if (!RepairDb::Exists(root)) {
        // A space is tied to its shards through rows in the database. Without them no file can be
        // assigned to the space, so the counts stay zero.
        if (!request.AllSpaces) return finish();
        D::Report(progress, RepairProgressStage::Pruning, "loading repair shard files");
        const auto listed = RawRepairShardStore(root).ListShardHashes();
        // The set merges hashes that differ only in letter case, so a shard is not counted twice.
        const ShardHashSet hashes(listed.begin(), listed.end());
        CountShardFiles(root, hashes, result, progress, token);
        if (request.Force) {
            // There are no rows to delete, so the database is null and both id lists are empty;
            // just the files go.
            result.DeletedRepairShardFiles = D::Run(root, "clear-no-db", kStagingMessage, {hashes.begin(), hashes.end()},
                                                    nullptr, {}, {}, progress, token)
                                                 .DeletedRepairShardFiles;
        }
        return finish();
    }

    // Read-only mode keeps a dry run from changing rows.
    const RepairDb db(root, request.Force ? RepairDbOpenMode::ReadWrite : RepairDbOpenMode::ReadOnly);
    D::Report(progress, RepairProgressStage::Pruning, "loading RepairSets");
    const auto allSets = db.ListRepairSetSummaries({}, token);
    std::set<std::int64_t> targetSets;
    for (const auto& set : allSets) {
        if (request.AllSpaces || set.Space == request.Space) targetSets.insert(set.Id);
    }
    result.RepairSetRows = static_cast<std::int64_t>(targetSets.size());
    D::Report(progress, RepairProgressStage::Pruning, "target RepairSets selected", result.RepairSetRows,
              static_cast<std::int64_t>(allSets.size()));

    std::set<std::int64_t> targetGroups;
    std::int64_t done = 0;
    for (std::int64_t setId : targetSets) {
        token.ThrowIfCancellationRequested();
        // Several sets may link to the same group; the std::set keeps its id once.
        for (const auto& link : db.ListRepairSetGroups(setId, token)) targetGroups.insert(link.GroupId);
        D::ReportProgress(progress, ++done, result.RepairSetRows, 0, 0, "loading target RepairSet groups", 128);
    }

    std::set<std::int64_t> groupsToRemove;
    ShardHashSet keptShards;
    // If the space's sets use groups 1 and 2 and another set uses 2 and 3, group 1 goes, while 2
    // and 3 stay along with their shards.
    if (!request.AllSpaces) {
        std::set<std::int64_t> usedGroups;
        const auto others = static_cast<std::int64_t>(allSets.size() - targetSets.size());
        done = 0;
        for (const auto& set : allSets) {
            if (targetSets.count(set.Id) != 0) continue;
            token.ThrowIfCancellationRequested();
            for (const auto& link : db.ListRepairSetGroups(set.Id, token)) usedGroups.insert(link.GroupId);
            D::ReportProgress(progress, ++done, others, 0, 0, "checking RepairGroups still used by other sets", 128);
        }
        for (std::int64_t id : targetGroups) {
            if (usedGroups.count(id) == 0) groupsToRemove.insert(id);
        }
        // Shard files are addressed by hash, so two groups with the same shard share one file. If
        // a group that goes has shards p and q and a group still in use has q and r, p alone may
        // be deleted; without this set the other group would lose q.
        for (std::int64_t id : usedGroups) {
            token.ThrowIfCancellationRequested();
            for (const auto& shard : db.ListRepairShardsByGroup(id, token)) {
                if (!TextUtil::IsBlank(shard.ShardHash)) keptShards.insert(shard.ShardHash);
            }
        }
    } else {
        D::Report(progress, RepairProgressStage::Pruning, "loading all RepairGroups");
        // The ids come from the database's own group list, not from the links of the sets, so a
        // group that no set links to is removed too.
        for (std::int64_t id : db.ListAllRdpGroupIds(token)) groupsToRemove.insert(id);
        const auto count = static_cast<std::int64_t>(groupsToRemove.size());
        D::Report(progress, RepairProgressStage::Pruning, "all RepairGroups loaded", count, count);
    }
    // Set before the loop below, which uses it as the total for its progress reports.
    result.RepairGroupRows = static_cast<std::int64_t>(groupsToRemove.size());

    ShardHashSet hashes;
    done = 0;
    for (std::int64_t id : groupsToRemove) {
        token.ThrowIfCancellationRequested();
        const auto shards = db.ListRepairShardsByGroup(id, token);
        // Each row of a departing group counts, even one with a blank hash or a shard that is
        // kept, so this number can exceed that of the files.
        result.RepairShardRows += static_cast<std::int64_t>(shards.size());
        for (const auto& shard : shards) {
            if (!TextUtil::IsBlank(shard.ShardHash) && keptShards.count(shard.ShardHash) == 0) {
                hashes.insert(shard.ShardHash);
            }
        }
        D::ReportProgress(progress, ++done, result.RepairGroupRows, 0, 0, "loading repair shards for deletable groups",
                          128);
    }
    if (request.AllSpaces) {
        D::Report(progress, RepairProgressStage::Pruning, "loading repair shard files");
        // This adds files on disk that no row names. Hashes already collected from rows are merged
        // by the set.
        for (const auto& hash : RawRepairShardStore(root).ListShardHashes()) hashes.insert(hash);
    }
    // The same set of hashes is counted here and handed to the deletion below, so the dry run
    // describes the files a forced clear would go on to delete.
    CountShardFiles(root, hashes, result, progress, token);

    if (request.Force) {
        // The rows and the shard hashes are passed in one call, so a single deletion run handles
        // both.
        const auto deleted = D::Run(root, "clear", kStagingMessage, {hashes.begin(), hashes.end()}, &db,
                                    {targetSets.begin(), targetSets.end()},
                                    {groupsToRemove.begin(), groupsToRemove.end()}, progress, token);
        // The deleted counts come from the deletion itself, not from the selection above, and
        // remain zero in a dry run.
        result.DeletedRepairSetRows = deleted.DeletedRepairSetRows;
        result.DeletedRepairGroupRows = deleted.DeletedRepairGroupRows;
        result.DeletedRepairShardFiles = deleted.DeletedRepairShardFiles;
    }
    return finish();
}

} // namespace kavel
