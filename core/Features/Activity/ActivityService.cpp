#include "core/Features/Activity/ActivityService.h"

namespace kavel {

void ActivityService::TryAppendBestEffort(const std::string& /*workspaceRoot*/,
                                          const std::vector<std::string>& /*args*/,
                                          std::int64_t /*startTicksUtc*/, std::int64_t /*endTicksUtc*/,
                                          int /*exitCode*/, const std::string& /*resultLabel*/,
                                          const std::optional<std::string>& /*errorMessage*/) noexcept {}

} // namespace kavel
