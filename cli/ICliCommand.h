#pragma once
// The interface of every kavel command. The host creates one instance of each per run.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"

namespace kavel::cli {

// The standard streams a command writes to, and what the host knows about them.
struct CliStreams {
    std::ostream& out;                   // results
    std::ostream& err;                   // progress, errors
    bool errIsTerminal = false;          // progress is rewritten in place only on a terminal
    std::optional<int> consoleWidth;     // columns of the terminal behind standard error, if any
    // Set by a command once its change is committed, as one sentence ("The snapshot was saved."):
    // should standard output then prove unwritable, the host's line about it says so too.
    std::string completedChange;
};

class ICliCommand {
public:
    virtual ~ICliCommand() = default;

    // The command word, lower case.
    virtual std::string Name() const = 0;
    // Further words that select the command (empty for every command of the table).
    virtual std::vector<std::string> Aliases() const { return {}; }
    // One line, shown in the global usage and first in the command help.
    virtual std::string Summary() const = 0;
    // The full usage text, lines separated by '\n'.
    virtual std::string Usage() const = 0;
    // Whether a run with these words only reads the workspace. Such a run also works where the
    // workspace cannot be written (a read-only mount, a user who may only read it): it locks a lock
    // file it may only read, and runs unlocked where there is none and none can be made.
    virtual bool OnlyReads(const std::vector<std::string>& /*args*/) const { return false; }
    // Whether a run with these words works in the current folder. The host ends a run that does
    // when another process removed that folder, before the run starts; version and the forms that
    // print the usage alone work in any folder.
    virtual bool NeedsCurrentFolder(const std::vector<std::string>& /*args*/) const { return true; }
    // Runs the command with the words after the command word; returns the exit code.
    // Blocks until done. Cancellation escapes as OperationCanceledError only where the
    // command leaves it to the host.
    virtual int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) = 0;
};

} // namespace kavel::cli
