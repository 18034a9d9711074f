#pragma once
// The activity recording of one run: the run handed to the enclosing workspace's activity log.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavel::cli {

class ActivityRecorder {
public:
    // "success" (0), "canceled" (130), "fatal" (99), else "failed".
    static std::string ClassifyActivityResult(int exitCode);
    // Hands the run to the activity log of the enclosing workspace, if any. Never throws.
    static void TryRecordActivity(const std::vector<std::string>& args, std::int64_t startTicksUtc,
                                  std::int64_t endTicksUtc, int exitCode, const std::string& resultLabel,
                                  const std::optional<std::string>& errorMessage) noexcept;
};

} // namespace kavel::cli
