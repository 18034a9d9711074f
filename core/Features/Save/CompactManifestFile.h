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

    bool operator==(const CompactManifestFile&) const = default;
};

} // namespace kavel
