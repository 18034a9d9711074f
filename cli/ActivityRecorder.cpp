/*
 * Labels a run by its exit code and passes finished runs to the workspace's activity log. The two
 * methods do not call each other: the caller supplies the label with the code.
 */
#include "cli/ActivityRecorder.h"

#include "cli/ExitCodes.h"
#include "cli/RepositoryLock.h"
#include "core/Features/Activity/ActivityService.h"

namespace kavel::cli {

std::string ActivityRecorder::ClassifyActivityResult(int exitCode) {
    if (exitCode == ExitCodes::kSuccess) return "success";
    if (exitCode == ExitCodes::kCanceled) return "canceled";
    if (exitCode == ExitCodes::kFatal) return "fatal";
    return "failed";
}

void ActivityRecorder::TryRecordActivity(const std::vector<std::string>& args, std::int64_t startTicksUtc,
                                std::int64_t endTicksUtc, int exitCode, const std::string& resultLabel,
                                const std::optional<std::string>& errorMessage) noexcept {
    // Covers the root search as well as the append, since an exception leaving a noexcept function
    // would end the program.
    try {
        const auto root = RepositoryLock::FindRepoRoot();
        if (!root) return;
        ActivityService().TryAppendBestEffort(*root, args, startTicksUtc, endTicksUtc, exitCode, resultLabel,
                                              errorMessage);
    } catch (...) {
        // Recording never changes the run's outcome.
    }
}

} // namespace kavel::cli
