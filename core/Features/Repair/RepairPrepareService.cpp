/*
 * Writes two parity shards for each new group of a snapshot's chunks, puts back lost shards of
 * reused groups, and records the result in the repair database. Prepare enumerates and verifies
 * the source, plans the groups, lets RestoreLostShards fill gaps, then either takes over a
 * complete set or builds one. While building, groups collect in a batch that goes to the database
 * together, and BuildState notes rows and files made so that CleanUp can remove them after a
 * failure. EncodeGroupInto does the encoding for restoring and building alike, one window at a
 * time.
 */
#include "core/Features/Repair/RepairPrepareService.h"

#include <algorithm>
#include <array>
#include <map>
#include <cstring>
#include <optional>
#include <set>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/LayoutFolderGuard.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Fs/StoreFolder.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Repair/RawRepairShardStore.h"
#include "core/Features/Repair/RdpRepairPlanner.h"
#include "core/Features/Repair/RepairDb.h"
#include "core/Features/Repair/RepairDbSchema.h"
#include "core/Features/Repair/RepairEstimateService.h"
#include "core/Features/Repair/RepairLayout.h"
#include "core/Features/Repair/RepairServiceSupport.h"
#include "core/Features/Repair/RepairSnapshotResolver.h"
#include "core/Features/Repair/RepairSourceChunkEnumerator.h"
#include "core/Features/Repair/RepairSourceCleanVerifier.h"
#include "core/Features/Repair/RepairSourceFingerprint.h"

