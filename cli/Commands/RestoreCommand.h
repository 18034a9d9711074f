#pragma once
// The 'restore' command: restores a snapshot, or chosen paths of it, into the workspace through the
// safe restore (stash, journal, rollback). Files not in the snapshot are never deleted.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/ICliCommand.h"

namespace kavel::cli {

class RestoreCommand final : public ICliCommand {
public:
    struct SnapshotInfo {
        std::string SnapshotId;
        std::optional<std::int32_t> Status;  // nothing when manifest.db has no status column
        std::int64_t Seq = 0;                 // what the restore then restores
    };

    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // Resolves the selector, once for the whole run ("@N" or an id or unique prefix, by
    // SnapshotSelectorSyntax::kExtract), and reads the snapshot's tree metadata (which fails without
    // a root tree).
    static SnapshotInfo ResolveSnapshotInfo(const std::string& manifestDbPath, const std::string& space,
                                            const std::string& selector, const CancellationToken& token);
};

} // namespace kavel::cli
