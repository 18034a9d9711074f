#include "cli/Commands/DiffCommand.h"

#include <ostream>

namespace kavel::cli {

std::string DiffCommand::Name() const { return "diff"; }

std::string DiffCommand::Summary() const { return "Show diff between two snapshots, or snapshot vs working folder."; }

std::string DiffCommand::Usage() const { return "Usage: kavel diff ..."; }

int DiffCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'diff' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
