#pragma once
// Where garbage collection finds the manifest databases whose finalized snapshots keep chunks alive.

#include <functional>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Gc/Interfaces/GcManifestRef.h"

namespace kavel {

class IGcManifestSource {
public:
    virtual ~IGcManifestSource() = default;
    // Calls onManifest once per manifest database of the workspace. Throws when one is missing.
    virtual void EnumerateManifests(const std::string& workspaceRoot,
                                    const std::function<void(const GcManifestRef&)>& onManifest,
                                    const CancellationToken& token) = 0;
};

} // namespace kavel
