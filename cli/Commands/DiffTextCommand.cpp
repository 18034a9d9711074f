#include "cli/Commands/DiffTextCommand.h"

#include <ostream>

namespace kavel::cli {

std::string DiffTextCommand::Name() const { return "diff-text"; }

std::string DiffTextCommand::Summary() const { return "Show a unified text diff for one file."; }

std::string DiffTextCommand::Usage() const { return "Usage: kavel diff-text ..."; }

int DiffTextCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'diff-text' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
