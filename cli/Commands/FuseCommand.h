#pragma once
// The 'fuse' command: merges two completed snapshots (LEFT wins on conflicting names, folders on
// both sides merge) into a new completed snapshot of an output space, without reading the working
// folder. It resolves both selectors (each in its own space), checks the spaces, creates the new
// snapshot's folder and note, runs the manifest database's fuse in one transaction and prints a
// summary. A failed run leaves neither the folder nor a snapshot row.

#include <string>
#include <vector>

#include "cli/ICliCommand.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotRows.h"

namespace kavel {
class ManifestDbReader;
}

namespace kavel::cli {

class FuseCommand final : public ICliCommand {
public:
    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // "@N" (culture-style integer, N >= 0) selects the N-th newest completed snapshot of space; any
    // other text an exact id or a unique id prefix. The selector is not trimmed. Errors:
    // InvalidOperationError "Invalid snapshot selector. Expected @<n>." / "Invalid snapshot selector.
    // Expected @<non-negative int>." and the reader's resolution errors.
    static ManifestSnapshotRef ResolveSelector(ManifestDbReader& reader, const std::string& space,
                                               const std::string& selector, const CancellationToken& token);
};

} // namespace kavel::cli
