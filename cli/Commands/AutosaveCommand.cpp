/*
 * Wraps the shared save code in a command of its own. Run parses the words, stops with the usage
 * text on the first bad one, and otherwise hands the options to RunSave and returns its exit code.
 * Only the options pass between the two steps, so the Autosave form given to the parser is all
 * that can tell the shared code which command runs.
 */
#include "cli/Commands/AutosaveCommand.h"

#include <ostream>

#include "cli/ExitCodes.h"

namespace kavel::cli {

std::string AutosaveCommand::Name() const { return "autosave"; }

std::string AutosaveCommand::Summary() const {
    return "Create a snapshot only when the working folder changed since the latest one.";
}

std::string AutosaveCommand::Usage() const {
    return "Usage:\n"
           "  kavel autosave [-m <message> | --message <message>] [--full] [--space <space>]\n"
           "\n"
           "Saves the whole working folder like 'kavel save'. When nothing changed since the latest\n"
           "snapshot of the space, no snapshot is created and the command still succeeds.\n"
           "\n"
           "Options:\n"
           "  -m, --message    Write a note to <id>/note.md of the new snapshot.\n"
           "\n"
           "  --full           Fully reprocess all files, ignoring any existing file meta cache.\n"
           "\n"
           "  --space <space>  Use the specified space instead of the current space.";
}

std::optional<SaveOptions> AutosaveCommand::Parse(const std::vector<std::string>& args, std::string& error) {
    return ParseSaveOptions(args, error, SaveOptionsForm::Autosave);
}

int AutosaveCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    std::string parseError;
    auto options = Parse(args, parseError);
    if (!options) {
        // Message and usage both go to standard error, so redirected standard output stays empty.
        io.err << parseError << '\n' << Usage() << '\n';
        return ExitCodes::kUsage;
    }
    return RunSave(*options, io, token);
}

} // namespace kavel::cli
