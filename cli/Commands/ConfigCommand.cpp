#include "cli/Commands/ConfigCommand.h"

#include <ostream>

namespace kavel::cli {

std::string ConfigCommand::Name() const { return "config"; }

std::string ConfigCommand::Summary() const { return "Show/Init/Set/Validate .kavel/config.json."; }

std::string ConfigCommand::Usage() const { return "Usage: kavel config ..."; }

int ConfigCommand::Run(const std::vector<std::string>&, CliStreams& io, const CancellationToken&) {
    io.err << "Error: The 'config' command is not available yet.\n";
    return 1;
}

} // namespace kavel::cli
