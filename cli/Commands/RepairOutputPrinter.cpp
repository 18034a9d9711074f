/*
 * Turns the results of the repair services into plain text blocks, one Print method for each kind
 * of result, and changes nothing in the results it is given. The blocks go to the shared stream
 * m_out, except the warning about staged shards, which goes to a stream the caller passes in. Each
 * method writes its heading and totals first, then returns early when there is nothing further to
 * show, such as a missing repair set or a dry run. Long lists are cut at kListLimit and closed by
 * PrintMore, while the totals above them still give the full count. No method keeps state for a
 * later call, so the order in which text appears is simply the order of the calls.
 */
#include "cli/Commands/RepairOutputPrinter.h"

#include <cstdio>
#include <ostream>

#include "core/Common/Text/SizeFormatter.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel::cli {
namespace {

// Byte counts in every block pass through here, so a change to how sizes look is made once and
// stays the same across the blocks.
std::string FB(std::int64_t bytes) { return SizeFormatter::FormatBytes(bytes); }

} // namespace

// Gives numerator as a percentage of denominator with two decimals: 300 of 1000 becomes "30.00%",
// 1 of 3 becomes "33.33%". Results above 100% are possible and are printed as they come.
std::string RepairOutputPrinter::FormatRatio(std::int64_t numerator, std::int64_t denominator) {
    // A source of zero bytes has no meaningful overhead, so this returns text instead of dividing
    // by zero.
    if (denominator <= 0) return "n/a";
    // The conversion to double comes before the multiplication by 100; in 64-bit integers that
    // product could overflow for a very large byte count, and the division would drop the
    // decimals.
    const double percent = static_cast<double>(numerator) * 100.0 / static_cast<double>(denominator);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f%%", percent);
    return buffer;
}

// Writes nothing for an empty list, not even the label, so a caller can pass both sample lists
// without checking them. The list is printed whole, with no cut at kListLimit.
void RepairOutputPrinter::PrintSamples(const std::string& label, const std::vector<std::string>& samples) {
    if (samples.empty()) return;
    m_out << label << ":\n";
    for (const auto& sample : samples) m_out << "  - " << TerminalText::Quote(sample) << '\n';
}

// Expects the full length of the list, not the number of lines already printed. With kListLimit +
// 3 entries it writes "... 3 more"; with exactly kListLimit it writes nothing. The comparison also
// guards the subtraction, which must not go below zero in an unsigned type.
void RepairOutputPrinter::PrintMore(std::size_t count) {
    if (count > kListLimit) m_out << "  ... " << (count - kListLimit) << " more\n";
}

// The source and clean check sections appear in every case, and the outcome of the check picks the
// ending: the plan, or the samples and an abort line. The parallel value is only echoed here, so
// the caller has to pass the one the check really used.
void RepairOutputPrinter::PrintEstimate(const RepairEstimateResult& result, int parallel) {
    const auto& clean = result.CleanCheck;
    m_out << "Repair estimate for " << TerminalText::Quote(result.Snapshot.SnapshotId) << "\n\n"
          << "Source:\n"
          << "  space: " << TerminalText::Quote(result.Snapshot.Space) << '\n'
          << "  seq: " << result.Snapshot.Seq << '\n'
          << "  chunks: " << result.Source.Chunks.size() << '\n'
          << "  size: " << FB(result.Source.SourceTotalBytes) << '\n'
          << "  clean check parallel: " << parallel << "\n\n"
          << "Clean check:\n"
          << "  checked chunks: " << clean.CheckedChunks << '\n'
          << "  checked bytes: " << FB(clean.CheckedBytes) << '\n'
          << "  missing chunks: " << clean.MissingChunks << '\n'
          << "  corrupted chunks: " << clean.CorruptedChunks << '\n';
    // The plan is shown only for a clean source; otherwise result.Plan is not read at all.
    if (clean.IsClean()) {
        PrintPlan(result.Plan);
        return;
    }
    m_out << "\nsource snapshot is not clean.\n";
    PrintSamples("missing samples", clean.MissingSamples);
    PrintSamples("corrupted samples", clean.CorruptedSamples);
    m_out << "repair estimate aborted.\n";
}

