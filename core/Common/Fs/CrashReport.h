#pragma once
// Crash reports of both programs: one text file per escaped error in "<user data>/crash", named
// "<prefix>yyyyMMdd-HHmmss-fff-<32 hex>.txt", CR LF lines, followed by a clean-up of the program's
// own reports by age and count. The command-line and the desktop program differ only in the
// file-name prefix and the first line.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace kavel {

class CrashReport {
public:
    static constexpr int kKeepCount = 50;
    static constexpr int kMaxAgeDays = 30;

    // "<user data>/crash" (posix::UserDataDirectory()).
    static std::string CrashFolder();
    // Writes one report into folder at nowTicks (.NET ticks, UTC), then trims the reports with the
    // same prefix to kKeepCount and kMaxAgeDays; returns its full path. Its own failures reach the caller.
    static std::string Write(const std::string& folder, std::string_view prefix, std::string_view firstLine,
                             std::string_view origin, std::exception_ptr error, std::int64_t nowTicks);
    // Deletes reports "<prefix>*.txt" older than maxAgeDays, then all but the newest keepCount. Never fails.
    static void TryCleanupCrashFiles(const std::string& folder, std::string_view prefix, int keepCount,
                                     int maxAgeDays, std::int64_t nowTicks) noexcept;
    // The last-write time as .NET ticks, or 0 (the earliest time) when it cannot be read.
    static std::int64_t SafeGetLastWriteTimeUtc(const std::string& path) noexcept;
    // The kind, message and inner errors of error, one per line.
    static std::string DescribeError(std::exception_ptr error);
    // The qualified class name of an error ("kavel::IoError").
    static std::string ErrorTypeName(const std::exception& error);
    // "yyyy-MM-ddTHH:mm:ss.fffffffZ" of .NET ticks.
    static std::string FormatRoundTripUtc(std::int64_t ticks);
    // "yyyyMMdd-HHmmss-fff" of .NET ticks.
    static std::string FormatCrashStamp(std::int64_t ticks);
};

} // namespace kavel
