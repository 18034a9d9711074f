#pragma once
// Batch reads of the file-metadata cache.

#include <string>
#include <unordered_map>
#include <vector>

#include "core/Common/Cancellation.h"
#include "core/Features/Cas/FileMetaCacheEntry.h"

namespace kavel {

class IBatchFileMetaCache {
public:
    virtual ~IBatchFileMetaCache() = default;
    // The entries of the given paths that have one, keyed by path (compared exactly). Empty paths
    // are ignored.
    virtual std::unordered_map<std::string, FileMetaCacheEntry> GetMany(const std::vector<std::string>& logicalPaths,
                                                                       const CancellationToken& token = {}) = 0;
    // Reads every entry at once, in one pass, so that later reads need no database access (for a run
    // that will ask for most of them). False when this cache cannot; it then reads as before.
    virtual bool PreloadAll(const CancellationToken& token = {}) {
        (void)token;
        return false;
    }
};

} // namespace kavel
