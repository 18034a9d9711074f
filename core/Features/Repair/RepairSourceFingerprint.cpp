/*
 * Feeds the identifying text of a source chunk set into an incremental BLAKE3 hasher piece by
 * piece, so that the full text need not be held in memory.
 */
#include "core/Features/Repair/RepairSourceFingerprint.h"

#include <algorithm>

#include "core/Features/Cas/Blake3HashCalculator.h"

namespace kavel {

std::string RepairSourceFingerprint::Compute(const RepairSourceChunkSet& source) {
    Blake3HashCalculator::Blake3IncrementalHasher hasher;
    hasher.Append(kTagLine);
    hasher.Append("space=");
    hasher.Append(source.Snapshot.Space);
    hasher.Append("\nsource_snapshot_id=");
    hasher.Append(source.Snapshot.SnapshotId);
    hasher.Append("\nsource_chunk_count=");
    hasher.Append(std::to_string(source.Chunks.size()));
    hasher.Append("\n");

    // Pointers are sorted, so the caller's const chunk list keeps its own order while the result
    // does not depend on it.
    std::vector<const RepairSourceChunk*> ordered;
    ordered.reserve(source.Chunks.size());
    for (const auto& chunk : source.Chunks) ordered.push_back(&chunk);
    std::stable_sort(ordered.begin(), ordered.end(), [](const RepairSourceChunk* a, const RepairSourceChunk* b) {
        return a->SourceChunkHash < b->SourceChunkHash;
    });
    std::string line;
    for (const auto* chunk : ordered) {
        // The hash is taken as spelled: the same id in lower case would give another fingerprint.
        line.assign(chunk->SourceChunkHash);
        line += ' ';
        line += std::to_string(chunk->SourceChunkLength);
        line += '\n';
        hasher.Append(line);
    }
    return hasher.FinalizeHexAndReset();
}

} // namespace kavel
