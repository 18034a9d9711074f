#pragma once
// Batch reads of the file-metadata cache.

#include <string>
#include <unordered_map>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/FileMetaCacheEntry.h"

namespace kavel {

class IBatchFileMetaCache {
public:
    virtual ~IBatchFileMetaCache() = default;
    // The entries of the given paths that have one, keyed by path (compared exactly). Empty paths
    // are ignored.
    virtual std::unordered_map<std::string, FileMetaCacheEntry> GetMany(const std::vector<std::string>& logicalPaths,
                                                                       const CancellationToken& token = {}) = 0;
};

} // namespace kavel
