#pragma once
// The 'note' command: lists the snapshots of a space that have a note.md, and shows, appends to,
// overwrites or clears the note of one snapshot.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ICliCommand.h"

namespace kavel::cli {

class NoteCommand final : public ICliCommand {
public:
    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    bool OnlyReads(const std::vector<std::string>& args) const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // "show", "append", "overwrite" or "clear", ignoring ASCII case.
    static bool IsAction(std::string_view word);
    // Where the action word stands: 1 when the second word is one, else 2 when the third is.
    static std::optional<std::size_t> ActionPosition(const std::vector<std::string>& args);

private:
    // Ensures the snapshot's note, then shows, clears, appends to or overwrites it (verb in lower case).
    int RunAction(const std::string& root, const std::string& space, const std::string& snapshotId,
                  const std::string& verb, const std::vector<std::string>& args, std::size_t textPosition,
                  CliStreams& io, const CancellationToken& token);
    int List(const std::string& root, const std::string& space, CliStreams& io, const CancellationToken& token);
};

} // namespace kavel::cli