// Starts with a line break because it continues the block PrintEstimate has begun. The strategy
// and algorithm names are literals here, whereas PrintStatus prints the ones stored with each set,
// so a new strategy needs an edit in this method too. The group counts are looked up by text key,
// so the keys must match those the plan uses.
void RepairOutputPrinter::PrintPlan(const RdpRepairPlan& plan) {
    m_out << "\nStrategy:\n"
          << "  snapshot_local_repair_v1\n"
          << "  algorithm: snapshot_local_rdp_repair_v1\n"
          << "  coding: RDP-family two-parity groups\n"
          << "  source fingerprint: " << plan.SourceFingerprint << "\n\n"
          << "Plan:\n"
          << "  rdp_10_2 groups: " << plan.Count("rdp_10_2") << '\n'
          << "  rdp_6_2 groups: " << plan.Count("rdp_6_2") << '\n'
          << "  rdp_4_2 groups: " << plan.Count("rdp_4_2") << '\n'
          << "  rdp_2_2 groups: " << plan.Count("rdp_2_2") << '\n'
          << "  groups total: " << plan.GroupCount << '\n'
          << "  reused groups: " << plan.ReusedGroupCount << '\n'
          << "  new groups: " << plan.NewGroupCount << '\n'
          << "  virtual-zero slots: " << plan.VirtualZeroCount << "\n\n"
          << "Estimated:\n"
          << "  source logical bytes: " << FB(plan.SourceTotalBytes) << '\n'
          << "  source CAS physical bytes: " << FB(plan.SourceCasPhysicalBytes) << '\n'
          << "  repair shard bytes: " << FB(plan.RepairShardBytes) << '\n'
          << "  padding bytes: " << FB(plan.PaddingBytes) << '\n'
          << "  segment padding bytes: " << FB(plan.SegmentPaddingBytes) << '\n'
          << "  effective overhead: " << FormatRatio(plan.RepairShardBytes, plan.SourceCasPhysicalBytes) << '\n';
}

// The block has the same layout whether the set was newly built or reused; reuse only adds one
// line under the id. The overhead is worked out from the plan's shard bytes and measured against
// the physical size of the source, not its logical size.
void RepairOutputPrinter::PrintPrepare(const RepairPrepareResult& result, int parallel) {
    m_out << "Repair prepare for " << TerminalText::Quote(result.Snapshot.SnapshotId) << "\n\n"
          << "RepairSet: " << result.RepairSetId << '\n';
    if (result.ReusedExistingRepairSet) m_out << "Reused existing complete RepairSet.\n";
    m_out << "Source:\n"
          << "  space: " << TerminalText::Quote(result.Snapshot.Space) << '\n'
          << "  seq: " << result.Snapshot.Seq << '\n'
          << "  chunks: " << result.Source.Chunks.size() << '\n'
          << "  logical size: " << FB(result.Source.SourceTotalBytes) << '\n'
          << "  CAS physical size: " << FB(result.Plan.SourceCasPhysicalBytes) << '\n'
          << "  clean check parallel: " << parallel << "\n\n"
          << "Created:\n"
          << "  RDP groups: " << result.GroupCount << '\n'
          << "  reused groups: " << result.ReusedGroupCount << '\n'
          << "  new groups: " << result.NewGroupCount << '\n'
          << "  parity shards: " << result.RepairShardCount << '\n'
          << "  newly stored parity shards: " << result.CreatedRepairShardCount << '\n'
          << "  repair shard bytes: " << FB(result.RepairShardBytes) << '\n'
          << "  padding bytes: " << FB(result.Plan.PaddingBytes) << '\n'
          << "  effective overhead: " << FormatRatio(result.Plan.RepairShardBytes, result.Plan.SourceCasPhysicalBytes)
          << '\n';
}

void RepairOutputPrinter::PrintStatus(const RepairStatusResult& result) {
    m_out << "Repair status\n\n";
    if (result.Sets.empty()) {
        m_out << "No RepairSet found.\n";
        return;
    }
    // Starts without a value, which compares unequal to any string, so the first set always gets a
    // snapshot heading.
    std::optional<std::string> previousKey;
    for (const auto& set : result.Sets) {
        const std::string key = set.Space + "|" + set.SourceSnapshotId;
        // Only neighbouring sets are compared, so sets of one snapshot must stand next to each
        // other in the result. Keys A, A, B give two headings, but A, B, A would give three, with
        // A's heading printed twice.
        if (key != previousKey) {
            m_out << "Snapshot " << TerminalText::Quote(set.SourceSnapshotId) << '\n'
                  << "  space: " << TerminalText::Quote(set.Space) << '\n';
            previousKey = key;
        }
        m_out << "  RepairSet " << set.Id << '\n'
              << "    status: " << set.Status << '\n'
              << "    strategy: " << set.StrategyId << '\n'
              << "    algorithm: " << set.AlgorithmId << '\n'
              << "    source chunks: " << set.SourceChunkCount << '\n'
              << "    source logical size: " << FB(set.SourceTotalBytes) << '\n'
              << "    source CAS physical: " << FB(set.SourceCasPhysicalBytes) << '\n'
              << "    repair shard bytes: " << FB(set.RepairShardBytes) << '\n'
              << "    padding: " << FB(set.PaddingBytes) << '\n'
              << "    segment padding: " << FB(set.SegmentPaddingBytes) << '\n'
              << "    overhead: " << FormatRatio(set.RepairShardBytes, set.SourceCasPhysicalBytes) << '\n'
              << "    groups: " << set.GroupCount << '\n'
              << "    data shards: " << set.DataShardCount << '\n'
              << "    parity shards: " << set.ParityShardCount << '\n'
              << "    virtual-zero slots: " << set.VirtualZeroCount << '\n'
              << "    created: " << set.CreatedAt << '\n';
        // The check for a value comes first because the second half dereferences it. A blank time
        // counts as not completed and leaves the line out.
        if (set.CompletedAt && !TextUtil::IsBlank(*set.CompletedAt)) m_out << "    completed: " << *set.CompletedAt << '\n';
    }
}

