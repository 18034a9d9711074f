/*
 * Compares a snapshot's latest complete repair set with the snapshot's present chunks, with its
 * own group, member and shard rows, and with the shard files. Verify resolves the snapshot through
 * the manifest, finds the set, measures the source, then checks set metadata, chunk coverage, each
 * linked group and finally the set's totals. Contradictions are gathered as text in one issues
 * list and the check goes on, so a single run can report many. The result is ok when that list
 * stays empty.
 */
#include "core/Features/Repair/RepairVerifyService.h"

#include <set>
#include <unordered_map>

#include "core/Common/Text/TextUtil.h"
#include "core/Features/Repair/RawRepairShardStore.h"
#include "core/Features/Repair/RepairDb.h"
#include "core/Features/Repair/RepairDbSchema.h"
#include "core/Features/Repair/RepairEstimateService.h"
#include "core/Features/Repair/RepairLayout.h"
#include "core/Features/Repair/RepairReconstructionService.h"
#include "core/Features/Repair/RepairServiceSupport.h"
#include "core/Features/Repair/RepairSnapshotResolver.h"
#include "core/Features/Repair/RepairSourceChunkEnumerator.h"
#include "core/Features/Repair/RepairSourceFingerprint.h"

namespace kavel {
namespace {

using Stage = RepairProgressStage;
using std::to_string;

// Mismatch("RepairSet 7", "group_count", 3, "actual", 2) gives "RepairSet 7 group_count mismatch:
// stored=3, actual=2."
std::string Mismatch(const std::string& subject, const char* field, std::int64_t stored, const char* other,
                     std::int64_t actual) {
    return subject + " " + field + " mismatch: stored=" + to_string(stored) + ", " + other + "=" + to_string(actual) + ".";
}

} // namespace

// An invalid request, cancellation and errors thrown by the calls below leave as exceptions; what
// the comparisons find becomes an issue instead. The order matters: the source must be enumerated
// and measured before the coverage and member checks, which look chunks up in it.
RepairVerifyResult RepairVerifyService::Verify(const RepairVerifyRequest& request, const RepairProgressSink& progress,
                                               const CancellationToken& token) const {
    RepairServiceSupport::ValidateRequest(request.WorkspaceRoot, request.Space, request.Selector);
    const std::string& root = request.WorkspaceRoot;
    RepairServiceSupport::Report(progress, Stage::Starting, "starting repair verify");
    auto reader = RepairServiceSupport::OpenManifest(root);
    RepairLayout::EnsureNoLinkedFolders(root);
    RepairServiceSupport::Report(progress, Stage::ResolvingSnapshot, "resolving snapshot");
    const auto snapshot = RepairSnapshotResolver::Resolve(*reader, request.Space, request.Selector, token);

    RepairServiceSupport::Report(progress, Stage::CheckingRepairMetadata, "selecting RepairSet");
    // Shared by the two exits without a set, no repair.db and no complete set for the snapshot. It
    // sends the final progress report, so that a listener sees an end there too, and returns a
    // default result.
    const auto notFound = [&] {
        RepairServiceSupport::Report(progress, Stage::Completed, "RepairSet not found", 0, 0, 0, 0, true);
        return RepairVerifyResult{};
    };
    if (!RepairDb::Exists(root)) return notFound();
    RepairDb db(root, RepairDbOpenMode::ReadOnly);
    const auto found = db.FindLatestCompleteRepairSet(snapshot.Space, snapshot.SnapshotId, token);
    if (!found) return notFound();
    // Refers into found, which therefore has to stay unchanged until the result is built.
    const RepairSetRow& set = *found;
    const std::string setName = "RepairSet " + to_string(set.Id);

    std::vector<std::string> issues;
    RepairServiceSupport::Report(progress, Stage::EnumeratingSourceChunks, "enumerating source chunks");
    auto source = RepairSourceChunkEnumerator::Enumerate(*reader, snapshot, progress, token);
    // A chunk file that is gone is what the set exists to rebuild: one issue, and the comparisons
    // that need its length are left out so that nothing else is reported for it.
    std::vector<std::string> unmeasured;
    source = RepairEstimateService::AddCompressedLengths(root, source, progress, token, &unmeasured);
    for (const auto& hash : unmeasured) issues.push_back("Source chunk file missing: " + hash + ".");
    const std::set<std::string, std::less<>> lengthUnknown(unmeasured.begin(), unmeasured.end());
    // The keys are views of the hash strings in source.Chunks and the values point at its
    // elements. Source must not be reassigned, sorted or grown from here on, which is why the
    // measured copy is assigned before the map is filled.
    std::unordered_map<std::string_view, const RepairSourceChunk*> byHash;
    std::int64_t casBytes = 0;
    for (const auto& chunk : source.Chunks) {
        byHash.emplace(chunk.SourceChunkHash, &chunk);
        casBytes += chunk.CompressedLength;
    }
    // Built from the space, snapshot id, hashes and raw lengths. Compressed lengths have no part
    // in it, so an unmeasured chunk file does not by itself cause a fingerprint mismatch.
    const auto fingerprint = RepairSourceFingerprint::Compute(source);
    const auto sourceCount = static_cast<std::int64_t>(source.Chunks.size());

    RepairServiceSupport::Report(progress, Stage::CheckingRepairMetadata, "checking RDP repair metadata");
    if (set.StrategyId != RepairDbValues::kStrategyId) issues.push_back(setName + " strategy mismatch: " + set.StrategyId + ".");
    if (set.AlgorithmId != RepairDbValues::kAlgorithmId) {
        issues.push_back(setName + " algorithm mismatch: " + set.AlgorithmId + ".");
    }
    if (set.AlgorithmVersion != RepairDbValues::kAlgorithmVersion) {
        issues.push_back(setName + " algorithm version mismatch: " + to_string(set.AlgorithmVersion) + ".");
    }
    if (set.SourceFingerprint != fingerprint) issues.push_back(setName + " source fingerprint mismatch.");
    if (set.SourceChunkCount != sourceCount) {
        issues.push_back(Mismatch(setName, "source_chunk_count", set.SourceChunkCount, "actual", sourceCount));
    }
    if (set.SourceTotalBytes != source.SourceTotalBytes) {
        issues.push_back(Mismatch(setName, "source_total_bytes", set.SourceTotalBytes, "actual", source.SourceTotalBytes));
    }
    // One unmeasured chunk makes casBytes something other than the true total, so comparing it
    // would report the same lost file a second time.
    if (lengthUnknown.empty() && set.SourceCasPhysicalBytes != casBytes) {
        issues.push_back(Mismatch(setName, "source_cas_physical_bytes", set.SourceCasPhysicalBytes, "actual", casBytes));
    }

    // Coverage, both ways.
    const auto covered = db.ListRepairSetChunks(set.Id, token);
    const auto coveredCount = static_cast<std::int64_t>(covered.size());
    // Equal counts do not prove coverage, hence the two loops below. With source {A, B} and
    // covered {A, C} both counts are 2; the first loop reports C as foreign and the second reports
    // B as uncovered.
    if (coveredCount != sourceCount) {
        issues.push_back(Mismatch(setName, "covered chunk count", coveredCount, "source", sourceCount));
    }
    // Filled by the first loop and read by the second, so the loops cannot be swapped. Repeated
    // hashes collapse here, while coveredCount still counts every row.
    std::set<std::string, std::less<>> coveredHashes;
    std::int64_t done = 0;
    for (const auto& row : covered) {
        coveredHashes.insert(row.ChunkHash);
        if (!byHash.contains(row.ChunkHash)) {
            issues.push_back(setName + " covers chunk not in source snapshot: " + row.ChunkHash + ".");
        }
        // The increment runs before either test. For 2500 rows, reports follow rows 1024, 2048 and
        // 2500; an empty list gives none.
        if (++done % 1024 == 0 || done == coveredCount) {
            RepairServiceSupport::Report(progress, Stage::CheckingRepairMetadata, "checking RepairSet chunk coverage",
                                         done, coveredCount);
        }
    }
    done = 0;
    for (const auto& chunk : source.Chunks) {
        if (!coveredHashes.contains(chunk.SourceChunkHash)) {
            issues.push_back(setName + " does not cover source chunk: " + chunk.SourceChunkHash + ".");
        }
        if (++done % 1024 == 0 || done == sourceCount) {
            RepairServiceSupport::Report(progress, Stage::CheckingRepairMetadata, "checking source chunk coverage", done,
                                         sourceCount);
        }
    }

    // Groups.
    RawRepairShardStore shardStore(root);
    const auto links = db.ListRepairSetGroups(set.Id, token);
    const auto linkCount = static_cast<std::int64_t>(links.size());
    if (linkCount != set.GroupCount) issues.push_back(Mismatch(setName, "group_count", set.GroupCount, "actual", linkCount));
    // Sums of what the group rows state, compared with the set's own totals after the loop.
    std::int64_t sumRepairBytes = 0, sumPadding = 0, sumData = 0, sumParity = 0, sumZero = 0, examined = 0;
    RepairServiceSupport::Report(progress, Stage::CheckingRepairCasChunks, "checking repair shards", 0, linkCount);
    for (const auto& link : links) {
        token.ThrowIfCancellationRequested();
        const auto group = db.GetRdpGroupById(link.GroupId, token);
        if (!group) {
            issues.push_back(setName + " references missing RepairGroup " + to_string(link.GroupId) + ".");
            // A missing group adds nothing to the sums or to examined. With 10 links and one group
            // missing, the closing report says 9 of 10, and the set's totals can differ as a
            // consequence of the same loss.
            continue;
        }
        const std::string groupName = "RepairGroup " + to_string(group->Id);
        // A wrong status, parity count or size does not end the group's check: its members and
        // shards are still examined, so that the list of issues is as full as possible.
        if (group->Status != RepairDbValues::kStatusComplete) {
            issues.push_back(groupName + " status is '" + group->Status + "', expected 'complete'.");
        }
        if (group->ParitySlotCount != 2) {
            issues.push_back(groupName + " has invalid parity_slot_count " + to_string(group->ParitySlotCount) + ".");
        }
        if (group->ShardSize < 1 || group->SegmentSize < 1) issues.push_back(groupName + " has invalid shard/segment size.");
        const auto members = db.ListRdpGroupMembers(group->Id, token);
        if (const RdpVariant* variant = RdpVariant::TryFromKind(group->CodingKind)) {
            // GeometryProblem needs the variant, so this comparison is made only for a coding kind
            // that TryFromKind knows. The text it returns says what contradicts the shard size; no
            // text means no contradiction.
            if (auto problem = RepairReconstructionService::GeometryProblem(*group, *variant, members)) {
                issues.push_back(groupName + " has a shard size that its rows contradict (" + *problem + ").");
            }
        }
        // Virtual-zero members have rows too and fill data slots. A group with 5 slots, 3 of them
        // real and 2 zero, needs 5 member rows.
        if (static_cast<std::int64_t>(members.size()) != group->DataSlotCount) {
            issues.push_back(groupName + " member count mismatch: stored slots=" + to_string(group->DataSlotCount) +
                             ", actual=" + to_string(members.size()) + ".");
        }
        std::int64_t dataMembers = 0, zeroMembers = 0, compressed = 0;
        for (const auto& member : members) {
            const std::string index = to_string(member.MemberIndex);
            // An index outside 0 to DataSlotCount - 1 is reported, yet the member is still counted
            // and compared like the others.
            if (member.MemberIndex < 0 || member.MemberIndex >= group->DataSlotCount) {
                issues.push_back(groupName + " member_index out of range: " + index + ".");
            }
            const bool blankHash = !member.ChunkHash || TextUtil::IsBlank(*member.ChunkHash);
            // A virtual-zero member stands for no chunk, so it must not name one. It skips the
            // source comparisons and adds nothing to the compressed total.
            if (member.IsVirtualZero) {
                ++zeroMembers;
                if (!blankHash) issues.push_back(groupName + " virtual-zero member " + index + " has chunk_hash.");
                continue;
            }
            // Counted before the hash is looked at, so a data member without a hash still counts
            // towards actual_data_count and does not cause a second issue there.
            ++dataMembers;
            if (blankHash) {
                issues.push_back(groupName + " member " + index + " is missing chunk_hash.");
                continue;
            }
            const std::string& hash = *member.ChunkHash;
            auto chunk = byHash.find(hash);
            if (chunk == byHash.end()) {
                issues.push_back(groupName + " member chunk is not in source snapshot: " + hash + ".");
                continue;
            }
            // The raw length is compared even when the chunk file is gone, because lengthUnknown
            // concerns the compressed length alone.
            if (member.SourceLength != chunk->second->SourceChunkLength) {
                issues.push_back(groupName + " member " + hash + " source_length mismatch.");
            }
            if (!lengthUnknown.contains(hash) && member.CompressedLength != chunk->second->CompressedLength) {
                issues.push_back(groupName + " member " + hash + " compressed_length mismatch.");
            }
            // Adds the length stored in the member row, not the measured one, so the later
            // comparison tests whether the group row agrees with its members. Members skipped
            // above are left out: stored lengths of 100, 80 and 60, the last for a chunk outside
            // the source, give 180 against a stored 240.
            compressed += member.CompressedLength;
        }
        if (dataMembers != group->ActualDataCount) {
            issues.push_back(Mismatch(groupName, "actual_data_count", group->ActualDataCount, "actual", dataMembers));
        }
        if (zeroMembers != group->VirtualZeroCount) {
            issues.push_back(Mismatch(groupName, "virtual_zero_count", group->VirtualZeroCount, "actual", zeroMembers));
        }
        if (compressed != group->SourceCasBytes) {
            issues.push_back(Mismatch(groupName, "source_cas_bytes", group->SourceCasBytes, "actual", compressed));
        }

        const auto shards = db.ListRepairShardsByGroup(group->Id, token);
        // Counts shard rows, whatever their status; whether their files exist is looked at one by
        // one below.
        if (static_cast<std::int64_t>(shards.size()) != group->ParitySlotCount) {
            issues.push_back(groupName + " parity shard count mismatch: stored slots=" +
                             to_string(group->ParitySlotCount) + ", actual=" + to_string(shards.size()) + ".");
        }
        for (const auto& shard : shards) {
            if (shard.Status != RepairDbValues::kStatusComplete) {
                issues.push_back("RepairShard " + to_string(shard.Id) + " status is '" + shard.Status +
                                 "', expected 'complete'.");
            }
            // A hash that is not 64 hexadecimal digits never becomes a path: it counts as missing.
            if (!shardStore.ShardExists(shard.ShardHash)) {
                issues.push_back("Repair shard missing: " + shard.ShardHash + ".");
                // Without a file there is no length to ask for, and one issue is enough for the
                // loss.
                continue;
            }
            const auto length = shardStore.GetShardLength(shard.ShardHash);
            // The file is held against its own row first and against the group's shard size only
            // if that agrees, so a shard gets at most one length issue. With a row of 4096 and a
            // group size of 8192, a 4096-byte file fails the second test and a 4000-byte file just
            // the first. Existence and length are what is asked of the store here, not whether the
            // content matches the hash.
            if (length != shard.ShardLength) {
                issues.push_back("Repair shard " + shard.ShardHash + " length mismatch: stored=" +
                                 to_string(shard.ShardLength) + ", actual=" + to_string(length) + ".");
            } else if (length != group->ShardSize) {
                issues.push_back("Repair shard " + shard.ShardHash + " length mismatch: shard_size=" +
                                 to_string(group->ShardSize) + ", actual=" + to_string(length) + ".");
            }
        }
        // The group's stored values are added even if its rows raised issues, which keeps the
        // set's totals a separate question: whether the set row agrees with its group rows.
        sumRepairBytes += group->RepairShardBytes;
        sumPadding += group->PaddingBytes;
        sumData += group->ActualDataCount;
        sumParity += group->ParitySlotCount;
        sumZero += group->VirtualZeroCount;
        ++examined;
        // For 70 groups, reports follow the 32nd, 64th and 70th.
        if (examined % 32 == 0 || examined == linkCount) {
            RepairServiceSupport::Report(progress, Stage::CheckingRepairCasChunks, "checking repair shards", examined,
                                         linkCount);
        }
    }

    // These totals make sense only after the loop, when every group found has been added.
    if (set.RepairShardBytes != sumRepairBytes) {
        issues.push_back(Mismatch(setName, "repair_shard_bytes", set.RepairShardBytes, "actual", sumRepairBytes));
    }
    if (set.PaddingBytes != sumPadding) issues.push_back(Mismatch(setName, "padding_bytes", set.PaddingBytes, "actual", sumPadding));
    if (set.DataShardCount != sumData) {
        issues.push_back(Mismatch(setName, "data_shard_count", set.DataShardCount, "actual", sumData));
    }
    if (set.ParityShardCount != sumParity) {
        issues.push_back(Mismatch(setName, "parity_shard_count", set.ParityShardCount, "actual", sumParity));
    }
    if (set.VirtualZeroCount != sumZero) {
        issues.push_back(Mismatch(setName, "virtual_zero_count", set.VirtualZeroCount, "actual", sumZero));
    }
    // The stage is Completed with or without issues, since the check itself ran to its end; the
    // message tells the two apart.
    RepairServiceSupport::Report(progress, Stage::Completed,
                                 issues.empty() ? "repair verify complete" : "repair verify found issues", examined,
                                 linkCount, 0, 0, true);
    // Taken before the list is moved into the result, after which its content can no longer be
    // relied on.
    const bool ok = issues.empty();
    return {set, ok, std::move(issues)};
}

} // namespace kavel
