#pragma once
// What comes before a deletion (SnapshotDeleteService): the checks that must pass first, the
// healing of interrupted deletions, and, for a keep policy, the snapshots it drops. Nothing is
// moved through a planted link; nothing is deleted or healed on the word of damaged snapshot
// tables (for one snapshot: of the rows its deletion reads and removes); an interrupted deletion is
// healed before a keep policy lists, so that its "@N" names what verify and diff would name.
//
// Stateless; the caller holds the repository lock. Each step reports its failure by throwing.
//
// Depends on the layout guard, the manifest's checks, the history feature (the listing) and the
// trash recovery of this feature.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Delete/DeleteKeepPolicy.h"
#include "core/Features/History/HistoryRecords.h"

namespace kavel {

// The snapshots a keep policy drops, and how many it kept because their creation time is unknown
// (a days policy only).
struct DeleteKeepTargets {
    std::vector<HistoryItem> Targets;
    std::int32_t UnknownTimeCount = 0;
};

class SnapshotDeletePlanner {
public:
    SnapshotDeletePlanner() = delete;

    // Refuses a planted link at the layout folders a deletion moves through (.kavel, the snapshots,
    // the store, the manifests, .kavel/tmp and its trash): LayoutFolderGuard's errors.
    static void GuardLayout(const std::string& workspaceRoot);

    // The status rules of the snapshot tables, which stand before a selection is read
    // (ManifestRowsCheck::RequireStatusRules).
    static void RequireStatusRules(const std::string& workspaceRoot, const CancellationToken& token);

    // Before snapshot id of space, which selector named, is deleted: GuardLayout, the check of the
    // rows its deletion reads and removes (with the newer rows of its space an "@N" selection
    // counted over), then the healing of interrupted deletions.
    static void PrepareOne(const std::string& workspaceRoot, const std::string& space, const std::string& id,
                           const std::string& selector, const CancellationToken& token);

    // Before a keep policy lists: GuardLayout, the check of the whole snapshot tables, then, with
    // heal, the healing of interrupted deletions.
    static void PrepareKeep(const std::string& workspaceRoot, bool heal, const CancellationToken& token);

    // The completed snapshots of space (the current one when nothing) a keep policy chooses among.
    // asIfHealed (a dry run, which heals nothing) lists as if the interrupted deletions that can be
    // put back had been, so that it lists exactly what the real run would delete.
    static HistoryListResult ListKeepCandidates(const std::string& workspaceRoot,
                                                const std::optional<std::string>& space, bool asIfHealed);

    // now - Value * 24 h for a days policy; nothing for a count policy or a cutoff before the year 1.
    static std::optional<std::int64_t> CutoffTicks(const DeleteKeepPolicy& policy, std::int64_t nowTicks);

    // The snapshots the policy drops, newest first in the "@N" order (by Index, whatever the order
    // of items or of their ids): a count keeps the Value newest of that order, days keep what was
    // made since the cutoff (and what has no creation time).
    static DeleteKeepTargets ResolveKeepTargets(const std::vector<HistoryItem>& items, const DeleteKeepPolicy& policy,
                                                std::optional<std::int64_t> cutoff);
};

} // namespace kavel
