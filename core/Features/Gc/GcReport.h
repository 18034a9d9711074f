#pragma once
// What one garbage collection run found and did. Counters of a part that did not run are 0.

#include <chrono>
#include <cstdint>

namespace kavel {

struct GcReport {
    std::int64_t CasTotalObjects = 0;
    std::int64_t CasTotalBytes = 0;
    std::int64_t CasGarbageObjects = 0;
    std::int64_t CasGarbageBytes = 0;
    std::int64_t CasDeletedObjects = 0;   // chunk files actually unlinked
    std::int64_t CasDeletedBytes = 0;
    std::int64_t CasBadFilesFound = 0;
    std::int64_t CasBadBytesFound = 0;
    std::int64_t CasBadFilesDeleted = 0;
    std::int64_t CasBadBytesDeleted = 0;
    // Files of the chunk, tree-object and repair-shard stores under their temporary names.
    std::int64_t TempFilesFound = 0;
    std::int64_t TempBytesFound = 0;
    std::int64_t TempFilesDeleted = 0;
    std::int64_t TempBytesDeleted = 0;
    std::int64_t ManifestTreeGarbageRows = 0;
    std::int64_t ManifestTreeDeletedRows = 0;
    std::int64_t TreeStoreGarbageFiles = 0;
    std::int64_t TreeStoreDeletedFiles = 0;
    bool CacheDbOptimized = false;
    bool CacheDbVacuumed = false;
    // The cache could not be purged on a full disk and was removed instead.
    bool CacheDbRemoved = false;
    std::chrono::nanoseconds Elapsed{0};
};

} // namespace kavel
