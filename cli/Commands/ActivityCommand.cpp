#include "cli/Commands/ActivityCommand.h"

#include <ostream>

namespace kavel::cli {

std::string ActivityCommand::Name() const { return "activity"; }

std::string ActivityCommand::Summary() const { return "Show and maintain the local operation activity history."; }

std::string ActivityCommand::Usage() const { return "Usage: kavel activity ..."; }

int ActivityCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'activity' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
