#include "cli/Commands/SaveCommand.h"

#include <ostream>

#include "cli/Commands/SaveCommandShared.h"
#include "cli/ExitCodes.h"

namespace kavel::cli {

std::string SaveCommand::Name() const { return "save"; }

std::string SaveCommand::Summary() const { return "Create a snapshot in the current workspace."; }

std::string SaveCommand::Usage() const {
    return "Usage:\n"
           "  kavel save [--full] [--parallel <N>] [--space <space>] [--dir <path>]... [--file <path>]... "
           "[--base <snapshot>] [-m <message> | --message <message>]\n"
           "\n"
           "Options:\n"
           "  --full           Create a CAS snapshot by fully reprocessing all files,\n"
           "                   ignoring any existing file meta cache.\n"
           "\n"
           "  --parallel <N>   Override the default parallelism for file processing.\n"
           "                   N must be a positive integer.\n"
           "\n"
           "  --space <space>  Use the specified space instead of the current space.\n"
           "\n"
           "  --dir <path>     Scoped save: scan ONLY the specified directory subtree (workspace-relative)\n"
           "                   and replace that subtree in the new snapshot.\n"
           "                   Multiple --dir may be specified.\n"
           "\n"
           "  --file <path>    Scoped save: scan ONLY the specified file (workspace-relative)\n"
           "                   and upsert that file in the new snapshot.\n"
           "                   Multiple --file may be specified.\n"
           "\n"
           "  --base <spec>    Base snapshot for scoped save.\n"
           "                   <spec> may be a full snapshot_id, an ID prefix, or @N (offset from latest).\n"
           "                   If omitted for scoped save, latest snapshot in the space is used.\n"
           "\n"
           "  -m, --message    Write a note to <id>/note.md.\n"
           "                   If omitted, an empty <id>/note.md is created.";
}

int SaveCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    std::string parseError;
    auto options = ParseSaveOptions(args, parseError, SaveOptionsForm::Save);
    if (!options) {
        io.err << parseError << '\n' << Usage() << '\n';
        return ExitCodes::kUsage;
    }
    return RunSave(*options, io, token);
}

} // namespace kavel::cli
