// The host's crash forwarders: the last-resort handler and the crash reports of the command-line
// program, with the time texts they and the lock file use.

#include "cli/Program.h"

#include <atomic>
#include <cstdlib>

#include "core/Common/CrashReport.h"

namespace kavel::cli {

namespace {

constexpr std::string_view kCrashPrefix = "crash-cli-";

// Terminate handler: tries to report the exception in flight through Program::WriteCrash, then
// aborts whether or not that worked.
void LastResortTerminate() {
    static std::atomic<bool> reported{false};
    // The exchange lets one entry through per process. If writing the report itself ends in
    // std::terminate, the second entry finds true and goes straight to abort instead of recursing.
    if (!reported.exchange(true)) {
        try {
            // Null when terminate was reached with no exception being handled, as by destroying a
            // joinable std::thread; then there is nothing to report.
            if (std::exception_ptr error = std::current_exception()) {
                Program::WriteCrash("AppDomain.UnhandledException", error);
            }
        } catch (...) {
            // A crash report that cannot be written is lost.
        }
    }
    // A terminate handler must not return to its caller.
    std::abort();
}

} // namespace

// The handler is process-wide and replaces the previous one, so failures before this call do not
// reach it.
void Program::HookLastResort() { std::set_terminate(LastResortTerminate); }

std::string Program::CrashFolder() { return CrashReport::CrashFolder(); }

std::string Program::WriteCrash(std::string_view origin, std::exception_ptr error) {
    return WriteCrashReport(CrashFolder(), origin, error, posix::UtcNowTicks());
}

std::string Program::WriteCrashReport(const std::string& folder, std::string_view origin, std::exception_ptr error,
                                      std::int64_t nowTicks) {
    return CrashReport::Write(folder, kCrashPrefix, "Kavel Crash (" + GetCliVersion() + ")", origin, error, nowTicks);
}

std::string Program::DescribeError(std::exception_ptr error) { return CrashReport::DescribeError(error); }

void Program::TryCleanupCrashFiles(const std::string& folder, std::string_view prefix, int keepCount,
                                   int maxAgeDays) noexcept {
    // The age limit is measured from the moment of this call; the other overload takes that moment
    // from its caller. Both are noexcept, so an exception escaping here would end in
    // std::terminate.
    CrashReport::TryCleanupCrashFiles(folder, prefix, keepCount, maxAgeDays, posix::UtcNowTicks());
}

void Program::TryCleanupCrashFiles(const std::string& folder, std::string_view prefix, int keepCount, int maxAgeDays,
                                   std::int64_t nowTicks) noexcept {
    CrashReport::TryCleanupCrashFiles(folder, prefix, keepCount, maxAgeDays, nowTicks);
}

std::int64_t Program::SafeGetLastWriteTimeUtc(const std::string& path) noexcept {
    return CrashReport::SafeGetLastWriteTimeUtc(path);
}

// ---------------------------------------------------------------------------------------------
// Time texts

std::string Program::FormatRoundTripUtc(std::int64_t ticks) { return CrashReport::FormatRoundTripUtc(ticks); }

std::string Program::FormatCrashStamp(std::int64_t ticks) { return CrashReport::FormatCrashStamp(ticks); }

} // namespace kavel::cli
