#pragma once
// The crash forwarders of the command-line program: the last-resort handler, and the crash reports
// of errors that nothing else handled, with the time texts they use.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace kavel::cli {

class CrashReporter {
public:
    // Installs the last-resort handler: an escaping exception writes its line without allocating
    // (OutOfMemoryLine where memory ran out, with exit code 1) and, for any other, a crash report.
    static void HookLastResort();
    // Writes a crash report for error into the user's crash folder; returns its full path.
    // Its own failures reach the caller.
    static std::string WriteCrash(std::string_view origin, std::exception_ptr error);
    // The same into folder, at the time nowTicks (.NET ticks, UTC).
    static std::string WriteCrashReport(const std::string& folder, std::string_view origin, std::exception_ptr error,
                                        std::int64_t nowTicks);
    // The crash folder: posix::UserDataDirectory() + "/crash".
    static std::string CrashFolder();
    // Deletes reports "<prefix>*.txt" older than maxAgeDays, then all but the newest keepCount. Never fails.
    static void TryCleanupCrashFiles(const std::string& folder, std::string_view prefix, int keepCount,
                                     int maxAgeDays) noexcept;
    static void TryCleanupCrashFiles(const std::string& folder, std::string_view prefix, int keepCount, int maxAgeDays,
                                     std::int64_t nowTicks) noexcept;
    // The last-write time as .NET ticks, or 0 when it cannot be read.
    static std::int64_t SafeGetLastWriteTimeUtc(const std::string& path) noexcept;
    // The kind, message and inner errors of error, one per line.
    static std::string DescribeError(std::exception_ptr error);

    // "yyyy-MM-ddTHH:mm:ss.fffffffZ" of .NET ticks.
    static std::string FormatRoundTripUtc(std::int64_t ticks);
    // "yyyyMMdd-HHmmss-fff" of .NET ticks.
    static std::string FormatCrashStamp(std::int64_t ticks);
};

} // namespace kavel::cli
