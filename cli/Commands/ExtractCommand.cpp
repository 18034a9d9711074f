#include "cli/Commands/ExtractCommand.h"

#include <ostream>

namespace kavel::cli {

std::string ExtractCommand::Name() const { return "extract"; }

std::string ExtractCommand::Summary() const { return "Extract a compact snapshot into an external output directory."; }

std::string ExtractCommand::Usage() const { return "Usage: kavel extract ..."; }

int ExtractCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'extract' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
