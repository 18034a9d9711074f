#include "cli/Commands/NoteCommand.h"

#include <ostream>

namespace kavel::cli {

std::string NoteCommand::Name() const { return "note"; }

std::string NoteCommand::Summary() const { return "List/Show/Edit snapshot notes."; }

std::string NoteCommand::Usage() const { return "Usage: kavel note ..."; }

int NoteCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'note' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
