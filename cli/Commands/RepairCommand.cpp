#include "cli/Commands/RepairCommand.h"

#include <ostream>

namespace kavel::cli {

std::string RepairCommand::Name() const { return "repair"; }

std::string RepairCommand::Summary() const { return "Prepare, inspect, and run repair data for normal CAS objects."; }

std::string RepairCommand::Usage() const { return "Usage: kavel repair ..."; }

int RepairCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'repair' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
