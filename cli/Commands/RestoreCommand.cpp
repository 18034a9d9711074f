#include "cli/Commands/RestoreCommand.h"

#include <ostream>

namespace kavel::cli {

std::string RestoreCommand::Name() const { return "restore"; }

std::string RestoreCommand::Summary() const { return "Restore files from a selected snapshot without deleting extra files."; }

std::string RestoreCommand::Usage() const { return "Usage: kavel restore ..."; }

int RestoreCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'restore' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
