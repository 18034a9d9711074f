#pragma once
// The 'autosave' command: the whole-folder save that the desktop program's autosave timer runs.
// It saves exactly as 'save' does, except that a working folder equal to the newest committed
// snapshot of the space (same root tree hash) commits nothing: no row, no folder, no note.

#include <optional>
#include <string>
#include <vector>

#include "cli/Commands/SaveCommandShared.h"
#include "cli/ICliCommand.h"

namespace kavel::cli {

class AutosaveCommand final : public ICliCommand {
public:
    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // -m/--message, --full and --space; on the first problem returns nothing and sets error.
    static std::optional<SaveOptions> Parse(const std::vector<std::string>& args, std::string& error);
};

} // namespace kavel::cli