namespace kavel {
namespace {

using Stage = RepairProgressStage;

// What one building run has written so far, for the clean-up guard.
struct BuildState {
    // Stays 0 until the building set is inserted; CleanUp is reached only after that.
    std::int64_t setId = 0;
    // Starts with the number of restored shard files, then grows by one for each file the build
    // creates: 3 restored and 5 built give 8.
    std::int64_t createdShardCount = 0;
    std::vector<std::int64_t> insertedGroupIds;
    std::set<std::string> createdShardHashes;  // upper-case hashes, so compared ignoring case
    std::int64_t groupsDone = 0;
    std::int64_t bytesDone = 0;
};

// One plan group of the current batch: the stored group it reuses, or its new parity shards.
struct BatchEntry {
    // Points into plan.Groups, so the plan must not be moved or changed while a batch is pending.
    const RdpRepairPlanGroup* group = nullptr;
    std::vector<RepairPreparedShard> shards;
};

// The error of a chunk file whose length is not the planned one.
InvalidDataError LengthMismatch(const std::string& hash, std::int64_t expected, std::int64_t actual) {
    return InvalidDataError("Normal CAS compressed length mismatch for " + hash + ": expected=" +
                            std::to_string(expected) + ", actual=" + std::to_string(actual) + ".");
}

// Rows go first and files second, so the set and groups being deleted never name a file that is
// already gone. It takes no cancellation token, which lets a cancelled run still clean up after
// itself.
void CleanUp(const std::string& root, const RepairDb& db, const BuildState& state) {
    db.DeleteRepairPrepareArtifacts(state.setId, state.insertedGroupIds);
    const StoreFolder shards(KavelPaths::GetRepairShardRoot(root));
    for (const auto& hash : state.createdShardHashes) {
        if (auto path = KavelPaths::TryGetRepairShardPath(root, hash)) shards.TryRemoveFile(*path);
    }
}

// The shard rows of each stored group offered for reuse, by group id.
std::map<std::int64_t, const std::vector<RepairShardRow>*> ShardRowsByGroup(const std::vector<RdpExistingGroup>& groups) {
    // The map holds pointers into groups, so that vector must outlive it and stay unchanged. If an
    // id occurs twice, emplace keeps the first entry.
    std::map<std::int64_t, const std::vector<RepairShardRow>*> rows;
    for (const auto& group : groups) rows.emplace(group.Group.Id, &group.Shards);
    return rows;
}

} // namespace

void RepairPrepareService::RestoreLostShards(const RepairSnapshotRef& snapshot, const RdpRepairPlan& plan,
                                             const std::vector<RdpExistingGroup>& reusable,
                                             const CompressedCasObjectStore& objects, RawRepairShardStore& shards,
                                             std::set<std::string>& created, const CancellationToken& token) {
    // Works from the stored rows of each reused group: find the shards that are lost, encode the
    // group once if there are some, then check each result against its row before storing it. The
    // parity buffers are shared by all groups, so their content is valid only until the next
    // encoding.
    const auto rowsByGroup = ShardRowsByGroup(reusable);
    std::array<RdpShard, 2> parity;
    for (const auto& group : plan.Groups) {
        token.ThrowIfCancellationRequested();
        if (!group.Reused || !group.ExistingGroupId) continue;
        const auto rows = rowsByGroup.find(*group.ExistingGroupId);
        if (rows == rowsByGroup.end()) continue;
        std::vector<const RepairShardRow*> lost;
        for (const auto& row : *rows->second) {
            // Lost is decided by presence and length alone. A file of the right length is not
            // hashed here, which keeps the pass cheap when nothing is missing.
            if (!shards.ShardExists(row.ShardHash) || shards.GetShardLength(row.ShardHash) != row.ShardLength) {
                lost.push_back(&row);
            }
        }
        // Encoding reads every member file of the group, so groups with all their shards in place
        // skip it.
        if (lost.empty()) continue;
        // The group's members are in the snapshot and clean: encoded again they give the same parity,
        // unless the stored rows themselves are damaged.
        EncodeGroupInto(group, objects, parity[0], parity[1], token);
        for (const auto* row : lost) {
            const auto index = static_cast<std::size_t>(row->ShardIndex);
            // The order of the tests matters: the index is checked before parity[index] is
            // touched. Index 0 is P and 1 is Q; a stored 2 fails the bound, and so does -1, which
            // the cast turns into a huge unsigned value. Length is compared before the hash
            // because it costs nothing.
            if (index >= parity.size() || static_cast<std::int64_t>(parity[index].size()) != row->ShardLength ||
                !TextUtil::EqualsOrdinalIgnoreCase(RawRepairShardStore::ComputeHash(parity[index]), row->ShardHash)) {
                throw InvalidDataError("Repair data of snapshot '" + snapshot.SnapshotId +
                                       "' is damaged (missing shard file '" +
                                       KavelPaths::TryGetRepairShardPath(shards.WorkspaceRoot(), row->ShardHash).value_or(row->ShardHash) +
                                       "'); 'kavel repair clear' removes it.");
            }
            shards.RemoveShardFile(row->ShardHash);  // one cut short goes first
            const auto stored = shards.StoreShard(parity[index], token);
            // Only files that StoreShard reports as created are noted; the caller counts these
            // hashes and hands them to CleanUp if a later build fails.
            if (stored.Created) created.insert(TextUtil::ToUpperAscii(stored.ShardHash));
        }
    }
    // Durable before anything that names them is recorded or reported.
    shards.SyncCreatedEntries();
}

std::vector<RdpShard> RepairPrepareService::EncodeGroup(const RdpRepairPlanGroup& group,
                                                        const CompressedCasObjectStore& store,
                                                        const CancellationToken& token) {
    std::vector<RdpShard> parity(2);
    EncodeGroupInto(group, store, parity[0], parity[1], token);
    return parity;
}

// Runs in two phases: first every member file is opened and its length checked, so a mismatch
// found there costs no encoding; then the segments are encoded window by window from the open
// files. An error in the second phase leaves p and q partly written, so their content counts only
// after a normal return.
void RepairPrepareService::EncodeGroupInto(const RdpRepairPlanGroup& group, const CompressedCasObjectStore& store,
                                           RdpShard& p, RdpShard& q, const CancellationToken& token) {
    const RdpVariant& variant = RdpVariant::FromKind(group.CodingKind);
    RdpCodec codec(variant);
    const RdpLayout layout{variant.SegmentCount, group.SegmentSize, group.ShardSize};
    // The loops below write p and q at row * segment + offset, so the shard size must be exactly
    // rows times segment size: a smaller one would let the copies run past the end. The product is
    // taken in 64 bits so that it cannot wrap and match by accident.
    if (layout.SegmentSize <= 0 ||
        static_cast<std::int64_t>(layout.ShardSize) != static_cast<std::int64_t>(layout.SegmentSize) * layout.RowCount) {
        throw ArgumentError("Invalid RDP layout.", "layout");
    }
    const auto dataCount = static_cast<std::size_t>(variant.DataShardCount);
    const auto rows = static_cast<std::size_t>(layout.RowCount);
    const auto segment = static_cast<std::size_t>(layout.SegmentSize);

    struct Member {
        std::string hash;
        std::string path;
        posix::UniqueFd fd;
        std::int64_t length = 0;
    };
    // Indexed by MemberIndex, not by position in group.Members. Slots for virtual zero members, or
    // for members without a hash, stay empty and later give the codec an empty span.
    std::vector<std::optional<Member>> members(dataCount);
    for (const auto& member : group.Members) {
        token.ThrowIfCancellationRequested();
        if (member.IsVirtualZero || !member.ChunkHash || TextUtil::IsBlank(*member.ChunkHash)) continue;
        const auto length = store.GetCompressedObjectLength(*member.ChunkHash);
        if (length != member.CompressedLength) throw LengthMismatch(*member.ChunkHash, member.CompressedLength, length);
        // Checked before the index is used to pick a slot in members.
        if (member.MemberIndex < 0 || member.MemberIndex >= variant.DataShardCount) {
            throw ArgumentOutOfRangeError("MemberIndex");
        }
        if (length > layout.ShardSize) throw ArgumentError("Data shard exceeds RDP layout shard size.", "dataShards");
        Member opened;
        opened.hash = *member.ChunkHash;
        opened.path = store.GetChunkPath(*member.ChunkHash);
        opened.fd = store.OpenCompressedObject(*member.ChunkHash);
        opened.length = member.CompressedLength;
        // A file that changed since it was measured: only the planned length is ever read.
        const auto now = static_cast<std::int64_t>(posix::Fstat(opened.fd.Get(), opened.path).size);
        if (now != member.CompressedLength) throw LengthMismatch(*member.ChunkHash, member.CompressedLength, now);
        members[static_cast<std::size_t>(member.MemberIndex)] = std::move(opened);
    }

    // The parity at one offset of a segment depends only on the data at that offset of every segment,
    // so the group is encoded one window of the segments at a time: only a window of each member is
    // in memory, never the whole chunk files.
    const std::size_t window = std::min(kEncodeWindow, segment);
    std::vector<std::uint8_t> data(dataCount * rows * window);
    std::vector<std::uint8_t> windowP(rows * window);
    std::vector<std::uint8_t> windowQ(rows * window);
    std::vector<std::span<const std::uint8_t>> spans(dataCount);
    // Old content of reused buffers needs no clearing, because the windows together cover every
    // byte of every row.
    p.resize(static_cast<std::size_t>(layout.ShardSize));
    q.resize(static_cast<std::size_t>(layout.ShardSize));
    for (std::size_t offset = 0; offset < segment; offset += window) {
        token.ThrowIfCancellationRequested();
        const std::size_t length = std::min(window, segment - offset);
        for (std::size_t i = 0; i < dataCount; ++i) {
            spans[i] = {};
            if (!members[i]) continue;
            auto& member = *members[i];
            // Each member has a fixed area of rows * window bytes, but inside it the rows are
            // packed by the current length. In a last window of 34464 bytes, row 1 starts at base
            // + 34464, not base + 65536, as windowLayout tells the codec.
            std::uint8_t* const base = data.data() + i * rows * window;
            std::size_t used = 0;
            for (std::size_t k = 0; k < rows; ++k) {
                // Take 4 rows, segments of 100000 and a member of 250000 bytes, at offset 0: rows
                // 0 and 1 read 65536 bytes each, row 2 starts at 200000 and reads the last 50000,
                // row 3 starts at 300000 and stops the loop. used is then 2 * 65536 + 50000 =
                // 181072. Only the last row read can be short, so the span has no gaps.
                const auto start = static_cast<std::int64_t>(k * segment + offset);
                if (start >= member.length) break;
                const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length),
                                                                                  member.length - start));
                const auto got = posix::PreadFull(member.fd.Get(), base + k * length, want,
                                                  static_cast<std::uint64_t>(start), member.path);
                // The file ended earlier than its length at opening, so the error gives the place
                // where reading stopped as the actual length.
                if (got != want) {
                    throw LengthMismatch(member.hash, member.length, start + static_cast<std::int64_t>(got));
                }
                used = k * length + got;
            }
            spans[i] = std::span<const std::uint8_t>(base, used);
        }
        const RdpLayout windowLayout{layout.RowCount, static_cast<std::int32_t>(length),
                                     static_cast<std::int32_t>(rows * length)};
        codec.EncodeInto(spans, windowLayout, std::span(windowP).first(rows * length),
                         std::span(windowQ).first(rows * length));
        // Spreads the packed rows back to their places in the whole shard. With segments of
        // 100000, row 1 of the window at offset 65536 goes from windowP + 34464 to p + 165536.
        for (std::size_t j = 0; j < rows; ++j) {
            std::memcpy(p.data() + j * segment + offset, windowP.data() + j * length, length);
            std::memcpy(q.data() + j * segment + offset, windowQ.data() + j * length, length);
        }
    }
}

