#include "cli/Commands/FuseCommand.h"

#include <ostream>

namespace kavel::cli {

std::string FuseCommand::Name() const { return "fuse"; }

std::string FuseCommand::Summary() const { return "Fuse two CAS snapshots into a new snapshot."; }

std::string FuseCommand::Usage() const { return "Usage: kavel fuse ..."; }

int FuseCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'fuse' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
