#pragma once
// One file of a snapshot as the extract and restore pipelines handle it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavel {

struct CompactManifestFile {
    std::string RelativePath;
    std::int64_t Bytes = 0;
    std::string ContentHash;
    // Chunk ids in content order. Shared and read-only; two records are equal only when they hold
    // the same list object.
    std::shared_ptr<const std::vector<std::string>> ChunkHashes;
    // The recorded length of each chunk, in the same order; absent when not known (a load is then
    // capped at the largest chunk a save writes).
    std::shared_ptr<const std::vector<std::int32_t>> ChunkLengths;

    bool operator==(const CompactManifestFile&) const = default;
};

} // namespace kavel
