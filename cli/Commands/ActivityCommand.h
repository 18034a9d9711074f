#pragma once
// The 'activity' command: shows and maintains the workspace's activity log (status, list, show,
// prune, verify, clear --force, settings). Runs without the repository lock; catches every error
// itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/ICliCommand.h"
#include "core/Features/Activity/ActivityEntry.h"

namespace kavel::cli {

class ActivityCommand final : public ICliCommand {
public:
    struct ParsedListOptions {
        int Skip = 0;
        int Limit = 0;
        std::optional<std::int64_t> SinceUtcTicks;
        std::optional<std::int64_t> UntilUtcTicksExclusive;
        std::optional<int> ExitCode;  // set only when parsing failed

        static ParsedListOptions Error(int exitCode) {
            ParsedListOptions failed;
            failed.ExitCode = exitCode;
            return failed;
        }
    };

    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // "yyyy-MM-dd HH:mm:ss.fff" in the machine's local time.
    static std::string FormatLocalTimestamp(std::int64_t utcTicks);
    // "yyyy-MM-ddTHH:mm:ss.fffZ"; "-" for 0 or less.
    static std::string FormatUtcTicks(std::int64_t utcTicks);
    static std::string FormatVerifyRange(std::int64_t fromUtcTicks, std::int64_t untilUtcTicks);
    // A date option's value as UTC ticks: a date-only value is local midnight (for --until, of the
    // next day); otherwise a date and time with an optional offset, local without one. Writes the
    // error line and returns nothing for a bad value.
    static std::optional<std::int64_t> TryReadDate(const std::string& option, const std::string& value,
                                                    std::ostream& err);
    static bool IsIsoDateOnly(const std::string& value);
    static std::optional<int> TryParseAtIndex(const std::string& selector);
    static bool LooksLikeUuidSelector(const std::string& selector);

private:
    int RunStatus(const std::string& root, const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);
    int RunList(const std::string& root, const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);
    int RunShow(const std::string& root, const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);
    int RunPrune(const std::string& root, const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);
    int RunVerify(const std::string& root, const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);
    int RunClear(const std::string& root, const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);
    int RunSettings(const std::string& root, const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);

    ParsedListOptions ParseListOptions(const std::vector<std::string>& args, int defaultLimit, int maxLimit,
                                       std::ostream& err) const;
    int UnknownOption(const std::string& argument, CliStreams& io) const;
    int UnknownSubcommand(const std::string& word, CliStreams& io) const;
    void PrintEntry(const ActivityEntry& entry, int shortIdChars, std::ostream& out) const;
};

} // namespace kavel::cli
