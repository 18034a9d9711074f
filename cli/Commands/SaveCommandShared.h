#pragma once
// What the save commands (save, autosave) share: their options and parsing them, and one run: the
// checks of the workspace and the space, the save itself (SnapshotSaveService), and its output (the
// progress line, the scope lines of a scoped save, the skipped entries, the summary, the warning of a
// cache update that failed, and the error of a save that failed).

#include <optional>
#include <string>
#include <vector>

#include "cli/ICliCommand.h"

namespace kavel::cli {

struct SaveOptions {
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

// Which options a parse accepts: every option of save, or the whole-folder ones that autosave
// takes (--full, --space, -m/--message; any other is an unknown argument there).
enum class SaveOptionsForm { Save, Autosave };

// Parses the arguments; on the first problem returns nothing and sets error to the message line.
std::optional<SaveOptions> ParseSaveOptions(const std::vector<std::string>& args, std::string& error,
                                            SaveOptionsForm form);

// Runs one save with parsed options in the current folder and returns the exit code.
int RunSave(const SaveOptions& options, CliStreams& io, const CancellationToken& token);

} // namespace kavel::cli
