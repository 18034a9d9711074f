#include "cli/Commands/DeleteCommand.h"

#include <ostream>

namespace kavel::cli {

std::string DeleteCommand::Name() const { return "delete"; }

std::string DeleteCommand::Summary() const { return "Delete a snapshot and its manifest-db entry. This command does not delete CAS chunk files."; }

std::string DeleteCommand::Usage() const { return "Usage: kavel delete ..."; }

int DeleteCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'delete' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
