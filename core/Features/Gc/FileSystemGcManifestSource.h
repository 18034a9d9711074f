#pragma once
// The workspace's one manifest database as the source of garbage collection's marking.

#include "core/Features/Gc/Interfaces/IGcManifestSource.h"

namespace kavel {

class FileSystemGcManifestSource final : public IGcManifestSource {
public:
    // ArgumentError "workspaceRoot is required." for a blank root; FileNotFoundError "manifest.db
    // not found. This workspace is not migrated or is corrupted." when the database is missing.
    void EnumerateManifests(const std::string& workspaceRoot, const std::function<void(const GcManifestRef&)>& onManifest,
                            const CancellationToken& token) override;
};

} // namespace kavel
