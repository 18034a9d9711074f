#pragma once
// The outcome of one prune of the activity log.

#include <cstdint>
#include <string>

namespace kavel {

struct ActivityPruneResult {
    std::int64_t DeletedEntries = 0;
    std::int64_t EntriesRemaining = 0;
    std::int64_t DatabaseBytesBefore = 0;  // file sizes (main, "-wal", "-shm")
    std::int64_t DatabaseBytesAfter = 0;
    bool PrunedPrefix = false;
    std::string RetainedFromId;
    std::string RetainedFromPrevHash;
    std::int64_t PrunedUntilUtcTicks = 0;

    bool operator==(const ActivityPruneResult&) const = default;
};

} // namespace kavel
