#include "cli/Commands/InitCommand.h"

#include <ostream>

namespace kavel::cli {

std::string InitCommand::Name() const { return "init"; }

std::string InitCommand::Summary() const { return "Initialize a Kavel workspace in the current directory."; }

std::string InitCommand::Usage() const { return "Usage: kavel init ..."; }

int InitCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'init' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
