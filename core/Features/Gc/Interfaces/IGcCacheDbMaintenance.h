#pragma once
// The file-metadata cache as garbage collection keeps it in step with the chunk store.

#include <string>
#include <utility>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Gc/GcSpillFolder.h"

namespace kavel {

class IGcCacheDbMaintenance {
public:
    virtual ~IGcCacheDbMaintenance() = default;
    // (optimized, vacuumed).
    virtual std::pair<bool, bool> Maintain(const std::string& workspaceRoot, bool vacuum,
                                           const CancellationToken& token) = 0;
    // Removes every cache row that names one of the ids. True when nothing was to do or the purge
    // committed; false when it failed, but for a full disk, which is raised (a ResourceFailure of
    // kind DiskFull), as memory, open files or threads that ran out are.
    virtual bool PurgeDeletedCas(const std::string& workspaceRoot, const std::vector<std::string>& deletedObjectIds,
                                 const CancellationToken& token) = 0;
    // The same with the ids read from a text file, one per line: the file name in folder.
    virtual bool PurgeDeletedCasFromFile(const std::string& workspaceRoot, const GcSpillFolder& folder,
                                         const std::string& name, const CancellationToken& token) = 0;
};

} // namespace kavel
