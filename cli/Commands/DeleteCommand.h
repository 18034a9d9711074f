#pragma once
// The 'delete' command: deletes one snapshot named by a selector, or every snapshot of a space
// outside a keep policy (the newest N, or those of the last N days), through the snapshot deletion
// service. Folders go to .kavel/tmp/trash; chunk files are never touched.

#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ICliCommand.h"
#include "core/Features/Delete/DeleteKeepPolicy.h"
#include "core/Features/History/HistoryRecords.h"

namespace kavel::cli {

class DeleteCommand final : public ICliCommand {
public:
    using KeepPolicy = DeleteKeepPolicy;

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
    static void WriteKeepTargets(std::ostream& out, const std::vector<HistoryItem>& targets);
    // The message of every error the failure wraps (ResourceFailure::Describe: no type names),
    // flattened depth first, each text once.
    static std::vector<std::string> DescribeFailure(const std::exception_ptr& error);

private:
    int UsageError(CliStreams& io, const std::string& message) const;
    // SnapshotDeletePlanner::GuardLayout: the error's exit code, or kSuccess.
    static int GuardLayout(const std::string& root, CliStreams& io);
    // Runs prepare, one of SnapshotDeletePlanner's steps before a deletion, rendering its failure:
    // the error's exit code, or kSuccess.
    static int Prepare(CliStreams& io, const std::function<void()>& prepare);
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
