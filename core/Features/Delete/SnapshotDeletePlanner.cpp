/*
 * Decides what a snapshot deletion may touch before anything is deleted. Deleting one snapshot
 * goes through PrepareOne. A keep policy goes through PrepareKeep, then ListKeepCandidates, whose
 * items ResolveKeepTargets splits with the cutoff from CutoffTicks. Both preparations run in the
 * order guard, check, heal, since healing moves folders and must not act on an unchecked layout or
 * manifest. No state is held between calls, so a failed step simply throws and leaves the later
 * ones undone.
 */
#include "core/Features/Delete/SnapshotDeletePlanner.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/Common/Fs/LayoutFolderGuard.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/SnapshotSelectorSyntax.h"
#include "core/Features/Cas/ManifestDb/ManifestRowsCheck.h"
#include "core/Features/Cas/ManifestDb/ManifestTablesCheck.h"
#include "core/Features/Delete/SnapshotTrashRecovery.h"
#include "core/Features/History/HistoryService.h"

namespace kavel {

namespace {

// 36,000,000,000 / 3,600 gives 10,000,000 ticks a second, so one tick is 100 ns.
constexpr std::int64_t kTicksPerHour = 36000000000LL;

} // namespace

void SnapshotDeletePlanner::GuardLayout(const std::string& workspaceRoot) {
    LayoutFolderGuard::EnsureSafe(workspaceRoot, {LayoutFolder::Kavel, LayoutFolder::Snapshots, LayoutFolder::Store,
                                                  LayoutFolder::Manifests});
    LayoutFolderGuard::EnsureFolderSafe(workspaceRoot, ".kavel/tmp");
    LayoutFolderGuard::EnsureFolderSafe(workspaceRoot, ".kavel/tmp/trash");
}

void SnapshotDeletePlanner::RequireStatusRules(const std::string& workspaceRoot, const CancellationToken& token) {
    ManifestRowsCheck::RequireStatusRules(KavelPaths::GetManifestDbPath(workspaceRoot), token);
}

void SnapshotDeletePlanner::PrepareOne(const std::string& workspaceRoot, const std::string& space,
                                       const std::string& id, const std::string& selector,
                                       const CancellationToken& token) {
    // The selection read rows only (the folders when there is no manifest.db, which leaves no
    // interrupted deletion to heal): it names the same snapshot before the healing as after, and
    // the check of the rows it read comes before anything is moved.
    const auto parsed = SnapshotSelectorSyntax::Parse(selector, SnapshotSelectorSyntax::kInSpace);
    // An Index of 3 asks for 3 newer rows to be checked as well; the other selector forms counted
    // over no rows and pass 0.
    const std::int64_t newerRowsRead = parsed.Form == ParsedSnapshotSelector::Kind::Index ? parsed.Index : 0;
    GuardLayout(workspaceRoot);
    ManifestRowsCheck::RequireDeletion(KavelPaths::GetManifestDbPath(workspaceRoot), space, id, newerRowsRead, token);
    SnapshotTrashRecovery::HealInterruptedDeletes(workspaceRoot, SnapshotTrashRecovery::Names::OwnRows);
}

void SnapshotDeletePlanner::PrepareKeep(const std::string& workspaceRoot, bool heal, const CancellationToken& token) {
    GuardLayout(workspaceRoot);
    // The whole tables, not single rows: a keep policy chooses by comparing snapshots, so one
    // damaged row could change which others are dropped.
    ManifestTablesCheck::Require(KavelPaths::GetManifestDbPath(workspaceRoot), ManifestTableSet::Snapshots, token);
    if (heal) SnapshotTrashRecovery::HealInterruptedDeletes(workspaceRoot, SnapshotTrashRecovery::Names::OwnRows);
}

HistoryListResult SnapshotDeletePlanner::ListKeepCandidates(const std::string& workspaceRoot,
                                                            const std::optional<std::string>& space,
                                                            bool asIfHealed) {
    std::set<std::pair<std::string, std::string>> healable;
    if (asIfHealed) {
        for (const auto& item :
             SnapshotTrashRecovery::FindInterruptedDeletes(workspaceRoot, SnapshotTrashRecovery::Names::OwnRows)) {
            // A deletion that cannot be moved back would stay missing after a real healing too, so
            // it is left out here.
            if (item.CanMoveBack) healable.emplace(item.Space, item.SnapshotId);
        }
    }
    // The callback holds healable by reference, so it is valid only during this List call. Without
    // asIfHealed the set is empty and it answers false for every snapshot.
    return HistoryService(workspaceRoot)
        .List(space, false, std::nullopt, [&healable](const std::string& itemSpace, const std::string& id) {
            return healable.count({itemSpace, id}) > 0;
        });
}

std::optional<std::int64_t> SnapshotDeletePlanner::CutoffTicks(const DeleteKeepPolicy& policy, std::int64_t nowTicks) {
    if (policy.Kind != DeleteKeepKind::Days) return std::nullopt;
    const std::int64_t perDay = 24 * kTicksPerHour;
    // This also keeps the product below from overflowing, as it can never exceed nowTicks. At 10.5
    // days of ticks the quotient is 10: Value 10 leaves a cutoff of half a day, Value 11 gives
    // nothing, and ResolveKeepTargets then drops nothing.
    if (policy.Value > nowTicks / perDay) return std::nullopt;  // before the year 1: not representable
    return nowTicks - static_cast<std::int64_t>(policy.Value) * perDay;
}

DeleteKeepTargets SnapshotDeletePlanner::ResolveKeepTargets(const std::vector<HistoryItem>& items,
                                                            const DeleteKeepPolicy& policy,
                                                            std::optional<std::int64_t> cutoff) {
    // The order "@N" counts (save order), whatever the order of the ids: a copied manifest or a
    // clock set back gives ids out of that order.
    std::vector<const HistoryItem*> ordered;
    ordered.reserve(items.size());
    for (const auto& item : items) ordered.push_back(&item);
    // A lower Index is newer. Only pointers into items are sorted, and equal indexes keep their
    // input order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const HistoryItem* a, const HistoryItem* b) { return a->Index < b->Index; });
    DeleteKeepTargets result;
    if (policy.Kind == DeleteKeepKind::Count) {
        // With 5 snapshots and Value 2, positions 0 and 1 stay and 2 to 4 are dropped; Value 0
        // drops all of them.
        for (std::size_t i = static_cast<std::size_t>(policy.Value); i < ordered.size(); ++i) {
            result.Targets.push_back(*ordered[i]);
        }
        return result;
    }
    for (const HistoryItem* pointer : ordered) {
        const HistoryItem& item = *pointer;
        // An unknown age is never taken as old: the snapshot is kept and counted. The comparison
        // below is strict, so one made exactly at the cutoff stays.
        if (!item.CreatedUtc) {
            ++result.UnknownTimeCount;
        } else if (cutoff && *item.CreatedUtc < *cutoff) {
            result.Targets.push_back(item);
        }
    }
    return result;
}

} // namespace kavel
