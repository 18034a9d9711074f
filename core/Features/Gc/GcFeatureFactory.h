#pragma once
// Builds the garbage collection service over the workspace's files.

#include <memory>

#include "core/Features/Gc/GcService.h"

namespace kavel {

class GcFeatureFactory {
public:
    // A GcService over FileSystemGcManifestSource, FileSystemGcCasStore and FileMetaCacheDbMaintenance.
    static std::unique_ptr<GcService> CreateService();
};

} // namespace kavel
