#pragma once
// The 'repair' command: estimate, prepare, status, verify, run, prune and clear of the local repair
// layer. Each sub-command parses its own arguments, checks the workspace (the current folder),
// runs one repair service with a progress reporter on standard error and prints one result block
// on standard output.

#include <exception>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/ICliCommand.h"

namespace kavel::cli {

class RepairProgressReporter;

struct ParsedSnapshotCommand {
    std::string Selector;
    std::optional<std::string> SpaceOverride;
    std::optional<int> ParallelOverride;  // at least 1 when present
    std::optional<int> ExitCode;          // 2 when parsing failed
    static ParsedSnapshotCommand Failed(int exitCode) { return {{}, {}, {}, exitCode}; }
};

struct ParsedStatusCommand {
    std::optional<std::string> SpaceOverride;
    std::optional<int> ExitCode;
};

struct ParsedRunCommand {
    std::string Selector;
    std::optional<std::string> SpaceOverride;
    bool DryRun = false;
    std::optional<int> ExitCode;
};

struct ParsedPruneCommand {
    std::optional<std::string> SpaceOverride;
    bool DryRun = false;
    std::optional<int> ExitCode;
};

struct ParsedClearCommand {
    std::optional<std::string> SpaceOverride;
    bool AllSpaces = false;
    bool DryRun = false;
    bool Force = false;
    std::optional<int> ExitCode;
};

class RepairCommand final : public ICliCommand {
public:
    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    bool OnlyReads(const std::vector<std::string>& args) const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // Parsers: on an error they write the message line(s) and the usage text to err and return a
    // failed record (exit code 2).
    static ParsedSnapshotCommand ParseSnapshotCommand(const std::vector<std::string>& args, bool parallelAllowed,
                                                      std::ostream& err);
    static ParsedStatusCommand ParseStatusCommand(const std::vector<std::string>& args, std::ostream& err);
    static ParsedRunCommand ParseRunCommand(const std::vector<std::string>& args, std::ostream& err);
    static ParsedPruneCommand ParsePruneCommand(const std::vector<std::string>& args, std::ostream& err);
    static ParsedClearCommand ParseClearCommand(const std::vector<std::string>& args, std::ostream& err);

    // True when the error's message, or that of any error nested in it, mentions a rollback.
    static bool IsRepairRollbackFailure(const std::exception& error);
    // "Error: <message>" and one "  [i] <message>" line per nested error (its message in
    // ResourceFailure's words, which name no type).
    static void PrintRepairRollbackFailure(const std::exception& error, std::ostream& err);
    // "Error: <message>" and, when the error names a file, the file on a continuation line.
    static void PrintFileNotFound(const std::exception& error, std::ostream& err);

private:
    enum class Sub { Estimate, Prepare, Status, Verify, Run, Prune, Clear };

    struct WorkspaceCheckResult {
        std::optional<std::string> WorkspaceRoot;
        std::optional<int> ExitCode;
    };
    struct SpaceAndParallel {
        std::string Space;
        int Parallel = 1;
        std::optional<int> ExitCode;
    };

    int RunEstimate(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);
    int RunPrepare(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);
    int RunStatus(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);
    int RunVerify(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);
    int RunRun(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);
    int RunPrune(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);
    int RunClear(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);

    static WorkspaceCheckResult ValidateWorkspace(bool manifestRequired, std::ostream& err);
    static SpaceAndParallel ResolveSpaceAndParallel(const std::string& root, const std::optional<std::string>& spaceOverride,
                                                    std::optional<int> parallelOverride, std::ostream& err);
    // The space for status, prune and clear: none without a (non-blank) override.
    static std::optional<std::string> OptionalSpace(const std::string& root, const std::optional<std::string>& spaceOverride);
    int UnknownSubcommand(const std::string& word, std::ostream& err) const;
    // The error matrix of the guarded part of a sub-command: writes the lines, returns the exit code.
    static int HandleError(Sub sub, bool dryRun, std::ostream& err);
    // The guarded part every sub-command shares, from its reporter's creation to the closing
    // FinishLine(false): body runs the service, finishes the line, prints the result block and gives
    // the exit code; whatever it throws goes to HandleError.
    static int RunGuarded(Sub sub, bool dryRun, const std::string& label, CliStreams& io,
                          const std::function<int(RepairProgressReporter&)>& body);
    // The space of verify and run; on an argument error writes it and gives exit code 2.
    static std::optional<int> ResolveSpace(const std::string& root, const std::optional<std::string>& spaceOverride,
                                           std::string& space, std::ostream& err);
};

} // namespace kavel::cli
