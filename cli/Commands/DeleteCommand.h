#pragma once
// The 'delete' command: deletes one snapshot named by a selector, or every snapshot of a space
// outside a keep policy (the newest N, or those of the last N days), through the snapshot deletion
// service. Folders go to .kavel/tmp/trash; chunk files are never touched.

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ICliCommand.h"
#include "core/Features/History/HistoryRecords.h"

namespace kavel::cli {

class DeleteCommand final : public ICliCommand {
public:
    enum class KeepKind { Count = 0, Days = 1 };
    struct KeepPolicy {
        KeepKind Kind = KeepKind::Count;
        std::int32_t Value = 0;
        bool operator==(const KeepPolicy&) const = default;
    };

    // The words of a run, as parsed.
    struct Arguments {
        std::optional<std::string> Space;
        std::optional<std::string> Selector;
        std::optional<std::string> Keep;
        bool DryRun = false;
        std::optional<std::string> Error;  // the usage message when the words do not parse
    };

    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    bool OnlyReads(const std::vector<std::string>& args) const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // Parses the words after "delete".
    static Arguments ParseArguments(const std::vector<std::string>& args);
    // ASCII digits only, fits 32 bits, not 0.
    static bool TryParsePositiveInt(std::string_view text, std::int32_t& value);
    static bool TryParseKeepPolicy(const std::string& text, KeepPolicy& policy, std::string& error);
    static std::string FormatKeepPolicy(const KeepPolicy& policy);
    // now - Value * 24 h for a days policy; nothing for a count policy or a cutoff before the year 1.
    static std::optional<std::int64_t> CutoffTicks(const KeepPolicy& policy, std::int64_t nowTicks);
    // The snapshots the policy drops, newest first in the "@N" order (by Index, whatever the order
    // of items or of their ids): a count keeps the Value newest of that order, days keep what was
    // made since the cutoff.
    static std::vector<HistoryItem> ResolveKeepTargets(const std::vector<HistoryItem>& items, const KeepPolicy& policy,
                                                       std::optional<std::int64_t> cutoff,
                                                       std::int32_t& unknownTimeCount);
    static void WriteKeepTargets(std::ostream& out, const std::vector<HistoryItem>& targets);
    // The message of every error the failure wraps (ResourceFailure::Describe: no type names),
    // flattened depth first, each text once.
    static std::vector<std::string> DescribeFailure(const std::exception_ptr& error);

private:
    int UsageError(CliStreams& io, const std::string& message) const;
    // The one snapshot a deletion names, and how many newer completed rows of its space its "@N"
    // selection counted over (0 for an id).
    struct Target {
        std::string Space;
        std::string SnapshotId;
        std::int64_t NewerRowsRead = 0;
    };
    // Refuses planted links in the layout folders: the error's exit code, or kSuccess.
    static int GuardLayout(const std::string& root, CliStreams& io);
    // GuardLayout; the check of the snapshot tables (of the rows single's deletion reads and removes
    // when given, of the whole tables otherwise); with heal, the healing of interrupted deletions.
    static int Prepare(const std::string& root, CliStreams& io, bool heal, const CancellationToken& token,
                       const std::optional<Target>& single = std::nullopt);
    // "Error: " + headline, the failure worded with doing (ResourceFailure::Describe), then, unless the
    // machine ran out of something, the numbered lines of the errors it holds. Returns 1.
    static int WriteDeleteFailure(CliStreams& io, const char* headline, std::string_view doing,
                                  const std::exception& error, const std::exception_ptr& pointer);
    int RunSingle(const std::optional<std::string>& space, const std::string& selector, CliStreams& io,
                  const CancellationToken& token);
    int RunKeep(const std::optional<std::string>& space, const KeepPolicy& policy, bool dryRun, CliStreams& io,
                const CancellationToken& token);
};

} // namespace kavel::cli
