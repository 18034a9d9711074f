#pragma once
// The 'restore' command.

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
