#pragma once
// The 'gc' command: one garbage collection of the workspace in the current folder, its progress on
// standard error and a summary of the report on standard output.

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/ICliCommand.h"
#include "core/Features/Gc/GcOptions.h"
#include "core/Features/Gc/GcReport.h"

namespace kavel::cli {

class GcCommand final : public ICliCommand {
public:
    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    bool OnlyReads(const std::vector<std::string>& args) const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // The options of a run, as parsed.
    struct Arguments {
        bool DryRun = false;
        bool Vacuum = false;
        bool NoCas = false;
        bool NoDb = false;
        std::optional<int> Parallel;
        std::optional<std::string> Error;  // the usage message when the words do not parse
    };
    // Parses the words after "gc".
    static Arguments ParseArguments(const std::vector<std::string>& args);

    // The summary block of a finished run.
    static void WriteSummary(std::ostream& out, const GcOptions& options, const GcReport& report);
    // The constant time-span form: [-][d.]hh:mm:ss[.fffffff].
    static std::string FormatElapsed(std::chrono::nanoseconds elapsed);
};

} // namespace kavel::cli
