#pragma once
// The 'restore' command: restores a snapshot, or chosen paths of it, into the workspace through the
// safe restore (stash, journal, rollback). Files not in the snapshot are never deleted.

#include <string>
#include <vector>

#include "cli/ICliCommand.h"

namespace kavel::cli {

class RestoreCommand final : public ICliCommand {
public:
    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;
};

} // namespace kavel::cli
