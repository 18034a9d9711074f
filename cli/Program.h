#pragma once
// The kavel host: one run of the program. It builds the command table, answers the help forms,
// resolves the command word, opens the repository session (RepositorySession: the lock, the layout,
// the schema and the restore recovery), runs the command, maps what escapes it to an exit code and
// records the run (ActivityRecorder). The signals and the standard-input watcher cancel the run
// (SignalCancellation, StdinCancelWatcher); the crash forwarders (CrashReporter) and the line of a
// run out of memory (OutOfMemoryLine) report what nothing else handled.

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ICliCommand.h"
#include "core/Common/Base/Cancellation.h"

namespace kavel::cli {

// Runs kavel with the process's arguments (argv[0] the program); returns the exit code. Never
// throws: a run that runs out of memory ends with its line and exit code 1.
int RunProgram(int argc, char** argv) noexcept;

using CommandList = std::vector<std::unique_ptr<ICliCommand>>;

class Program {
public:
    // The whole run, activity record included, once RunProgram has prepared the line of a run out
    // of memory and hooked the last-resort handler. Returns the process exit code.
    static int Main(const std::vector<std::string>& args);
    // Help handling, command resolution, the repository session and the command's run.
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

    // False when the current folder was removed (by another process) after this one entered it.
    // Any other failure to name it is left to the command.
    static bool CurrentFolderExists();

    // The line of a run whose standard output could not be written: "Could not write standard
    // output: " and the cause (the system's words, none when unknown), then what the command had
    // already completed.
    static std::string UnwrittenOutputLine(const std::string& cause, const std::string& completedChange);
};

} // namespace kavel::cli
