#include "cli/Commands/ValidateCommand.h"

#include <ostream>

namespace kavel::cli {

std::string ValidateCommand::Name() const { return "validate"; }

std::string ValidateCommand::Summary() const { return "Validate snapshot content against manifest.db hashes."; }

std::string ValidateCommand::Usage() const { return "Usage: kavel validate ..."; }

int ValidateCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'validate' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
