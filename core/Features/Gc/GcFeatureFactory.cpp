/*
 * Wires a collection service to its file-system manifest source, chunk store and cache-database
 * maintenance. Each call makes new instances, so two services share none of them.
 */
#include "core/Features/Gc/GcFeatureFactory.h"

#include "core/Features/Gc/FileMetaCacheDbMaintenance.h"
#include "core/Features/Gc/FileSystemGcCasStore.h"
#include "core/Features/Gc/FileSystemGcManifestSource.h"

namespace kavel {

std::unique_ptr<GcService> GcFeatureFactory::CreateService() {
    return std::make_unique<GcService>(std::make_shared<FileSystemGcManifestSource>(),
                                       std::make_shared<FileSystemGcCasStore>(),
                                       std::make_shared<FileMetaCacheDbMaintenance>());
}

} // namespace kavel
