#pragma once
// The 'save' command: records the working folder (the current folder, which must be a workspace)
// as a new snapshot of a space. It draws the snapshot id, creates the snapshot folder with its
// note, runs the save engine over a staged file-metadata cache, commits the cache once the snapshot
// is complete, prints the skipped entries and a summary, and removes its own traces (the snapshot
// folder, the pending row, the chunks it created) when the save fails or is cancelled.

#include <optional>
#include <string>
#include <vector>

#include "cli/ICliCommand.h"

namespace kavel::cli {

class SaveCommand final : public ICliCommand {
public:
    struct Options {
        bool Full = false;
        std::optional<std::string> Space;
        std::optional<int> Parallel;
        std::vector<std::string> Dirs;
        std::vector<std::string> Files;
        std::optional<std::string> Base;
        std::optional<std::string> Message;
        // Whole-folder saves only: commit nothing when the new tree equals the newest committed
        // snapshot of the space (same root tree hash); the run then says so and succeeds.
        bool OnlyWhenChanged = false;

        bool IsScoped() const { return !Dirs.empty() || !Files.empty(); }
    };

    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // Which options a parse accepts: every option of save, or the whole-folder ones that autosave
    // takes (--full, --space, -m/--message; any other is an unknown argument there).
    enum class Form { Save, Autosave };

    // Parses the arguments; on the first problem returns nothing and sets error to the message line.
    static std::optional<Options> Parse(const std::vector<std::string>& args, std::string& error,
                                        Form form = Form::Save);

    // Runs one save with parsed options (the autosave command shares it).
    static int RunSave(const Options& options, CliStreams& io, const CancellationToken& token);
};

} // namespace kavel::cli
