#include "cli/Commands/HistoryCommand.h"

#include <ostream>

namespace kavel::cli {

std::string HistoryCommand::Name() const { return "history"; }

std::string HistoryCommand::Summary() const { return "List/Show/Resolve snapshot history under .kavel/snapshots/<space>/"; }

std::string HistoryCommand::Usage() const { return "Usage: kavel history ..."; }

int HistoryCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'history' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
