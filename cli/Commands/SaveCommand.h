#pragma once
// The 'save' command: records the working folder (the current folder, which must be a workspace)
// as a new snapshot of a space, whole or scoped (--dir/--file [--base]). It parses its options and
// runs the save the autosave command runs too (SaveCommandShared: SnapshotSaveService, then the
// skipped entries and a summary).

#include <string>
#include <vector>

#include "cli/ICliCommand.h"

namespace kavel::cli {

class SaveCommand final : public ICliCommand {
public:
    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;
};

} // namespace kavel::cli