void RepairOutputPrinter::PrintVerify(const RepairVerifyResult& result) {
    m_out << "Repair verify\n\n";
    // Must stay ahead of the dereference below, since a result without a set has nothing more to
    // print.
    if (!result.RepairSet) {
        m_out << "RepairSet not found.\n";
        return;
    }
    const auto& set = *result.RepairSet;
    m_out << "RepairSet: " << set.Id << '\n'
          << "Snapshot: " << TerminalText::Quote(set.SourceSnapshotId) << '\n'
          << "Space: " << TerminalText::Quote(set.Space) << '\n'
          << "Status: " << set.Status << "\n\n";
    // The Ok flag alone decides the ending; issues that come with an Ok result are not shown.
    if (result.Ok) {
        m_out << "OK\n";
        return;
    }
    m_out << "repair layer broken.\n";
    for (const auto& issue : result.Issues) m_out << "  - " << TerminalText::QuoteMessage(issue) << '\n';
}

void RepairOutputPrinter::PrintRun(const RepairRunResult& result) {
    m_out << (result.DryRun ? "Repair dry-run" : "Repair run") << "\n\n";
    // Without a set the snapshot may still be known, and it is then named so the reader can see
    // what was searched for. The chunk counts are skipped in this case.
    if (!result.RepairSet) {
        m_out << "RepairSet not found.\n";
        if (result.Snapshot) {
            m_out << "Snapshot: " << TerminalText::Quote(result.Snapshot->SnapshotId) << '\n'
                  << "Space: " << TerminalText::Quote(result.Snapshot->Space) << '\n';
        }
        return;
    }
    const auto& set = *result.RepairSet;
    m_out << "RepairSet: " << set.Id << '\n'
          << "Snapshot: " << TerminalText::Quote(set.SourceSnapshotId) << '\n'
          << "Space: " << TerminalText::Quote(set.Space) << '\n';
    if (result.RunId && !TextUtil::IsBlank(*result.RunId)) m_out << "RunId: " << TerminalText::Quote(*result.RunId) << '\n';
    if (result.RunTempRoot && !TextUtil::IsBlank(*result.RunTempRoot)) {
        m_out << "Run temp: " << TerminalText::Quote(*result.RunTempRoot) << '\n';
    }
    m_out << '\n'
          << "Missing/corrupted normal chunks: " << result.DamagedNormalChunks << '\n'
          << "Recoverable from repair data: " << result.RecoverableChunks << '\n'
          << "Unrecoverable: " << result.UnrecoverableChunks << '\n';
    // A dry run leaves the line out rather than showing a count that could be read as the outcome
    // of a repair.
    if (!result.DryRun) m_out << "Repaired: " << result.RepairedChunks << '\n';

    // Two passes over the same results put the recoverable chunks before the unrecoverable ones
    // and keep the original order within each group. The limit applies to each group separately,
    // so a long first list does not push out the second.
    for (const bool recoverable : {true, false}) {
        // Holds pointers into result.Results, which stays unchanged during the call. The group is
        // gathered in full before printing because PrintMore needs its total size.
        std::vector<const RepairRunChunkResult*> entries;
        for (const auto& entry : result.Results) {
            if (entry.Recoverable == recoverable) entries.push_back(&entry);
        }
        if (entries.empty()) continue;
        m_out << '\n' << (recoverable ? "Recoverable:" : "Unrecoverable:") << '\n';
        for (std::size_t i = 0; i < entries.size() && i < kListLimit; ++i) {
            const auto& entry = *entries[i];
            m_out << "  " << entry.SourceChunkHash << " (" << entry.OldState << ")";
            // A recoverable chunk without this mark could be restored but was not, as the counts
            // for recoverable and repaired chunks may differ.
            if (recoverable && entry.Repaired) m_out << " repaired";
            m_out << '\n';
            if (!recoverable && !TextUtil::IsBlank(entry.Reason)) {
                m_out << "    reason: " << TerminalText::QuoteMessage(entry.Reason) << '\n';
            }
        }
        PrintMore(entries.size());
    }
}

