#include "cli/Commands/VerifyCommand.h"

#include <ostream>

namespace kavel::cli {

std::string VerifyCommand::Name() const { return "verify"; }

std::string VerifyCommand::Summary() const { return "Verify snapshot integrity based on ManifestDB + CAS."; }

std::string VerifyCommand::Usage() const { return "Usage: kavel verify ..."; }

int VerifyCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'verify' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