RepairPrepareResult RepairPrepareService::Prepare(const RepairPrepareRequest& request, const RepairProgressSink& progress,
                                                  const CancellationToken& token) const {
    RepairServiceSupport::ValidateRequest(request.WorkspaceRoot, request.Space, request.Selector);
    token.ThrowIfCancellationRequested();
    const std::string& root = request.WorkspaceRoot;
    RepairServiceSupport::Report(progress, Stage::Starting, "starting repair prepare");
    RepairLayout::Ensure(root);
    // Shard files go into the shard store's fan-out folders: a planted link there refuses the run
    // before anything is written.
    LayoutFolderGuard::EnsureFanOutSafe(root, {LayoutFolder::Repair});
    RepairDb db(root, RepairDbOpenMode::ReadWriteCreate);
    RepairDbSchema::Ensure(db.DbPath());
    auto reader = RepairServiceSupport::OpenManifest(root);

    RepairServiceSupport::Report(progress, Stage::ResolvingSnapshot, "resolving snapshot");
    const auto snapshot = RepairSnapshotResolver::Resolve(*reader, request.Space, request.Selector, token);
    RepairServiceSupport::Report(progress, Stage::EnumeratingSourceChunks, "enumerating source chunks");
    auto source = RepairSourceChunkEnumerator::Enumerate(*reader, snapshot, progress, token);
    const auto count = static_cast<std::int64_t>(source.Chunks.size());
    RepairServiceSupport::Report(progress, Stage::EnumeratingSourceChunks, "source chunks enumerated", count, count,
                                 source.SourceTotalBytes, source.SourceTotalBytes);
    const auto clean = RepairSourceCleanVerifier(KavelPaths::GetCasStoreRoot(root))
                           .Verify(source.Chunks, request.MaxDegreeOfParallelism, progress, token);
    if (!clean.IsClean()) {
        // The sink gets its final report before the error is thrown, so it sees an end in this
        // case too.
        RepairServiceSupport::Report(progress, Stage::Completed, "source snapshot is not clean", 0, 0, 0, 0, true);
        throw InvalidOperationError("source snapshot is not clean. missing chunks: " +
                                    std::to_string(clean.MissingChunks) +
                                    ", corrupted chunks: " + std::to_string(clean.CorruptedChunks));
    }

    RepairServiceSupport::Report(progress, Stage::Planning, "loading compressed CAS lengths");
    // Replaces source with a copy that has compressed lengths. The fingerprint and the plan below
    // are both made from this version, so this step has to come first.
    source = RepairEstimateService::AddCompressedLengths(root, source, progress, token);
    RepairServiceSupport::Report(progress, Stage::Planning, "planning RDP repair groups");
    const auto fingerprint = RepairSourceFingerprint::Compute(source);
    const auto reusable = RepairEstimateService::LoadReusableGroups(root, progress, token);
    auto plan = RdpRepairPlanner().CreatePlan(source, fingerprint, reusable, progress);

    RepairPrepareResult result;
    result.Snapshot = snapshot;
    result.CleanCheck = clean;
    result.ReusedGroupCount = plan.ReusedGroupCount;
    result.GroupCount = plan.GroupCount;

    // Reused groups (those of an existing set of this snapshot included) whose shard files were lost
    // get them back before anything relies on them.
    BuildState state;
    {
        const CompressedCasObjectStore objects(root);
        RawRepairShardStore shards(root);
        // This runs before the guarded block, so an error here, or in the lookup that follows,
        // leaves the files already restored in place.
        RestoreLostShards(snapshot, plan, reusable, objects, shards, state.createdShardHashes, token);
        state.createdShardCount = static_cast<std::int64_t>(state.createdShardHashes.size());
    }

    // Looked up only after the restore, so a set that is handed back has had the plan's reused
    // groups checked for lost files. NewGroupCount is not filled on this path and stays 0.
    if (auto existing = db.FindCompleteRepairSetByFingerprint(snapshot.Space, snapshot.SnapshotId, fingerprint, token)) {
        RepairServiceSupport::Report(progress, Stage::Completed, "existing RepairSet reused", plan.GroupCount,
                                     plan.GroupCount, plan.RepairShardBytes, 0, true);
        result.RepairSetId = existing->Id;
        result.ReusedExistingRepairSet = true;
        result.CreatedRepairShardCount = state.createdShardCount;
        result.RepairShardBytes = existing->RepairShardBytes;
        result.RepairShardCount = existing->ParityShardCount;
        result.Source = std::move(source);
        result.Plan = std::move(plan);
        return result;
    }

    RepairServiceSupport::Report(progress, Stage::CreatingRepairSet, "creating RepairSet");
    // Stands outside the try block: if the insert itself fails there is no set id to clean up
    // with.
    state.setId = db.InsertRdpRepairSetBuilding(snapshot, fingerprint, count, source.SourceTotalBytes,
                                                plan.SourceCasPhysicalBytes, posix::UtcNowTicks(), token);
    try {
        // One connection for the many small transactions below; closed before any clean-up.
        const auto kept = db.KeepConnectionOpen(token);
        CompressedCasObjectStore objects(root);
        RawRepairShardStore shards(root);
        const auto report = [&](const char* message) {
            RepairServiceSupport::Report(progress, Stage::WritingRepairGroups, message, state.groupsDone,
                                         plan.GroupCount, state.bytesDone, plan.RepairShardBytes);
        };
        std::vector<BatchEntry> batch;
        // P and Q of every new group, in two buffers reused from group to group.
        std::array<RdpShard, 2> parity;
        // Writes one batch: flush the files, record the rows, then update the counters. The batch
        // is cleared only at the end because the counting loop still needs its group pointers; the
        // shard lists have been moved out by then.
        const auto flushBatch = [&] {
            if (batch.empty()) return;
            // The batch's shard files are in place and durable before any row names them.
            shards.SyncCreatedEntries();
            // The batch's groups and links in one transaction: all of them or none.
            std::vector<const RdpRepairPlanGroup*> groups;
            std::vector<std::vector<RepairPreparedShard>> groupShards;
            for (auto& entry : batch) {
                token.ThrowIfCancellationRequested();
                if (!entry.group->Reused) report("saving RDP repair metadata");
                groups.push_back(entry.group);
                groupShards.push_back(std::move(entry.shards));
            }
            const auto ids = db.InsertAndLinkRdpGroups(state.setId, groups, groupShards, posix::UtcNowTicks(), token);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                // ids runs parallel to batch, so ids[i] belongs to batch[i]. Ids of reused groups
                // are left out, which keeps CleanUp from deleting groups that existed before this
                // run.
                if (!batch[i].group->Reused) state.insertedGroupIds.push_back(ids[i]);
                ++state.groupsDone;
                state.bytesDone += batch[i].group->RepairShardBytes;
                // With 40 groups this reports at 16 and 32 during the first flush and at 40 during
                // the second.
                if (state.groupsDone % 16 == 0 || state.groupsDone == plan.GroupCount) report("writing RDP repair groups");
            }
            batch.clear();
        };
        for (const auto& group : plan.Groups) {
            token.ThrowIfCancellationRequested();
            report(group.Reused ? "linking reused RDP groups" : "encoding RDP repair group");
            // A reused group enters the batch with no shards; it still has to pass through there
            // to be linked to the new set.
            BatchEntry entry{&group, {}};
            if (!group.Reused) {
                EncodeGroupInto(group, objects, parity[0], parity[1], token);
                report("storing RDP repair shards");
                for (std::size_t i = 0; i < parity.size(); ++i) {
                    const auto stored = shards.StoreShard(parity[i], token);
                    // When StoreShard did not create a file, the shard is still recorded for the
                    // group but is neither counted nor noted, so CleanUp leaves a file that was
                    // there before.
                    if (stored.Created) {
                        ++state.createdShardCount;
                        state.createdShardHashes.insert(TextUtil::ToUpperAscii(stored.ShardHash));
                    }
                    entry.shards.push_back({static_cast<std::int32_t>(i), stored.ShardHash, stored.Length});
                }
            }
            batch.push_back(std::move(entry));
            // 70 groups are flushed as 32, 32 and 6; the last 6 are handled by the call after the
            // loop, which does nothing when the batch is empty.
            if (batch.size() >= kGroupsPerBatch) flushBatch();
        }
        flushBatch();

        RepairServiceSupport::Report(progress, Stage::CreatingRepairSet, "completing RepairSet metadata");
        // Comes after every group is linked and still inside the try block, so a failure to
        // complete the set removes it like any other build error.
        db.CompleteRdpRepairSet(state.setId, plan, posix::UtcNowTicks(), token);
    } catch (...) {
        // Kept by name because inside the inner handler current_exception gives the clean-up error
        // instead. When clean-up succeeds, the plain throw below passes on the original build
        // error.
        auto buildError = std::current_exception();
        try {
            CleanUp(root, db, state);
        } catch (...) {
            throw AggregateError("repair prepare failed and rollback failed.", {buildError, std::current_exception()});
        }
        throw;
    }

    // Sent outside the guarded block: the set is complete by now, and an error thrown by the sink
    // here does not undo it.
    RepairServiceSupport::Report(progress, Stage::Completed, "repair prepare complete", plan.GroupCount, plan.GroupCount,
                                 plan.RepairShardBytes, plan.RepairShardBytes, true);
    result.RepairSetId = state.setId;
    result.RepairShardBytes = plan.RepairShardBytes;
    result.RepairShardCount = plan.ParityShardCount;
    result.CreatedRepairShardCount = state.createdShardCount;
    result.NewGroupCount = plan.NewGroupCount;
    // Source and plan are moved last, after the final report and the counts above have read from
    // the plan.
    result.Source = std::move(source);
    result.Plan = std::move(plan);
    return result;
}

} // namespace kavel