// Shared by both set lists of PrintPrune, which prints the heading with the full count itself.
void RepairOutputPrinter::PrintSetList(const std::vector<RepairSetRow>& sets) {
    for (std::size_t i = 0; i < sets.size() && i < kListLimit; ++i) {
        const auto& set = sets[i];
        m_out << "  RepairSet " << set.Id << ": snapshot=" << TerminalText::Quote(set.SourceSnapshotId)
              << ", space=" << TerminalText::Quote(set.Space) << ", status=" << set.Status << '\n';
    }
    PrintMore(sets.size());
}

// The lists of what is affected look the same in a dry run and a real one; only the two opening
// lines and the closing deletion counts differ.
void RepairOutputPrinter::PrintPrune(const RepairPruneResult& result) {
    m_out << (result.DryRun ? "Repair prune dry-run" : "Repair prune completed") << '\n'
          << (result.DryRun ? "No repair data was deleted." : "Orphan RepairSets, groups, and repair shards were deleted.")
          << "\n\n";
    m_out << "Deleted-snapshot RepairSets: " << result.DeletedSnapshotSets.size() << '\n';
    PrintSetList(result.DeletedSnapshotSets);
    m_out << "Incomplete/broken RepairSets: " << result.IncompleteSets.size() << '\n';
    PrintSetList(result.IncompleteSets);
    m_out << "Orphan RepairGroups: " << result.OrphanRepairGroupIds.size() << '\n';
    for (std::size_t i = 0; i < result.OrphanRepairGroupIds.size() && i < kListLimit; ++i) {
        m_out << "  RepairGroup " << result.OrphanRepairGroupIds[i] << '\n';
    }
    PrintMore(result.OrphanRepairGroupIds.size());
    m_out << "Orphan repair shards: " << result.OrphanRepairChunks.size() << '\n'
          << "Orphan repair shard bytes: " << FB(result.OrphanRepairBytes) << '\n';
    for (std::size_t i = 0; i < result.OrphanRepairChunks.size() && i < kListLimit; ++i) {
        m_out << "  " << TerminalText::Quote(result.OrphanRepairChunks[i]) << '\n';
    }
    PrintMore(result.OrphanRepairChunks.size());
    // The deletion counts below belong to a real run only, so a dry run ends with the lists.
    if (result.DryRun) return;
    m_out << '\n'
          << "Deleted RepairSet rows: " << result.DeletedRepairSetRows << '\n'
          << "Deleted RepairGroup rows: " << result.DeletedRepairGroupRows << '\n'
          << "Deleted repair shard files: " << result.DeletedRepairShardFiles << '\n';
}

// Writes to err, not to m_out, which keeps the warnings out of the result block. There is no cut
// at kListLimit: each path gets its own line, because the file stays on disk and the reader needs
// its location. An empty list writes nothing.
void RepairOutputPrinter::PrintStagedShardsLeft(std::ostream& err, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        err << "Warning: The staged repair shard " << TerminalText::Cite(path)
            << " does not match its hash; it was not put back and stays where it is.\n";
    }
}

// The first group of counts describes what lies within the scope and is printed in both modes. The
// deletion counts follow only after a real run, so the two groups can be compared there.
void RepairOutputPrinter::PrintClear(const RepairClearResult& result) {
    m_out << (result.DryRun ? "Repair clear dry-run" : "Repair clear completed") << '\n'
          << "Scope: " << TerminalText::Quote(result.Scope) << "\n\n"
          << "RepairSet rows: " << result.RepairSetRows << '\n'
          << "RepairGroup rows: " << result.RepairGroupRows << '\n'
          << "RepairShard rows: " << result.RepairShardRows << '\n'
          << "Repair shard files: " << result.RepairShardFiles << '\n'
          << "Repair shard bytes: " << FB(result.RepairShardBytes) << "\n\n";
    if (result.DryRun) {
        m_out << "No repair data was deleted.\n";
        return;
    }
    m_out << "Deleted RepairSet rows: " << result.DeletedRepairSetRows << '\n'
          << "Deleted RepairGroup rows: " << result.DeletedRepairGroupRows << '\n'
          << "Deleted repair shard files: " << result.DeletedRepairShardFiles << '\n';
}

} // namespace kavel::cli
