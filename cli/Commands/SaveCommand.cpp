#include "cli/Commands/SaveCommand.h"

#include <ostream>

namespace kavel::cli {

std::string SaveCommand::Name() const { return "save"; }

std::string SaveCommand::Summary() const { return "Create a snapshot in the current workspace."; }

std::string SaveCommand::Usage() const { return "Usage: kavel save ..."; }

int SaveCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'save' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
