#pragma once
// The kavel host: one run of the program. It builds the command table, answers the help forms,
// resolves the command word, takes the repository lock, runs the command, maps what escapes it
// to an exit code and records the run in the activity log.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ICliCommand.h"
#include "core/Common/Cancellation.h"
#include "core/Common/Errors.h"

namespace kavel::cli {

// Runs kavel with the arguments after the program name; returns the exit code.
int RunProgram(const std::vector<std::string>& args);

using CommandList = std::vector<std::unique_ptr<ICliCommand>>;

class Program {
public:
    // The entry point: the whole run, activity record included. Returns the process exit code.
    static int Main(const std::vector<std::string>& args);
    // Help handling, command resolution, lock and the command's run.
    static int MainCore(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);

    // The command list in registration order.
    static CommandList CreateCommands();
    // The first command whose name or alias equals word (ordinal, ignoring case), or nullptr.
    static ICliCommand* ResolveCommand(const CommandList& commands, std::string_view word);
    // "-h", "--help" or "help" exactly.
    static bool IsHelp(std::string_view word);
    static void PrintGlobalUsage(const CommandList& commands, std::ostream& out);
    static void PrintCommandHelp(const ICliCommand& command, std::ostream& out);
    // The product version ("unknown" when the build embeds none).
    static std::string GetCliVersion();

    // Whether the host takes the repository lock before running the command word.
    static bool CommandNeedsLock(std::string_view commandName);
};

} // namespace kavel::cli
