#pragma once
// Writes the parity protection of one snapshot.
//
// Steps: check the request; create the repair folders and bring repair.db to the current schema;
// repeat the estimate up to the plan (a source that is not clean is an error here); take over a
// complete set of the same snapshot and fingerprint when one exists (nothing is written); otherwise
// insert a "building" set and work through the plan in batches of groups: encode each new group's
// P and Q from its chunk files and store them as pending shard files; place the batch's files with
// one flush and make their folder entries durable; only then record each new group (members and
// shards, one transaction) and link every group of the batch to the set. Finally copy the plan's
// totals into the set and mark it complete, durably.
//
// Clean-up guard: any failure while building (cancellation included) deletes the new set and the
// groups this run inserted, then the shard files this run created, and passes the error on; when
// that clean-up fails as well, the error is an AggregateError "repair prepare failed and rollback
// failed." holding both. A run killed meanwhile leaves a "building" set, complete groups whose
// shard files are all in place, and perhaps shard files no group names (prune removes them); the
// next prepare takes the complete groups over.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Repair/CompressedCasObjectStore.h"
#include "core/Features/Repair/RawRepairShardStore.h"
#include "core/Features/Repair/RdpCodec.h"
#include "core/Features/Repair/RdpRepairPlan.h"
#include "core/Features/Repair/RepairProgress.h"
#include "core/Features/Repair/RepairSource.h"

namespace kavel {

struct RepairPrepareRequest {
    std::string WorkspaceRoot;
    std::string Space;
    std::string Selector;
    std::int32_t MaxDegreeOfParallelism = 1;
    bool operator==(const RepairPrepareRequest&) const = default;
};

struct RepairPrepareResult {
    std::int64_t RepairSetId = 0;
    bool ReusedExistingRepairSet = false;
    RepairSnapshotRef Snapshot;
    RepairSourceChunkSet Source;  // with compressed lengths
    RepairSourceCleanCheckResult CleanCheck;
    RdpRepairPlan Plan;                      // made in this run, also when a set is taken over
    std::int64_t RepairShardBytes = 0;       // of the set (stored values for a taken-over set)
    std::int64_t RepairShardCount = 0;
    std::int64_t CreatedRepairShardCount = 0;  // shard files this run wrote
    std::int64_t ReusedGroupCount = 0;
    std::int64_t NewGroupCount = 0;
    std::int64_t GroupCount = 0;
    bool operator==(const RepairPrepareResult&) const = default;
};

class RepairPrepareService {
public:
    // Groups encoded and stored before their rows are written (one flush per batch).
    static constexpr std::size_t kGroupsPerBatch = 32;

    // Errors: those of the estimate; InvalidOperationError "source snapshot is not clean. missing
    // chunks: <m>, corrupted chunks: <c>"; a repair.db of a newer version; the clean-up guard's.
    RepairPrepareResult Prepare(const RepairPrepareRequest& request, const RepairProgressSink& progress,
                                const CancellationToken& token = {}) const;

    // P and Q of a new group, read from its chunk files. A file whose length differs from the
    // member's: InvalidDataError "Normal CAS compressed length mismatch for <hash>: expected=<e>,
    // actual=<a>.".
    static std::vector<RdpShard> EncodeGroup(const RdpRepairPlanGroup& group, const CompressedCasObjectStore& store,
                                             const CancellationToken& token = {});
    // As EncodeGroup, into p and q (resized to the group's shard size, their capacity reused). The
    // chunk files are read one window of their segments at a time, so a group never holds them whole.
    static void EncodeGroupInto(const RdpRepairPlanGroup& group, const CompressedCasObjectStore& store, RdpShard& p,
                                RdpShard& q, const CancellationToken& token = {});
    // Bytes of each segment encoded at once.
    static constexpr std::size_t kEncodeWindow = 64 * 1024;

    // Gives the reused groups of plan back the shard files that were lost (or cut short): each such
    // group is encoded again from its members, and each missing shard is stored when its bytes hash
    // to the recorded shard hash; created receives the upper-case hashes of the files made. A shard
    // that cannot be made again: InvalidDataError "Repair data of snapshot '<id>' is damaged
    // (missing shard file '<path>'); 'kavel repair clear' removes it.". Flushes what it stored.
    static void RestoreLostShards(const RepairSnapshotRef& snapshot, const RdpRepairPlan& plan,
                                  const std::vector<RdpExistingGroup>& reusable, const CompressedCasObjectStore& objects,
                                  RawRepairShardStore& shards, std::set<std::string>& created,
                                  const CancellationToken& token);
};

} // namespace kavel
