/*
 * Declares the command object behind the space subcommands. It has no fields, so each Run works
 * only from its arguments, the streams and the workspace on disk.
 */
#pragma once
// The 'space' command.

#include "cli/ICliCommand.h"

namespace kavel::cli {

class SpaceCommand final : public ICliCommand {
public:
    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    bool OnlyReads(const std::vector<std::string>& args) const override;
    bool NeedsCurrentFolder(const std::vector<std::string>& args) const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;
};

} // namespace kavel::cli
