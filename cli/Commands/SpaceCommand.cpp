#include "cli/Commands/SpaceCommand.h"

#include <ostream>

namespace kavel::cli {

std::string SpaceCommand::Name() const { return "space"; }

std::string SpaceCommand::Summary() const { return "List/Create/Use/Rename/Current/Delete spaces under .kavel/snapshots/<space>/"; }

std::string SpaceCommand::Usage() const { return "Usage: kavel space ..."; }

int SpaceCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'space' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
