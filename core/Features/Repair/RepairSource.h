#pragma once
// What the repair layer protects: one snapshot, its unique chunks with a path hint each, and the
// outcome of checking those chunks in the chunk store.

#include <cstdint>
#include <string>
#include <vector>

namespace kavel {

struct RepairSnapshotRef {
    std::int64_t Seq = 0;    // the snapshot's row in manifest.db
    std::string Space;       // as given by the caller
    std::string SnapshotId;
    bool operator==(const RepairSnapshotRef&) const = default;
};

struct RepairSourceChunk {
    std::string SourceChunkHash;        // the chunk id as the manifest stores it
    std::int32_t SourceChunkLength = 0; // raw length
    std::string PrimaryPathHint;        // a file holding the chunk, '/'-separated
    std::string PathCategoryHint;       // that path's first folder, or empty
    std::string ExtensionHint;          // its extension with the dot, trimmed, lower case, or empty
    std::int64_t CompressedLength = 0;  // the chunk file's length; 0 until a service sets it
    bool operator==(const RepairSourceChunk&) const = default;
};

struct RepairSourceChunkSet {
    RepairSnapshotRef Snapshot;
    std::vector<RepairSourceChunk> Chunks;  // each chunk once, ordered by hash (ordinal)
    std::int64_t SourceTotalBytes = 0;      // sum of the chunks' raw lengths
    bool operator==(const RepairSourceChunkSet&) const = default;
};

struct RepairSourceCleanCheckResult {
    std::int64_t CheckedChunks = 0;
    std::int64_t CheckedBytes = 0;
    std::int64_t MissingChunks = 0;
    std::int64_t CorruptedChunks = 0;
    std::vector<std::string> MissingSamples;    // at most 20, in the order found
    std::vector<std::string> CorruptedSamples;  // at most 20, in the order found

    bool IsClean() const noexcept { return MissingChunks == 0 && CorruptedChunks == 0; }
    bool operator==(const RepairSourceCleanCheckResult&) const = default;
};

} // namespace kavel
