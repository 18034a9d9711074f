#pragma once
// The snapshot a restore puts back, resolved once for the whole run (RestoreService::ResolveSnapshot).

#include <cstdint>
#include <optional>
#include <string>

namespace kavel {

struct RestoreSnapshot {
    std::string SnapshotId;
    std::optional<std::int32_t> Status;  // nothing when manifest.db has no status column
    std::int64_t Seq = 0;                 // what the restore then restores
};

} // namespace kavel
