#include "cli/Commands/GcCommand.h"

#include <ostream>

namespace kavel::cli {

std::string GcCommand::Name() const { return "gc"; }

std::string GcCommand::Summary() const { return "Garbage-collect unreachable CAS objects and maintain cache DBs."; }

std::string GcCommand::Usage() const { return "Usage: kavel gc ..."; }

int GcCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'gc' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
