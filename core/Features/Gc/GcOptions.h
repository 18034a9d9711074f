#pragma once
// The switches of one garbage collection run.

#include <cstdint>
#include <string>

namespace kavel {

struct GcOptions {
    std::string WorkspaceRoot;
    bool DryRun = false;             // count only: nothing deleted, no garbage list written
    bool CleanTemp = true;           // clear .kavel/tmp (recovery data excepted) after marking
    std::int32_t BucketPrefixLength = 3;  // hexadecimal digits naming a spill bucket, 1 to 4
    bool CleanCas = true;            // chunk, tree, damaged-file and store leftover part of the run
    bool CleanCacheDb = true;        // file-metadata cache maintenance
    bool VacuumCacheDb = false;      // ... with VACUUM
    std::int32_t MaxDegreeOfParallelism = 8;  // concurrent deleters
    // Trees the marking remembers as read (ManifestVisitedTrees.h) before it starts over; 0: sized
    // from the available memory. Tests set a small one to run a store through the restarts.
    std::int64_t VisitedTreeLimit = 0;
};

} // namespace kavel
