#pragma once
// The 'fuse' command: merges two completed snapshots (LEFT wins on conflicting names, folders on
// both sides merge) into a new completed snapshot of an output space, without reading the working
// folder. It parses the selectors and spaces, runs FuseService (which checks the spaces, resolves
// both selectors, creates the new snapshot's folder and note and runs the manifest database's fuse
// in one transaction) and prints a summary. A failed run leaves neither the folder nor a snapshot row.

#include <string>
#include <vector>

#include "cli/ICliCommand.h"

namespace kavel::cli {

class FuseCommand final : public ICliCommand {
public:
    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;
};

} // namespace kavel::cli
