#pragma once
// One progress report of a garbage collection run. Counters keep their values across phases.

#include <cstdint>

namespace kavel {

struct GcProgress {
    // 0 starting, 1 scanning manifests, 2 scanning the chunk store, 3 analysing, 4 deleting chunk
    // files, 5 maintaining the cache database, 6 done.
    std::int32_t Phase = 0;
    std::int64_t ManifestsScanned = 0;
    // Entries of the trees the marking read (each tree once for all snapshots), then reachable chunk
    // ids written.
    std::int64_t ManifestScanItems = 0;
    std::int64_t ManifestScanBytesDone = 0;   // always 0
    std::int64_t ManifestScanBytesTotal = 0;  // size of the manifest database being walked
    std::int64_t CasObjectsScanned = 0;
    std::int64_t CasBytesScanned = 0;
    std::int64_t GarbageObjects = 0;
    std::int64_t GarbageBytes = 0;
    std::int64_t DeletedObjects = 0;
    std::int64_t DeletedBytes = 0;
    bool operator==(const GcProgress&) const = default;
};

} // namespace kavel
