/*
 * Works out a parity repair plan for one snapshot by running a fixed chain in which each step
 * feeds the next. Estimate turns the request into a snapshot, the snapshot into a chunk set, and
 * the checked chunk set into a plan. A source that fails the clean check leaves the chain early,
 * before repair.db is opened. The two loading helpers are static and keep nothing between calls,
 * so what passes between steps travels only in arguments and results.
 */
#include "core/Features/Repair/RepairEstimateService.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Repair/CompressedCasObjectStore.h"
#include "core/Features/Repair/RawRepairShardStore.h"
#include "core/Features/Repair/RdpRepairPlanner.h"
#include "core/Features/Repair/RepairDb.h"
#include "core/Features/Repair/RepairHashText.h"
#include "core/Features/Repair/RepairLayout.h"
#include "core/Features/Repair/RepairServiceSupport.h"
#include "core/Features/Repair/RepairSnapshotResolver.h"
#include "core/Features/Repair/RepairSourceChunkEnumerator.h"
#include "core/Features/Repair/RepairSourceCleanVerifier.h"
#include "core/Features/Repair/RepairSourceFingerprint.h"

namespace kavel {
namespace {

using Stage = RepairProgressStage;

} // namespace

RepairEstimateResult RepairEstimateService::Estimate(const RepairEstimateRequest& request,
                                                     const RepairProgressSink& progress,
                                                     const CancellationToken& token) const {
    RepairServiceSupport::ValidateRequest(request.WorkspaceRoot, request.Space, request.Selector);
    token.ThrowIfCancellationRequested();
    RepairServiceSupport::Report(progress, Stage::Starting, "starting repair estimate");
    auto reader = RepairServiceSupport::OpenManifest(request.WorkspaceRoot);
    // Runs after the manifest is opened, so a workspace without a manifest fails with that error
    // first, and before LoadReusableGroups, which opens repair.db inside one of these folders.
    RepairLayout::EnsureNoLinkedFolders(request.WorkspaceRoot);

    RepairServiceSupport::Report(progress, Stage::ResolvingSnapshot, "resolving snapshot");
    const auto snapshot = RepairSnapshotResolver::Resolve(*reader, request.Space, request.Selector, token);
    RepairServiceSupport::Report(progress, Stage::EnumeratingSourceChunks, "enumerating source chunks");
    auto source = RepairSourceChunkEnumerator::Enumerate(*reader, snapshot, progress, token);
    const auto count = static_cast<std::int64_t>(source.Chunks.size());
    RepairServiceSupport::Report(progress, Stage::EnumeratingSourceChunks, "source chunks enumerated", count, count,
                                 source.SourceTotalBytes, source.SourceTotalBytes);
    const auto clean = RepairSourceCleanVerifier(KavelPaths::GetCasStoreRoot(request.WorkspaceRoot))
                           .Verify(source.Chunks, request.MaxDegreeOfParallelism, progress, token);
    if (!clean.IsClean()) {
        RepairServiceSupport::Report(progress, Stage::Completed, "source snapshot is not clean", 0, 0, 0, 0, true);
        // Built before the return statement because braced values are evaluated left to right:
        // inside the braces, CreateEmptyPlan would run after source had been moved from and would
        // count the wrong chunks.
        auto empty = CreateEmptyPlan(source);
        return {snapshot, std::move(source), clean, std::move(empty)};
    }

    RepairServiceSupport::Report(progress, Stage::Planning, "loading compressed CAS lengths");
    // The result is a separate object that replaces the enumerated set, so the fingerprint, the
    // planner and the returned Source all see the same chunks with their lengths filled in.
    source = AddCompressedLengths(request.WorkspaceRoot, source, progress, token);
    RepairServiceSupport::Report(progress, Stage::Planning, "planning RDP repair groups");
    const auto fingerprint = RepairSourceFingerprint::Compute(source);
    const auto reusable = LoadReusableGroups(request.WorkspaceRoot, progress, token);
    auto plan = RdpRepairPlanner().CreatePlan(source, fingerprint, reusable, progress);
    RepairServiceSupport::Report(progress, Stage::Completed, "estimate complete", plan.GroupCount, plan.GroupCount, 0, 0,
                                 true);
    return {snapshot, std::move(source), clean, std::move(plan)};
}

// Builds a new set chunk by chunk in source order and leaves the caller's set untouched. The
// unmeasured pointer selects the failure mode: when it is null the first IoError ends the call,
// otherwise such chunks are collected and the loop goes on. Errors that are not an IoError
// propagate in both modes.
RepairSourceChunkSet RepairEstimateService::AddCompressedLengths(const std::string& workspaceRoot,
                                                                 const RepairSourceChunkSet& source,
                                                                 const RepairProgressSink& progress,
                                                                 const CancellationToken& token,
                                                                 std::vector<std::string>* unmeasured) {
    CompressedCasObjectStore store(workspaceRoot);
    const auto total = static_cast<std::int64_t>(source.Chunks.size());
    RepairServiceSupport::Report(progress, Stage::Planning, "loading compressed CAS lengths", 0, total);
    RepairSourceChunkSet result;
    result.Snapshot = source.Snapshot;
    result.SourceTotalBytes = source.SourceTotalBytes;
    result.Chunks.reserve(source.Chunks.size());
    std::int64_t sum = 0;
    for (const auto& chunk : source.Chunks) {
        token.ThrowIfCancellationRequested();
        auto copy = chunk;
        try {
            copy.CompressedLength = store.GetCompressedObjectLength(chunk.SourceChunkHash);
        } catch (const IoError& error) {
            // Only a file that is not there is unmeasured; a machine that ran out of descriptors
            // or memory has not looked.
            if (!unmeasured || ResourceFailure::IsResourceFailure(error)) throw;
            // Overwrites whatever length the copied chunk carried in, so an unmeasured chunk adds
            // nothing to sum. It still goes into the result, which keeps the chunk count equal to
            // the source's.
            copy.CompressedLength = 0;
            unmeasured->push_back(chunk.SourceChunkHash);
        }
        sum += copy.CompressedLength;
        result.Chunks.push_back(std::move(copy));
        const auto done = static_cast<std::int64_t>(result.Chunks.size());
        // With 600 chunks the reports come at 256, 512 and 600. An empty source never enters the
        // loop and gets only the opening report of 0 of 0.
        if (done % 256 == 0 || done == total) {
            RepairServiceSupport::Report(progress, Stage::Planning, "loading compressed CAS lengths", done, total, sum);
        }
    }
    return result;
}

// Reads each complete group with its members and shards, and keeps those whose shard rows pass two
// checks: their number equals ParitySlotCount and each hash is well-formed text. Shard files are
// not looked at here. Groups keep the order in which the database lists them.
std::vector<RdpExistingGroup> RepairEstimateService::LoadReusableGroups(const std::string& workspaceRoot,
                                                                        const RepairProgressSink& progress,
                                                                        const CancellationToken& token) {
    std::vector<RdpExistingGroup> result;
    if (!RepairDb::Exists(workspaceRoot)) return result;
    RepairDb db(workspaceRoot, RepairDbOpenMode::ReadOnly);
    const auto groups = db.ListCompleteRdpGroups(token);
    const auto total = static_cast<std::int64_t>(groups.size());
    RepairServiceSupport::Report(progress, Stage::Planning, "loading reusable RDP groups", 0, total);
    std::int64_t done = 0;
    for (const auto& group : groups) {
        token.ThrowIfCancellationRequested();
        RdpExistingGroup existing{group, db.ListRdpGroupMembers(group.Id, token), db.ListRepairShardsByGroup(group.Id, token)};
        // A group whose shard files were lost stays reusable: a prepare makes them again (its rows
        // would otherwise block a new group of the same members). Its rows must name valid shards.
        bool usable = static_cast<std::int64_t>(existing.Shards.size()) == group.ParitySlotCount;
        // One bad hash rules out the whole group, as usable can only go from true to false. A
        // group with ParitySlotCount 2 and a single shard row is already out before this loop.
        for (const auto& shard : existing.Shards) usable = usable && RepairHashText::IsValid(shard.ShardHash);
        if (usable) result.push_back(std::move(existing));
        // Counts skipped groups too, so that done reaches total and the final report is sent even
        // when the last group is unusable.
        ++done;
        if (progress && (done % 64 == 0 || done == total)) {
            RepairServiceSupport::Report(progress, Stage::Planning, "loading reusable RDP groups", done, total);
        }
    }
    return result;
}

// Sets only what is known without planning; the other fields keep the defaults of RdpRepairPlan.
RdpRepairPlan RepairEstimateService::CreateEmptyPlan(const RepairSourceChunkSet& source) {
    RdpRepairPlan plan;
    plan.Snapshot = source.Snapshot;
    plan.SourceChunkCount = static_cast<std::int64_t>(source.Chunks.size());
    plan.SourceTotalBytes = source.SourceTotalBytes;
    return plan;
}

} // namespace kavel
