#include "cli/Commands/DiffFileCommand.h"

#include <ostream>

namespace kavel::cli {

std::string DiffFileCommand::Name() const { return "diff-file"; }

std::string DiffFileCommand::Summary() const { return "Check one file by size and content hash."; }

std::string DiffFileCommand::Usage() const { return "Usage: kavel diff-file ..."; }

int DiffFileCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'diff-file' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
