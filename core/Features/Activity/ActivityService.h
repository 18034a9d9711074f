#pragma once
// The entry point to a workspace's activity log: initialisation, best-effort recording of runs,
// listing, lookup, status, prune, clear and verification of the hash chain.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavel {

// Holds no state; create one per use.
class ActivityService {
public:
    // Appends one entry for a finished run when the workspace's activity settings enable recording.
    // Never throws; every failure (disabled log, missing workspace, locked database, full disk...)
    // ends it silently.
    void TryAppendBestEffort(const std::string& workspaceRoot, const std::vector<std::string>& args,
                             std::int64_t startTicksUtc, std::int64_t endTicksUtc, int exitCode,
                             const std::string& resultLabel,
                             const std::optional<std::string>& errorMessage) noexcept;
};

} // namespace kavel
